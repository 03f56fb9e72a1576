#pragma once
// The transform components and the transform maths the whole program shares. The engine is
// Y-up and right-handed; units are metres.
#include <cstdint>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "scene/Entity.h"
#include "scene/Registry.h"

namespace qv {

/// Pose relative to the world matrix of the entity's Parent; for an entity without a usable
/// parent it is the world pose.
struct Transform {
  glm::vec3 position{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // glm stores x, y, z, w; this is the identity
  glm::vec3 scale{1.0f};

  /// translate(position) x rotation x scale, with the unit-quaternion rotation matrix (the
  /// quaternion is used as it is, not normalised).
  glm::mat4 Matrix() const;
  /// Exact equality of all ten floats: NaN never equals anything, -0 equals +0.
  static bool Equals(const Transform& a, const Transform& b);
};

/// The cached world matrix of an entity, refreshed by Scene::UpdateWorldTransforms. Aligned to
/// a cache line so that the matrix fills the first and the stamps and caches share the second:
/// an entity whose transform did not change costs the update one line.
struct alignas(64) WorldTransform {
  /// Column-major; translation in elements 12 to 14.
  glm::mat4 matrix{1.0f};
  /// Transform stamp of the last evaluation.
  std::uint32_t evaluatedStamp = 0;
  /// Transform stamp at which the matrix was last recomputed; 0 = never, which forces the next
  /// evaluation to recompute.
  std::uint32_t changedStamp = 0;
  /// The local transform the matrix was computed from.
  Transform cachedTransform;
  /// The parent used, null when the entity was evaluated as a root.
  Entity cachedParent = kNullEntity;

  /// The translation of a world matrix.
  static glm::vec3 Position(const glm::mat4& m) { return glm::vec3(m[3]); }
  glm::vec3 Position() const { return Position(matrix); }
};

struct Parent {
  Entity entity = kNullEntity;
};

// The world-transform update looks only at pages whose poses or links were handed out for
// writing since it last ran. A WorldTransform is its output: others read it, and a new one
// (Emplace) is noticed as a change of its pool.
template <>
inline constexpr bool kTrackWrites<Transform> = true;
template <>
inline constexpr bool kTrackWrites<Parent> = true;

struct NameComponent {
  std::string name;
};

/// Position, rotation (normalised; identity when degenerate) and scale of a matrix. A matrix
/// whose element [3][3] is 0 gives the identity Transform.
Transform TransformFromMatrix(const glm::mat4& m);
/// Rotation of the upper 3x3 part after normalising each basis column longer than 1e-8.
glm::quat RotationFromMatrix(const glm::mat4& m);
/// Lengths of the three basis columns.
glm::vec3 ScaleFromMatrix(const glm::mat4& m);

}  // namespace qv
