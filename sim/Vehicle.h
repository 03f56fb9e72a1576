#pragma once
// How a level's `Vehicle` entity and its `Wheel` children become a VehicleConstraint
// (sim/VehicleModel.h), and the world's record of one created vehicle.
#include <glm/vec3.hpp>

#include <memory>
#include <unordered_set>
#include <vector>

#include "scene/Entity.h"
#include "sim/VehicleModel.h"

namespace qv {

/// Wheel radius and width when the wheel has no mesh to measure (m).
inline constexpr float kDefaultWheelRadius = 0.35f;
inline constexpr float kDefaultWheelWidth = 0.25f;
/// Wheels whose centres differ by at most this along the car (m) count as one axle when sorted.
inline constexpr float kSameAxleDistance = 0.2f;
/// Steering angles beyond this are cut (degrees).
inline constexpr float kMaxSteeringAngle = 80.0f;
/// The engine's limiter never sits below this (rpm).
inline constexpr float kMinEngineMaxRpm = 2000.0f;
/// Hand-brake torque of each rear wheel (N m).
inline constexpr float kRearHandBrakeTorque = 4000.0f;
inline constexpr float kDifferentialRatio = 3.42f;
inline constexpr float kLimitedSlipRatio = 1.4f;
inline constexpr float kAntiRollBarStiffness = 1000.0f;  // N/m
/// Largest pitch and roll of a car's body (rad; 30 degrees).
inline constexpr float kMaxVehiclePitchRoll = 0.5235988f;

/// One wheel child while its vehicle is made.
struct WheelRecord {
  Entity entity = kNullEntity;
  /// Wheel centre in the vehicle frame (m).
  glm::vec3 position{0.0f};
  /// The wheel entity's world scale.
  glm::vec3 scale{1.0f};
  float radius = kDefaultWheelRadius;
  float width = kDefaultWheelWidth;
};

/// Puts wheels into wheel order: front (-Z) to back, and on one axle left (-X) to right.
void SortWheels(std::vector<WheelRecord>& wheels);

/// Joins the first and the last wheel of `wheels` with a differential that receives
/// `engineTorqueShare` of the engine's torque; nothing with fewer than two wheels.
void AddDifferential(VehicleConstraintSettings& settings, const std::vector<int>& wheels, float engineTorqueShare);

/// The tyre rule of the program's vehicles: longitudinal grip up to ten times friction times
/// load, 20 percent more sideways grip at the rear, and a hand brake that lets the rear slide.
/// Called inside the physics update; reads only what it kept at creation and the shared
/// hand-brake value, which the main thread writes only between updates.
struct VehicleTireImpulse {
  /// Tyre impulse multiplier, at least 0.
  float grip = 1.0f;
  std::shared_ptr<const float> handBrake;
  std::unordered_set<int> rearWheels;

  void operator()(int wheel, float& longitudinalImpulse, float& lateralImpulse, float suspensionImpulse,
                  float longitudinalFriction, float lateralFriction, float longitudinalSlip, float lateralSlip,
                  float deltaTime) const;
};

/// A created vehicle of the physics world.
struct VehicleRecord {
  Entity entity = kNullEntity;
  std::shared_ptr<VehicleConstraint> constraint;
  /// Wheel entities and their world scales at creation, in wheel order.
  std::vector<Entity> wheelEntities;
  std::vector<glm::vec3> wheelScales;
  /// The driver's hand brake as the tyre rule reads it.
  std::shared_ptr<float> handBrake;
  /// The constraint is in the physics world.
  bool active = true;
  /// A driver input that was not a number has been reported (once per vehicle).
  bool badInputLogged = false;
};

}  // namespace qv
