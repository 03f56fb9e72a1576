#pragma once
// The physics world's contact listener: counts overlaps between sensors and other bodies, and
// measures how hard solid bodies hit each other. The world's Bullet glue calls it when a contact
// between two bodies starts and when it ends; it changes its queues and counts only under its
// mutex, and computes impacts before taking it. Step drains the queues after its fixed steps.
#include <glm/vec3.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "sim/BodyId.h"

namespace qv {

enum class MotionType : uint8_t { kStatic, kKinematic, kDynamic };

/// What the listener needs to know of one body of a contact.
struct ContactBody {
  BodyId id = kInvalidBodyId;
  bool sensor = false;
  MotionType motion = MotionType::kStatic;
  /// 1/kg; 0 for static and kinematic bodies.
  float inverseMass = 0.0f;
  glm::vec3 linearVelocity{0.0f};   // m/s
  glm::vec3 angularVelocity{0.0f};  // rad/s
  glm::vec3 centreOfMass{0.0f};     // world space
};

/// The first contact point of a new contact.
struct ContactManifold {
  int pointCount = 0;
  /// World-space contact point on the first body.
  glm::vec3 point{0.0f};
  /// World-space contact normal (unit length).
  glm::vec3 normal{0.0f, 1.0f, 0.0f};
};

/// Impacts below this (kg m/s) are not recorded.
inline constexpr float kImpactThreshold = 10.0f;
/// Mass given to bodies that do not move by impulses (kg).
inline constexpr float kImmovableMass = 1e9f;

/// Relative normal speed at the point times the reduced mass of the pair (kg m/s); 0 when
/// neither body can be moved by the contact.
float ImpactOf(const ContactBody& a, const ContactBody& b, const glm::vec3& point, const glm::vec3& normal);

class SensorListener {
 public:
  struct SensorRecord {
    BodyId sensor;
    BodyId other;
    bool entered;
  };
  struct ImpactRecord {
    BodyId first;
    BodyId second;
    glm::vec3 point;
    float impact;
  };

  static uint64_t OverlapKey(BodyId sensor, BodyId other) { return (uint64_t{sensor} << 32) | other; }

  virtual ~SensorListener() = default;

  /// A contact between two bodies began.
  void OnContactAdded(const ContactBody& body1, const ContactBody& body2, const ContactManifold& manifold);
  /// A contact between two bodies ended.
  void OnContactRemoved(BodyId body1, BodyId body2);

  /// The character's inner body: sensors never count it.
  BodyId ignoredBody = kInvalidBodyId;
  std::mutex mutex;
  std::vector<SensorRecord> sensorQueue;
  std::vector<ImpactRecord> impactQueue;
  /// (sensor id << 32 | other id) -> number of contacts between them.
  std::map<uint64_t, uint32_t> overlaps;
};

}  // namespace qv
