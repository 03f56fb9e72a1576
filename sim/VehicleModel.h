#pragma once
// A wheeled vehicle on Bullet: one rigid body carried by wheels that are simulated here, not as
// bodies. VehicleConstraint is a Bullet action, run by the world after every fixed step's
// integration; its impulses act in the next step. Per wheel and step it casts the wheel's
// cylinder down the suspension (WheelCollisionTester), pushes the body up with a soft spring,
// and ties the wheel's spin and the body's motion to the ground with friction limited by a tyre
// rule. An engine with an automatic gearbox and a clutch drives the wheels through
// differentials; brakes stop them; anti-roll bars even out the suspension of an axle; a limit
// keeps the body within its maximum pitch and roll.
//
// All settings are in the vehicle frame: the entity's frame (right +X, up +Y, forward -Z), whose
// origin lies `centreOfMass` away from the body origin. The constraint holds a raw pointer to
// its body: remove it from the world before the body is destroyed.
#include <BulletDynamics/Dynamics/btActionInterface.h>
#include <LinearMath/btTransform.h>
#include <glm/vec3.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "sim/BodyId.h"
#include "sim/PhysicsLayers.h"

class btRigidBody;
class btCollisionObject;
class btConvexShape;
class btCylinderShapeX;

namespace qv {

/// A friction coefficient as a function of slip, piecewise linear through (slip, friction)
/// points with increasing slip; flat beyond the last point.
struct FrictionCurve {
  struct Point {
    float slip = 0.0f;
    float friction = 0.0f;
  };
  std::vector<Point> points;
  float Evaluate(float slip) const;
};

struct VehicleWheelSettings {
  /// Where the suspension is attached (m, vehicle frame).
  glm::vec3 position{0.0f};
  /// Unit directions in the vehicle frame.
  glm::vec3 suspensionDirection{0.0f, -1.0f, 0.0f};
  glm::vec3 steeringAxis{0.0f, 1.0f, 0.0f};
  glm::vec3 wheelUp{0.0f, 1.0f, 0.0f};
  glm::vec3 wheelForward{0.0f, 0.0f, -1.0f};
  /// Wheel centre distance from the attachment along the suspension (m).
  float suspensionMinLength = 0.0f;
  float suspensionMaxLength = 0.3f;
  /// Spring natural frequency (Hz) and damping ratio (1 = critically damped).
  float suspensionFrequency = 1.5f;
  float suspensionDamping = 0.5f;
  float radius = 0.35f;  // m
  float width = 0.25f;   // m
  /// Largest steering angle (rad); 0 for a wheel that does not steer.
  float maxSteerAngle = 0.0f;
  /// Torques a full brake and a full hand brake apply (N m).
  float maxBrakeTorque = 1500.0f;
  float maxHandBrakeTorque = 0.0f;
  /// Moment of inertia about the axle (kg m^2) and spin lost per second (fraction/s).
  float inertia = 0.9f;
  float angularDamping = 0.2f;
  /// Tyre grip against the slip ratio (longitudinal) and the slip angle in degrees (lateral),
  /// before the touched surface's friction multiplies it.
  FrictionCurve longitudinalFriction{{{0.0f, 0.0f}, {0.06f, 1.2f}, {0.2f, 1.0f}}};
  FrictionCurve lateralFriction{{{0.0f, 0.0f}, {3.0f, 1.2f}, {20.0f, 1.0f}}};
};

struct VehicleEngineSettings {
  float maxTorque = 500.0f;  // N m
  float minRpm = 1000.0f;    // idle
  float maxRpm = 6000.0f;    // the limiter cuts the torque here
  /// Torque as a fraction of maxTorque against rpm / maxRpm.
  FrictionCurve torqueCurve{{{0.0f, 0.8f}, {0.66f, 1.0f}, {1.0f, 0.8f}}};
  /// How fast the engine's speed follows the throttle while declutched (1/s).
  float freeRevRate = 6.0f;
};

struct VehicleTransmissionSettings {
  /// Forward gear ratios, first gear first: a five-speed spread from 3.0 (about 18 m/s at a
  /// 5100 rpm shift-up with 0.35 m wheels and a 3.42 differential) to 0.8 (about 80 m/s at
  /// 6000 rpm). Each shift-up lands the engine well above the shift-down point, so the box
  /// never hunts between two gears.
  std::vector<float> gearRatios{3.0f, 2.0f, 1.45f, 1.1f, 0.8f};
  /// Reverse gear ratios (negative), first reverse gear first.
  std::vector<float> reverseGearRatios{-3.0f};
  /// Automatic shifting: up above, down below these engine speeds (rpm).
  float shiftUpRpm = 5100.0f;
  float shiftDownRpm = 2400.0f;
  /// The clutch opens for switchTime (s) while the gear changes, closes over clutchReleaseTime
  /// (s); no new switch starts until switchLatency (s) after one ended.
  float switchTime = 0.2f;
  float clutchReleaseTime = 0.15f;
  float switchLatency = 0.3f;
};

/// Drives two wheels from the engine.
struct VehicleDifferential {
  int leftWheel = -1;
  int rightWheel = -1;
  /// Wheel turns per drive-shaft turn, inverted: shaft speed = wheel speed x ratio.
  float differentialRatio = 3.42f;
  /// Share of this differential's torque that goes to the left wheel.
  float leftRightSplit = 0.5f;
  /// Torque moves to the slower wheel once one wheel turns this many times faster than the other.
  float limitedSlipRatio = 1.4f;
  /// Share of the engine's torque this differential receives.
  float engineTorqueRatio = 1.0f;
};

/// Pushes the body towards level over two wheels (N per metre of suspension difference).
struct VehicleAntiRollBar {
  int leftWheel = 0;
  int rightWheel = 1;
  float stiffness = 1000.0f;
};

/// The tyre rule: given wheel index, suspension impulse (N s), longitudinal and lateral friction
/// (coefficients), slip ratio, slip angle (rad) and step (s), writes the largest longitudinal
/// and lateral friction impulses (N s) the tyre may give. Called inside the physics update.
using TireMaxImpulseFunction = std::function<void(
    int wheel, float& longitudinalImpulse, float& lateralImpulse, float suspensionImpulse, float longitudinalFriction,
    float lateralFriction, float longitudinalSlip, float lateralSlip, float deltaTime)>;

struct VehicleConstraintSettings {
  glm::vec3 up{0.0f, 1.0f, 0.0f};
  glm::vec3 forward{0.0f, 0.0f, -1.0f};
  /// Largest angle between the body's up and the world's up (rad).
  float maxPitchRollAngle = 3.14159265f;
  std::vector<VehicleWheelSettings> wheels;
  VehicleEngineSettings engine;
  VehicleTransmissionSettings transmission;
  std::vector<VehicleDifferential> differentials;
  std::vector<VehicleAntiRollBar> antiRollBars;
};

/// Finds what a wheel stands on: sweeps a cylinder (its axis the wheel's axle) down the
/// suspension, seeing the bodies an object layer may meet, never sensors or the vehicle itself.
/// One tester serves every vehicle of a world.
class WheelCollisionTester {
 public:
  WheelCollisionTester(ObjectLayer layer, float convexRadiusFraction);

