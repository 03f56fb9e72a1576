// PhysicsWorld::Step: the fixed 60 Hz steps, kinematic following, the held body, events and
// interpolated poses.
#include <glm/geometric.hpp>

#include <algorithm>
#include <cmath>

#include "scene/Scene.h"
#include "sim/BulletMath.h"
#include "sim/PhysicsWorld.h"
#include "sim/PhysicsWorldImpl.h"

namespace qv {
namespace {

/// Fastest a kinematic body follows its entity before it is teleported instead (m/s, rad/s).
constexpr float kMaxFollowSpeed = 50.0f;
constexpr float kMaxFollowTurnRate = 26.17994f;  // 1500 degrees per second
/// The hold drive: how strongly the held body is pulled (1/s), its speed and turn limits (m/s,
/// rad/s), and how far it may lag before it is dropped (m).
constexpr float kHoldStiffness = 12.0f;
constexpr float kHoldMaxSpeed = 20.0f;
constexpr float kHoldTurnGain = 59.999996f;
constexpr float kHoldMaxTurnRate = 20.0f;
constexpr float kHoldDropDistance = 4.0f;
/// Longest hold-target velocity sample (m/s) and its smoothing weight.
constexpr float kHoldTargetMaxSpeed = 15.0f;
constexpr float kHoldTargetSmoothing = 0.6f;

/// Shortest-arc slerp; nearly equal rotations are blended component-wise (not normalised).
glm::quat SlerpShortest(const glm::quat& a, glm::quat b, float t) {
  float cosine = glm::dot(a, b);
  if (cosine < 0.0f) {
    b = -b;
    cosine = -cosine;
  }
  if (cosine > 0.9999999f) return a * (1.0f - t) + b * t;
  const float angle = std::acos(cosine);
  const float sine = std::sin(angle);
  return a * (std::sin((1.0f - t) * angle) / sine) + b * (std::sin(t * angle) / sine);
}

/// Angle between two rotations (rad).
float AngleBetween(const glm::quat& a, const glm::quat& b) {
  return 2.0f * std::acos(std::min(1.0f, std::fabs(glm::dot(a, b))));
}

}  // namespace

void PhysicsWorld::Step(float dt, Scene& scene, CharacterInput& input) {
  if (!impl_->physicsSystem) return;
  // A frame time that is not a number, or negative, advances nothing.
  const float frame = dt > 0.0f ? std::min(dt, kMaxFrameTime) : 0.0f;
  impl_->accumulator += frame;
  holdSampleTime_ += frame;
  SampleHoldVelocity();

  const int planned = std::min(kMaxStepsPerFrame, static_cast<int>(impl_->accumulator / kFixedStep));
  const float remainder = impl_->accumulator >= kFixedStep ? impl_->accumulator - planned * kFixedStep : 0.0f;
  for (int i = 0; impl_->accumulator >= kFixedStep && i < kMaxStepsPerFrame; ++i) {
    impl_->accumulator -= kFixedStep;
    const int left = planned - i - 1;
    FollowKinematicTargets(scene, std::max(1, planned - i));
    ApplyVehicleInputs(scene);
    DriveHeldBody(scene, remainder, left);
    if (impl_->character) StepCharacter(input);
    impl_->SimulateFixedStep();
    RecordDynamicPoses();
  }
  impl_->DrainListener();
  WriteInterpolatedPoses(scene);
  WriteWheelPoses(scene);
}

void PhysicsWorld::SampleHoldVelocity() {
  if (heldEntity_ == kNullEntity || notHolding_) {
    holdVelocity_ = glm::vec3(0.0f);
    holdSampleTime_ = 0.0f;
    holdPrevTarget_ = holdTarget_;
  } else if (impl_->accumulator >= kFixedStep && holdSampleTime_ > 0.001f) {
    const glm::vec3 raw = ClampLength((holdTarget_ - holdPrevTarget_) / holdSampleTime_, kHoldTargetMaxSpeed);
    holdVelocity_ = kHoldTargetSmoothing * raw + (1.0f - kHoldTargetSmoothing) * holdVelocity_;
    holdPrevTarget_ = holdTarget_;
    holdSampleTime_ = 0.0f;
  }
  notHolding_ = heldEntity_ == kNullEntity;
}

void PhysicsWorld::FollowKinematicTargets(Scene& scene, int stepsLeft) {
  const float timeLeft = stepsLeft * kFixedStep;
  for (const auto& [entity, record] : impl_->bodies) {
    if (!record.added || (record.kind != BodyType::Kinematic && record.kind != BodyType::Trigger)) continue;
    if (!scene.registry.Valid(entity)) continue;
    const WorldTransform* world = scene.registry.TryGet<WorldTransform>(entity);
    BodySlot* slot = impl_->Slot(record.bodyId);
    if (!world || !slot || slot->motion != MotionType::kKinematic) continue;
    const BodyPose target{WorldTransform::Position(world->matrix), RotationFromMatrix(world->matrix)};
    if (!IsFinite(target.position) || !IsFinite(target.rotation)) continue;  // the world never takes a NaN

    const BodyPose current = Impl::PoseOf(*slot);
    btRigidBody& body = *slot->body;
    if (glm::length(target.position - current.position) > kMaxFollowSpeed * timeLeft ||
        AngleBetween(target.rotation, current.rotation) > kMaxFollowTurnRate * timeLeft) {
      body.setLinearVelocity(btVector3(0, 0, 0));
      body.setAngularVelocity(btVector3(0, 0, 0));
      impl_->Teleport(*slot, target);
      continue;
    }
    // Bullet derives a kinematic body's velocity from its last pose and the one set here, so
    // it reaches the target at the last planned step of this frame.
    const float t = 1.0f / stepsLeft;
    const BodyPose next{glm::mix(current.position, target.position, t),
                        SlerpShortest(current.rotation, target.rotation, t)};
    if (next.position == current.position && next.rotation == current.rotation) continue;
    body.setWorldTransform(btTransform(ToBt(next.rotation), ToBt(next.position + next.rotation * slot->centreOfMass)));
    body.activate(true);
  }
}

void PhysicsWorld::DriveHeldBody(Scene& scene, float remainder, int stepsLeft) {
  if (heldEntity_ == kNullEntity) return;
  const BodyRecord* record = FindBody(heldEntity_);
  BodySlot* slot = record ? impl_->Slot(record->bodyId) : nullptr;
  if (!slot || !scene.registry.Valid(heldEntity_)) {
    heldEntity_ = kNullEntity;
    return;
  }
  const BodyPose pose = Impl::PoseOf(*slot);
  // How far this step's end lies before the frame's end, to extrapolate the hold point to it.
  // Time the accumulator kept from earlier slow frames is not this frame's: counted in, a backlog
  // of seconds would aim the body that far back along the hold point's path and fling it there.
  const float unstepped = std::min(remainder, kFixedStep);
  const float ahead = (1.0f - unstepped * 60.0f - stepsLeft) / 60.0f;
  const glm::vec3 predicted = holdTarget_ + holdVelocity_ * ahead;
  const glm::vec3 linear = ClampLength((predicted - pose.position) * kHoldStiffness + holdVelocity_, kHoldMaxSpeed);

  glm::quat wanted = viewRotation_ * heldRelativeRotation_;
  const float length = glm::length(wanted);
  wanted = length > 0.0f ? wanted / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  glm::quat error = wanted * glm::inverse(pose.rotation);
  if (error.w < 0.0f) error = -error;
  const glm::vec3 angular = ClampLength(kHoldTurnGain * glm::vec3(error.x, error.y, error.z), kHoldMaxTurnRate);

  if (IsFinite(linear) && IsFinite(angular)) {
    // Axes a 2D lock holds stay still.
    slot->body->setLinearVelocity(ToBt(linear) * slot->body->getLinearFactor());
    slot->body->setAngularVelocity(ToBt(angular) * slot->body->getAngularFactor());
    slot->body->activate(true);
  }
  if (glm::length(holdTarget_ - pose.position) > kHoldDropDistance) heldEntity_ = kNullEntity;
}

void PhysicsWorld::RecordDynamicPoses() {
  for (auto& [entity, record] : impl_->bodies) {
    if (record.kind != BodyType::Dynamic || !record.added) continue;
    const BodySlot* slot = impl_->Slot(record.bodyId);
    if (!slot) continue;
    const BodyPose pose = Impl::PoseOf(*slot);
    record.prevPosition = record.interpolationValid ? record.position : pose.position;
    record.prevRotation = record.interpolationValid ? record.rotation : pose.rotation;
    record.position = pose.position;
    record.rotation = pose.rotation;
    record.interpolationValid = true;
  }
}

void PhysicsWorld::WriteInterpolatedPoses(Scene& scene) {
  const float alpha = std::clamp(impl_->accumulator / kFixedStep, 0.0f, 1.0f);
  for (const auto& [entity, record] : impl_->bodies) {
    if (record.kind != BodyType::Dynamic || !record.added || !scene.registry.Valid(entity)) continue;
    Transform* transform = scene.registry.TryGet<Transform>(entity);
    if (!transform) continue;
    if (record.interpolationValid) {
      transform->position = glm::mix(record.prevPosition, record.position, alpha);
      transform->rotation = SlerpShortest(record.prevRotation, record.rotation, alpha);
    } else if (const BodySlot* slot = impl_->Slot(record.bodyId)) {
      const BodyPose pose = Impl::PoseOf(*slot);
      transform->position = pose.position;
      transform->rotation = pose.rotation;
    }
  }
}

}  // namespace qv
