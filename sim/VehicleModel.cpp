#include "sim/VehicleModel.h"

#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>

#include "sim/BulletMath.h"

namespace qv {
namespace {

constexpr float kTwoPi = 6.28318531f;
constexpr float kRpmPerRadPerSecond = 60.0f / kTwoPi;
/// Sequential-impulse passes over the brake and friction rows of all wheels per step: enough
/// for a braked wheel to pass the body's momentum to the ground within one step.
constexpr int kFrictionIterations = 8;
/// Share of the suspension's over-compression (below its minimum length) and of the pitch and
/// roll beyond their limit that one step corrects.
constexpr float kPositionCorrection = 0.2f;
/// Speeds below this count as standing still when slip is measured (m/s).
constexpr float kMinSlipSpeed = 0.1f;

btVector3 ToBtDir(const glm::vec3& v) {
  const btVector3 d = ToBt(v);
  const btScalar length = d.length();
  return length > btScalar(1e-6) ? d / length : btVector3(0, 0, 0);
}

/// The wheel's own basis in the vehicle frame: axle (x), up (y) and backward (z).
btMatrix3x3 WheelBasis(const VehicleWheelSettings& wheel) {
  const btVector3 up = ToBtDir(wheel.wheelUp);
  const btVector3 axle = ToBtDir(wheel.wheelForward).cross(up).normalized();
  const btVector3 back = axle.cross(up);
  return btMatrix3x3(axle.x(), up.x(), back.x(), axle.y(), up.y(), back.y(), axle.z(), up.z(), back.z());
}

btMatrix3x3 SteerRotation(const VehicleWheelSettings& wheel, float angle) {
  return btMatrix3x3(btQuaternion(ToBtDir(wheel.steeringAxis), angle));
}

bool Movable(const btRigidBody* body) { return body && !body->isStaticOrKinematicObject(); }

}  // namespace

float FrictionCurve::Evaluate(float slip) const {
  if (points.empty()) return 0.0f;
  if (slip <= points.front().slip) return points.front().friction;
  for (size_t i = 1; i < points.size(); ++i) {
    if (slip <= points[i].slip) {
      const Point& a = points[i - 1];
      const Point& b = points[i];
      const float t = b.slip > a.slip ? (slip - a.slip) / (b.slip - a.slip) : 1.0f;
      return a.friction + t * (b.friction - a.friction);
    }
  }
  return points.back().friction;
}

WheelCollisionTester::WheelCollisionTester(ObjectLayer layer, float convexRadiusFraction)
    : layer_(layer), convexRadiusFraction_(convexRadiusFraction) {}

std::unique_ptr<btCylinderShapeX> WheelCollisionTester::MakeShape(float radius, float width) const {
  const float halfWidth = 0.5f * width;
  auto shape = std::make_unique<btCylinderShapeX>(btVector3(halfWidth, radius, radius));
  shape->setMargin(convexRadiusFraction_ * std::min(radius, halfWidth));
  return shape;
}

WheelCollisionTester::Hit WheelCollisionTester::Cast(const btCollisionWorld& world, const btCollisionObject* vehicle,
                                                     const btConvexShape& shape, const btTransform& from,
                                                     const btTransform& to) const {
  struct Callback final : btCollisionWorld::ClosestConvexResultCallback {
    Callback(const btTransform& from, const btTransform& to, const btCollisionObject* self)
        : ClosestConvexResultCallback(from.getOrigin(), to.getOrigin()), self(self) {}
    bool needsCollision(btBroadphaseProxy* proxy) const override {
      if (!ClosestConvexResultCallback::needsCollision(proxy)) return false;
      const auto* object = static_cast<const btCollisionObject*>(proxy->m_clientObject);
      return object != self && (object->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE) == 0;
    }
    const btCollisionObject* self;
  } callback(from, to, vehicle);
  callback.m_collisionFilterGroup = CollisionGroupOf(layer_);
  callback.m_collisionFilterMask = CollisionMaskOf(layer_);
  world.convexSweepTest(&shape, from, to, callback);

  Hit hit;
  if (!callback.hasHit()) return hit;
  hit.body = callback.m_hitCollisionObject;
  hit.fraction = callback.m_closestHitFraction;
  hit.point = callback.m_hitPointWorld;
  hit.normal = callback.m_hitNormalWorld.safeNormalize();
  return hit;
}

struct VehicleConstraint::WheelRuntime {
  std::unique_ptr<btCylinderShapeX> shape;
  WheelState state;
  /// The touched rigid body during a step (null for a plain collision object or no contact).
  btRigidBody* ground = nullptr;
  /// Suspension length the cast found, before clamping to the suspension's range (m).
  float rawLength = 0.0f;
  /// Friction of the touched surface.
  float surfaceFriction = 0.0f;
};

VehicleConstraint::VehicleConstraint(btRigidBody& body, const glm::vec3& centreOfMass,
                                     VehicleConstraintSettings settings,
                                     std::shared_ptr<const WheelCollisionTester> tester)
    : body_(body), centreOfMass_(ToBt(centreOfMass)), settings_(std::move(settings)), tester_(std::move(tester)) {
  wheels_.resize(settings_.wheels.size());
  for (size_t i = 0; i < wheels_.size(); ++i) {
    const VehicleWheelSettings& wheel = settings_.wheels[i];
    wheels_[i].shape = tester_->MakeShape(wheel.radius, wheel.width);
    wheels_[i].state.suspensionLength = wheel.suspensionMaxLength;
  }
  engineRpm_ = freeRpm_ = settings_.engine.minRpm;
}

VehicleConstraint::~VehicleConstraint() = default;

int VehicleConstraint::WheelCount() const { return static_cast<int>(wheels_.size()); }

const WheelState& VehicleConstraint::Wheel(int index) const { return wheels_[index].state; }

btTransform VehicleConstraint::VehicleFrame() const {
  return body_.getWorldTransform() * btTransform(btMatrix3x3::getIdentity(), -centreOfMass_);
}

btTransform VehicleConstraint::WheelWorldTransform(int index, const btVector3& right, const btVector3& up) const {
  const VehicleWheelSettings& wheel = settings_.wheels[index];
  const WheelState& state = wheels_[index].state;
  const btMatrix3x3 spin(btQuaternion(btVector3(1, 0, 0), -state.rotationAngle));
  const btMatrix3x3 local = SteerRotation(wheel, state.steerAngle) * WheelBasis(wheel) * spin;
  const btVector3 position = ToBt(wheel.position) + ToBtDir(wheel.suspensionDirection) * state.suspensionLength;
  // The caller's (right, up) basis maps onto the wheel's (axle, up).
  const btVector3 r = right.normalized(), u = up.normalized();
  const btVector3 z = r.cross(u);
  const btMatrix3x3 given(r.x(), u.x(), z.x(), r.y(), u.y(), z.y(), r.z(), u.z(), z.z());
  return VehicleFrame() * btTransform(local * given.transpose(), position);
}

void VehicleConstraint::updateAction(btCollisionWorld* world, btScalar deltaTime) {
  // A sleeping car stays asleep until something wakes it (the driver input, a hit).
  if (!world || !body_.isInWorld() || !body_.isActive() || deltaTime <= 0.0f) return;
  stepTime_ = deltaTime;
  const btTransform frame = VehicleFrame();
  for (size_t i = 0; i < wheels_.size(); ++i) {
    // Positive right input turns the wheels right: a negative turn about the up axis.
    wheels_[i].state.steerAngle = -input_.right * settings_.wheels[i].maxSteerAngle;
  }
  CastWheels(*world, frame);
  ApplySuspension(frame, deltaTime);
  ApplyAntiRollBars(deltaTime);
  DriveWheels(deltaTime);
  SolveFriction(frame, deltaTime);
  for (WheelRuntime& wheel : wheels_) {
    wheel.state.rotationAngle =
        std::remainder(wheel.state.rotationAngle + wheel.state.angularVelocity * deltaTime, kTwoPi);
  }
  LimitPitchRoll(frame, deltaTime);
}

btVector3 VehicleConstraint::ContactVelocity(const WheelRuntime& wheel, const btVector3& point) const {
  // The next step adds a step of gravity to every moving body before it moves them: counting it
  // here lets the wheels hold the body where it is, instead of correcting it a step late (a
  // parked car would creep downhill by a step of gravity every step).
  btVector3 velocity =
      body_.getVelocityInLocalPoint(point - body_.getCenterOfMassPosition()) + body_.getGravity() * stepTime_;
  if (const btRigidBody* ground = wheel.ground) {
    velocity -= ground->getVelocityInLocalPoint(point - ground->getCenterOfMassPosition());
    if (Movable(ground)) velocity -= ground->getGravity() * stepTime_;
  }
  return velocity;
}

void VehicleConstraint::CastWheels(const btCollisionWorld& world, const btTransform& frame) {
  for (size_t i = 0; i < wheels_.size(); ++i) {
    const VehicleWheelSettings& settings = settings_.wheels[i];
    WheelRuntime& wheel = wheels_[i];
    const btVector3 attachment = frame * ToBt(settings.position);
    const btVector3 down = frame.getBasis() * ToBtDir(settings.suspensionDirection);
    const btMatrix3x3 orientation =
        frame.getBasis() * SteerRotation(settings, wheel.state.steerAngle) * WheelBasis(settings);
    // The sweep starts one radius above the attachment so that a wheel already touching the
    // ground at its attachment still finds it; the vehicle's own body is never hit.
    const float lift = settings.radius;
    const float travel = lift + settings.suspensionMaxLength;
    const btTransform from(orientation, attachment - down * lift);
    const btTransform to(orientation, attachment + down * settings.suspensionMaxLength);
    const WheelCollisionTester::Hit hit = tester_->Cast(world, &body_, *wheel.shape, from, to);

    WheelState& state = wheel.state;
    state.hasContact = hit.body != nullptr;
    state.contactBody = hit.body ? static_cast<BodyId>(hit.body->getUserIndex()) : kInvalidBodyId;
    // The world hands out its bodies as const; the vehicle pushes back on what it stands on.
    wheel.ground = hit.body ? btRigidBody::upcast(const_cast<btCollisionObject*>(hit.body)) : nullptr;
    wheel.surfaceFriction = hit.body ? hit.body->getFriction() : 0.0f;
    if (!state.hasContact) {
      wheel.rawLength = settings.suspensionMaxLength;
      state.suspensionLength = settings.suspensionMaxLength;
      continue;
    }
    wheel.rawLength = hit.fraction * travel - lift;
    state.suspensionLength = std::clamp(wheel.rawLength, settings.suspensionMinLength, settings.suspensionMaxLength);
    // A flat tread touches along a line, of which the sweep reports any point; forces act in
    // the wheel's middle plane, or a car driving straight would pull to whichever side it got.
    const btVector3 axle = orientation.getColumn(0);
    const btVector3 centre = attachment + down * state.suspensionLength;
    state.contactPoint = hit.point - axle * (hit.point - centre).dot(axle);
    // A sweep reports the surface normal facing the wheel; keep it facing up the suspension.
    state.contactNormal = hit.normal.dot(down) > 0 ? -hit.normal : hit.normal;
  }
}

void VehicleConstraint::ApplySuspension(const btTransform& frame, float dt) {
  for (size_t i = 0; i < wheels_.size(); ++i) {
    const VehicleWheelSettings& settings = settings_.wheels[i];
    WheelRuntime& wheel = wheels_[i];
    WheelState& state = wheel.state;
    state.suspensionImpulse = 0.0f;
    if (!state.hasContact) continue;
    const btVector3 up = -(frame.getBasis() * ToBtDir(settings.suspensionDirection));
    const btVector3& point = state.contactPoint;
    const btVector3 arm = point - body_.getCenterOfMassPosition();
    btRigidBody* ground = Movable(wheel.ground) ? wheel.ground : nullptr;
    const float inverseMass =
        body_.computeImpulseDenominator(point, up) + (ground ? ground->computeImpulseDenominator(point, up) : 0.0f);
    if (!(inverseMass > 0.0f)) continue;
    auto approachSpeed = [&] { return ContactVelocity(wheel, point).dot(up); };
    auto push = [&](float impulse) {
      body_.applyImpulse(up * impulse, arm);
      if (ground) {
        ground->applyImpulse(-up * impulse, point - ground->getCenterOfMassPosition());
        ground->activate();
      }
    };

    // A spring of the wheel's frequency and damping ratio for the mass the wheel carries, solved
    // implicitly over the step so that stiff settings stay stable; it only pushes.
    const float mass = 1.0f / inverseMass;
    const float omega = kTwoPi * settings.suspensionFrequency;
    const float stiffness = mass * omega * omega;
    const float damping = 2.0f * mass * settings.suspensionDamping * omega;
    const float compression = state.suspensionLength - settings.suspensionMaxLength;  // <= 0
    const float soft = damping + dt * stiffness;
    float impulse = 0.0f;
    if (soft > 0.0f) {
      const float softness = 1.0f / (dt * soft);
      impulse = std::max(0.0f, -(approachSpeed() + stiffness * compression / soft) / (inverseMass + softness));
      push(impulse);
    }
    // Past its shortest length the suspension is a hard stop.
    if (wheel.rawLength < settings.suspensionMinLength) {
      const float depth = settings.suspensionMinLength - wheel.rawLength;
      const float stop = std::max(0.0f, -(approachSpeed() - kPositionCorrection * depth / dt) / inverseMass);
      push(stop);
      impulse += stop;
    }
    state.suspensionImpulse = impulse;
  }
}

void VehicleConstraint::ApplyAntiRollBars(float dt) {
  const btVector3 bodyUp = body_.getWorldTransform().getBasis() * ToBtDir(settings_.up);
  for (const VehicleAntiRollBar& bar : settings_.antiRollBars) {
    if (bar.leftWheel < 0 || bar.rightWheel < 0 || bar.leftWheel >= WheelCount() || bar.rightWheel >= WheelCount())
      continue;
    const WheelState& left = wheels_[bar.leftWheel].state;
    const WheelState& right = wheels_[bar.rightWheel].state;
    // The more compressed side is pushed up, the other pulled down, by the length difference.
    const float impulse = bar.stiffness * (right.suspensionLength - left.suspensionLength) * dt;
    if (left.hasContact) body_.applyImpulse(bodyUp * impulse, left.contactPoint - body_.getCenterOfMassPosition());
    if (right.hasContact) body_.applyImpulse(-bodyUp * impulse, right.contactPoint - body_.getCenterOfMassPosition());
  }
}

float VehicleConstraint::ShaftRpm() const {
  float shaft = 0.0f;  // rad/s
  for (const VehicleDifferential& differential : settings_.differentials) {
    const float left = wheels_[differential.leftWheel].state.angularVelocity;
    const float right = wheels_[differential.rightWheel].state.angularVelocity;
    shaft += differential.engineTorqueRatio * differential.differentialRatio * 0.5f * (left + right);
  }
  return shaft * kRpmPerRadPerSecond;
}

namespace {

float GearRatio(const VehicleTransmissionSettings& transmission, int gear) {
  if (gear > 0 && gear <= static_cast<int>(transmission.gearRatios.size())) return transmission.gearRatios[gear - 1];
  if (gear < 0 && -gear <= static_cast<int>(transmission.reverseGearRatios.size())) {
    return transmission.reverseGearRatios[-gear - 1];
  }
  return 0.0f;
}

}  // namespace

void VehicleConstraint::UpdateTransmission(float dt, float coupledRpm) {
  const VehicleTransmissionSettings& transmission = settings_.transmission;
  latencyLeft_ = std::max(0.0f, latencyLeft_ - dt);
  if (switchTimeLeft_ > 0.0f) {
    clutch_ = 0.0f;
    switchTimeLeft_ -= dt;
    if (switchTimeLeft_ <= 0.0f) {
      gear_ = targetGear_;
      clutchReleaseLeft_ = transmission.clutchReleaseTime;
    }
    return;
  }
  if (clutchReleaseLeft_ > 0.0f) {
    clutchReleaseLeft_ -= dt;
    clutch_ = std::clamp(1.0f - clutchReleaseLeft_ / transmission.clutchReleaseTime, 0.0f, 1.0f);
    if (clutchReleaseLeft_ <= 0.0f) latencyLeft_ = transmission.switchLatency;
    return;
  }
  clutch_ = 1.0f;

  auto startSwitch = [&](int gear) {
    targetGear_ = gear;
    switchTimeLeft_ = transmission.switchTime;
    clutch_ = 0.0f;
    if (switchTimeLeft_ <= 0.0f) gear_ = gear;
  };
  const int forwardGears = static_cast<int>(transmission.gearRatios.size());
  const int reverseGears = static_cast<int>(transmission.reverseGearRatios.size());
  if (input_.forward > 0.0f && gear_ <= 0 && forwardGears > 0) {
    startSwitch(1);
  } else if (input_.forward < 0.0f && gear_ >= 0 && reverseGears > 0) {
    startSwitch(-1);
  } else if (gear_ != 0 && latencyLeft_ <= 0.0f) {
    // In reverse the engine also turns forward: shift on the magnitude of its speed.
    const int direction = gear_ > 0 ? 1 : -1;
    const int gears = gear_ > 0 ? forwardGears : reverseGears;
    const bool driving = input_.forward * static_cast<float>(direction) > 0.0f;
    const int index = gear_ * direction;
    if (driving && coupledRpm > transmission.shiftUpRpm && index < gears) {
      startSwitch(gear_ + direction);
    } else if (coupledRpm < transmission.shiftDownRpm && index > 1) {
      startSwitch(gear_ - direction);
    }
  }
}

void VehicleConstraint::DriveWheels(float dt) {
  const VehicleEngineSettings& engine = settings_.engine;
  const float shaftRpm = ShaftRpm();
  UpdateTransmission(dt, shaftRpm * GearRatio(settings_.transmission, gear_));
  const float ratio = GearRatio(settings_.transmission, gear_);
  const float coupledRpm = shaftRpm * ratio;  // positive while the car rolls the gear's way

  const bool pulling = (gear_ > 0 && input_.forward > 0.0f) || (gear_ < 0 && input_.forward < 0.0f);
  const float throttle = pulling ? std::fabs(input_.forward) : 0.0f;
  const float freeTarget = engine.minRpm + throttle * (engine.maxRpm - engine.minRpm);
  freeRpm_ += (freeTarget - freeRpm_) * std::min(1.0f, engine.freeRevRate * dt);
  if (ratio != 0.0f) {
    engineRpm_ = clutch_ * std::clamp(coupledRpm, engine.minRpm, engine.maxRpm) + (1.0f - clutch_) * freeRpm_;
    if (clutch_ >= 1.0f) freeRpm_ = engineRpm_;  // declutching starts from the engine's speed
  } else {
    engineRpm_ = freeRpm_;
  }
  engineRpm_ = std::clamp(engineRpm_, engine.minRpm, engine.maxRpm);

  float torque = throttle * engine.maxTorque * engine.torqueCurve.Evaluate(engineRpm_ / engine.maxRpm);
  if (ratio != 0.0f && coupledRpm >= engine.maxRpm) torque = 0.0f;  // the limiter
  const float shaftTorque = torque * ratio * clutch_;
  if (shaftTorque != 0.0f) {
    for (const VehicleDifferential& differential : settings_.differentials) {
      WheelState& left = wheels_[differential.leftWheel].state;
      WheelState& right = wheels_[differential.rightWheel].state;
      const float total = shaftTorque * differential.engineTorqueRatio * differential.differentialRatio;
      float leftShare = differential.leftRightSplit, rightShare = 1.0f - differential.leftRightSplit;
      // Limited slip: a wheel spinning more than limitedSlipRatio times faster than the other
      // gives up torque in proportion, so one wheel in the air cannot take it all.
      const float leftSpeed = std::fabs(left.angularVelocity), rightSpeed = std::fabs(right.angularVelocity);
      const float limit = differential.limitedSlipRatio;
      if (leftSpeed > limit * rightSpeed) {
        leftShare *= limit * rightSpeed / leftSpeed;
      } else if (rightSpeed > limit * leftSpeed) {
        rightShare *= limit * leftSpeed / rightSpeed;
      }
      const float shares = leftShare + rightShare;
      if (!(shares > 0.0f)) continue;
      left.angularVelocity += total * (leftShare / shares) * dt / settings_.wheels[differential.leftWheel].inertia;
      right.angularVelocity += total * (rightShare / shares) * dt / settings_.wheels[differential.rightWheel].inertia;
    }
  }
  for (size_t i = 0; i < wheels_.size(); ++i) {
    wheels_[i].state.angularVelocity *= std::max(0.0f, 1.0f - settings_.wheels[i].angularDamping * dt);
  }
}

void VehicleConstraint::SolveFriction(const btTransform& frame, float dt) {
  struct Row {
    btVector3 arm, groundArm, forward, side;
    float forwardDenominator = 0.0f, lateralDenominator = 0.0f;
    float maxLongitudinal = 0.0f, maxLateral = 0.0f, maxBrake = 0.0f;
    float longitudinal = 0.0f, lateral = 0.0f, brake = 0.0f;  // accumulated impulses
    bool contact = false;
  };
  // At most a few wheels per car: a small fixed buffer keeps the step free of allocation.
  constexpr size_t kInlineWheels = 16;
  Row inlineRows[kInlineWheels];
  std::vector<Row> heapRows;
  Row* rows = inlineRows;
  if (wheels_.size() > kInlineWheels) {
    heapRows.resize(wheels_.size());
    rows = heapRows.data();
  }

  for (size_t i = 0; i < wheels_.size(); ++i) {
    const VehicleWheelSettings& settings = settings_.wheels[i];
    WheelRuntime& wheel = wheels_[i];
    WheelState& state = wheel.state;
    Row& row = rows[i];
    row.maxBrake = (input_.brake * settings.maxBrakeTorque + input_.handBrake * settings.maxHandBrakeTorque) * dt;
    state.longitudinalImpulse = state.lateralImpulse = 0.0f;
    if (!state.hasContact || state.suspensionImpulse <= 0.0f) continue;

    const btVector3& normal = state.contactNormal;
    const btMatrix3x3 steer = frame.getBasis() * SteerRotation(settings, state.steerAngle);
    btVector3 forward = steer * ToBtDir(settings.wheelForward);
    forward -= normal * forward.dot(normal);
    if (forward.length2() < 1e-8f) continue;  // the wheel stands on its side against the surface
    forward.normalize();
    row.forward = forward;
    row.side = forward.cross(normal);
    const btVector3& point = state.contactPoint;
    row.arm = point - body_.getCenterOfMassPosition();
    btRigidBody* ground = Movable(wheel.ground) ? wheel.ground : nullptr;
    if (ground) row.groundArm = point - ground->getCenterOfMassPosition();
    row.forwardDenominator = body_.computeImpulseDenominator(point, row.forward) +
                             (ground ? ground->computeImpulseDenominator(point, row.forward) : 0.0f);
    row.lateralDenominator = body_.computeImpulseDenominator(point, row.side) +
                             (ground ? ground->computeImpulseDenominator(point, row.side) : 0.0f);

    // Slip before this step's impulses: ratio of the wheel's surface speed to the ground's
    // speed along the wheel, and the angle between the wheel and where the contact moves.
    const btVector3 velocity = ContactVelocity(wheel, point);
    const float along = velocity.dot(row.forward), across = velocity.dot(row.side);
    const float slipRatio =
        std::fabs(state.angularVelocity * settings.radius - along) / std::max(std::fabs(along), kMinSlipSpeed);
    const float slipAngle = std::atan2(std::fabs(across), std::fabs(along));
    const float surface = wheel.surfaceFriction;
    const float longitudinalFriction = settings.longitudinalFriction.Evaluate(slipRatio) * surface;
    const float lateralFriction = settings.lateralFriction.Evaluate(slipAngle * (180.0f / 3.14159265f)) * surface;
    float maxLongitudinal = longitudinalFriction * state.suspensionImpulse;
    float maxLateral = lateralFriction * state.suspensionImpulse;
    if (tireMaxImpulse_) {
      tireMaxImpulse_(static_cast<int>(i), maxLongitudinal, maxLateral, state.suspensionImpulse, longitudinalFriction,
                      lateralFriction, slipRatio, slipAngle, dt);
    }
    // A rule that answers nonsense lets the tyre transmit nothing.
    row.maxLongitudinal = std::isfinite(maxLongitudinal) ? std::max(0.0f, maxLongitudinal) : 0.0f;
    row.maxLateral = std::isfinite(maxLateral) ? std::max(0.0f, maxLateral) : 0.0f;
    row.contact = row.forwardDenominator > 0.0f && row.lateralDenominator > 0.0f;
  }

  auto accumulate = [](float& total, float delta, float limit) {
    const float before = total;
    total = std::clamp(total + delta, -limit, limit);
    return total - before;
  };
  for (int iteration = 0; iteration < kFrictionIterations; ++iteration) {
    // Alternating the order keeps the first-solved wheel from pulling the car its way.
    for (size_t n = 0; n < wheels_.size(); ++n) {
      const size_t i = iteration % 2 == 0 ? n : wheels_.size() - 1 - n;
      const VehicleWheelSettings& settings = settings_.wheels[i];
      WheelRuntime& wheel = wheels_[i];
      WheelState& state = wheel.state;
      Row& row = rows[i];
      bool held = false;  // the brake holds the wheel still this pass
      if (row.contact) {
        btRigidBody* ground = Movable(wheel.ground) ? wheel.ground : nullptr;
        auto relative = [&] { return ContactVelocity(wheel, state.contactPoint); };
        auto push = [&](const btVector3& impulse) {
          body_.applyImpulse(impulse, row.arm);
          if (ground) ground->applyImpulse(-impulse, row.groundArm);
        };
        const float r = settings.radius, inertia = settings.inertia;
        const float along = relative().dot(row.forward);
        if (row.maxBrake > 0.0f) {
          // When the brake can hold the wheel still, the ground stops the contact point against
          // the body alone: solving the wheel apart would pass the body's momentum through the
          // wheel's small inertia a sliver per pass, and a braked car would creep.
          const float total =
              std::clamp(row.longitudinal - along / row.forwardDenominator, -row.maxLongitudinal, row.maxLongitudinal);
          const float spin = state.angularVelocity - (total - row.longitudinal) * r / inertia;
          const float brake = row.brake - spin * inertia;
          if (std::fabs(brake) <= row.maxBrake) {
            push(row.forward * (total - row.longitudinal));
            row.longitudinal = total;
            row.brake = brake;
            state.angularVelocity = 0.0f;
            held = true;
          }
        }
        if (!held) {
          // Along the wheel: the ground and the wheel's surface move together; the impulse
          // pushes the body one way and turns the wheel the other.
          const float slip = along - state.angularVelocity * r;
          const float longitudinal =
              accumulate(row.longitudinal, -slip / (row.forwardDenominator + r * r / inertia), row.maxLongitudinal);
          push(row.forward * longitudinal);
          state.angularVelocity -= longitudinal * r / inertia;
        }
        // Across the wheel: no sideways sliding.
        const float lateral =
            accumulate(row.lateral, -relative().dot(row.side) / row.lateralDenominator, row.maxLateral);
        push(row.side * lateral);
      }
      if (row.maxBrake > 0.0f && !held) {
        // A brake that cannot hold the wheel slows its spin by all its torque over the step.
        const float applied = accumulate(row.brake, -state.angularVelocity * settings.inertia, row.maxBrake);
        state.angularVelocity += applied / settings.inertia;
      }
    }
  }
  for (size_t i = 0; i < wheels_.size(); ++i) {
    wheels_[i].state.longitudinalImpulse = rows[i].longitudinal;
    wheels_[i].state.lateralImpulse = rows[i].lateral;
    if (rows[i].contact && Movable(wheels_[i].ground)) wheels_[i].ground->activate();
  }
}

void VehicleConstraint::LimitPitchRoll(const btTransform& frame, float dt) {
  btVector3 worldUp = -body_.getGravity();
  if (worldUp.length2() < 1e-8f) return;
  worldUp.normalize();
  const btVector3 bodyUp = frame.getBasis() * ToBtDir(settings_.up);
  const float cosine = std::clamp(static_cast<float>(bodyUp.dot(worldUp)), -1.0f, 1.0f);
  const float angle = std::acos(cosine);
  if (angle <= settings_.maxPitchRollAngle) return;
  btVector3 axis = bodyUp.cross(worldUp);  // turning about it brings the body back up
  if (axis.length2() < 1e-8f) return;      // upside down: no preferred way back
  axis.normalize();
  const btVector3 inverseInertia = body_.getInvInertiaTensorWorld() * axis;
  const float inverseMoment = axis.dot(inverseInertia);
  if (!(inverseMoment > 0.0f)) return;
  const float turning = body_.getAngularVelocity().dot(axis);
  const float wanted = kPositionCorrection * (angle - settings_.maxPitchRollAngle) / dt;
  if (turning < wanted) body_.applyTorqueImpulse(axis * ((wanted - turning) / inverseMoment));
}

}  // namespace qv