  /// The wheel's cylinder: radius and half width (m), rounded by the convex radius fraction of
  /// the smaller of the two.
  std::unique_ptr<btCylinderShapeX> MakeShape(float radius, float width) const;

  struct Hit {
    const btCollisionObject* body = nullptr;
    /// Fraction of the sweep at the hit (0 to 1).
    float fraction = 1.0f;
    btVector3 point{0, 0, 0};
    btVector3 normal{0, 1, 0};
  };
  /// Sweeps the shape from one pose to another through the world; body null without a hit.
  Hit Cast(const btCollisionWorld& world, const btCollisionObject* vehicle, const btConvexShape& shape,
           const btTransform& from, const btTransform& to) const;

  ObjectLayer Layer() const { return layer_; }

 private:
  ObjectLayer layer_;
  float convexRadiusFraction_;
};

/// The driver's wishes, each clamped by the caller: forward and right -1 to 1, brakes 0 to 1.
struct VehicleInput {
  float forward = 0.0f;
  float right = 0.0f;
  float brake = 0.0f;
  float handBrake = 0.0f;
};

/// What the simulation knows of one wheel after the latest step.
struct WheelState {
  bool hasContact = false;
  /// The touched body's id (kInvalidBodyId without contact).
  BodyId contactBody = kInvalidBodyId;
  btVector3 contactPoint{0, 0, 0};
  btVector3 contactNormal{0, 1, 0};
  /// Wheel centre distance from the attachment (m).
  float suspensionLength = 0.0f;
  /// rad/s, positive when rolling forward; rad about the axle; rad about the steering axis
  /// (positive turns left).
  float angularVelocity = 0.0f;
  float rotationAngle = 0.0f;
  float steerAngle = 0.0f;
  /// Impulses of the latest step (N s): suspension, then friction along and across the wheel.
  float suspensionImpulse = 0.0f;
  float longitudinalImpulse = 0.0f;
  float lateralImpulse = 0.0f;
};

class VehicleConstraint final : public btActionInterface {
 public:
  /// `centreOfMass`: where the body origin lies in the vehicle frame (m).
  VehicleConstraint(btRigidBody& body, const glm::vec3& centreOfMass, VehicleConstraintSettings settings,
                    std::shared_ptr<const WheelCollisionTester> tester);
  ~VehicleConstraint() override;

  void SetTireMaxImpulse(TireMaxImpulseFunction function) { tireMaxImpulse_ = std::move(function); }
  const TireMaxImpulseFunction& TireMaxImpulse() const { return tireMaxImpulse_; }
  void SetInput(const VehicleInput& input) { input_ = input; }
  const VehicleInput& Input() const { return input_; }

  btRigidBody& Body() const { return body_; }
  const VehicleConstraintSettings& Settings() const { return settings_; }
  int WheelCount() const;
  const WheelState& Wheel(int index) const;
  float EngineRpm() const { return engineRpm_; }
  int Gear() const { return gear_; }
  /// Clutch engagement, 0 open to 1 closed.
  float Clutch() const { return clutch_; }

  /// The vehicle frame in the world now.
  btTransform VehicleFrame() const;
  /// Wheel `index`'s pose in the world, its basis mapping `right` to the wheel's axle and `up`
  /// to its up axis (both given in the wheel's own frame); spin and steering included.
  btTransform WheelWorldTransform(int index, const btVector3& right, const btVector3& up) const;

  // btActionInterface: one fixed step of the vehicle; nothing while the body sleeps.
  void updateAction(btCollisionWorld* world, btScalar deltaTime) override;
  void debugDraw(btIDebugDraw*) override {}

 private:
  struct WheelRuntime;

  void CastWheels(const btCollisionWorld& world, const btTransform& frame);
  void ApplySuspension(const btTransform& frame, float dt);
  void ApplyAntiRollBars(float dt);
  void UpdateTransmission(float dt, float coupledRpm);
  void DriveWheels(float dt);
  void SolveFriction(const btTransform& frame, float dt);
  void LimitPitchRoll(const btTransform& frame, float dt);
  /// Wheel speed seen by the engine through the gearbox and differentials (rpm, signed).
  float ShaftRpm() const;
  /// How fast the body's point moves against the ground under the wheel, as the next step
  /// will see it (m/s).
  btVector3 ContactVelocity(const WheelRuntime& wheel, const btVector3& point) const;

  btRigidBody& body_;
  btVector3 centreOfMass_;
  VehicleConstraintSettings settings_;
  std::shared_ptr<const WheelCollisionTester> tester_;
  TireMaxImpulseFunction tireMaxImpulse_;
  std::vector<WheelRuntime> wheels_;
  VehicleInput input_;
  /// Length of the step being simulated (s).
  float stepTime_ = 0.0f;

  // Engine and gearbox.
  float engineRpm_ = 0.0f;
  /// The engine's own speed while the clutch slips (rpm).
  float freeRpm_ = 0.0f;
  int gear_ = 0;
  int targetGear_ = 0;
  float clutch_ = 1.0f;
  float switchTimeLeft_ = 0.0f;
  float clutchReleaseLeft_ = 0.0f;
  float latencyLeft_ = 0.0f;
};

}  // namespace qv
