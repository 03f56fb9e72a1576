// What the rest of the engine asks of bodies, by entity: the ray cast, velocities and impulses,
// picking up and letting go, and handing a body between this peer and another.
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/core/Log.h"
#include "scene/GameplayComponents.h"
#include "sim/BulletMath.h"
#include "sim/PhysicsWorld.h"
#include "sim/PhysicsWorldImpl.h"

namespace qv {
namespace {

/// The closest hit among the bodies a query may see. Bullet's own test compares each body's
/// collision mask with the ray's group, which our layer masks refuse (the no-collision layer
/// has none), so the solid filter decides instead: every layer, no sensors, not the character.
struct ClosestSolidRay final : btCollisionWorld::ClosestRayResultCallback {
  ClosestSolidRay(const btVector3& from, const btVector3& to, const SolidFilter& filter)
      : ClosestRayResultCallback(from, to), filter(filter) {}

  // Bullet asks this for each candidate body before testing its shape. The user index carries the
  // BodyId, the same number Raycast later uses to find the entity.
  bool needsCollision(btBroadphaseProxy* proxy) const override {
    const auto* object = static_cast<const btCollisionObject*>(proxy->m_clientObject);
    if (!object) return false;
    const bool sensor = (object->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE) != 0;
    return filter.ShouldCollide(static_cast<BodyId>(object->getUserIndex())) && filter.ShouldCollideLocked(sensor);
  }

  // Held by reference, so the filter must outlive the ray test; Raycast keeps both on its stack.
  const SolidFilter& filter;
};

}  // namespace

// The direction need not be unit length, and bad input gives a result without a hit. With a reach
// of 10 and a hit fraction of 0.25, the distance is 2.5 and the point lies a quarter of the way
// along the cast.
RaycastHit PhysicsWorld::Raycast(const glm::vec3& origin, const glm::vec3& direction, float maxDistance) const {
  RaycastHit result;
  // Written as a negated comparison so that a NaN distance is refused too.
  if (!impl_->physicsSystem || !IsFinite(origin) || !IsFinite(direction) || !(maxDistance > 0.0f)) return result;
  const float length = glm::length(direction);
  // A zero direction cannot be normalised, and finite components can still overflow to an infinite
  // length.
  if (!(length > 0.0f) || !std::isfinite(length)) return result;
  // Far beyond this Bullet's ray end loses all precision; no level is that large.
  const float distance = std::min(maxDistance, kMaxRayDistance);
  const glm::vec3 cast = direction / length * distance;

  SolidFilter filter;
  if (impl_->character) filter.ignoredA = impl_->character->InnerBodyId();
  const btVector3 from = ToBt(origin), to = ToBt(origin + cast);
  ClosestSolidRay ray(from, to, filter);
  impl_->physicsSystem->rayTest(from, to, ray);
  if (!ray.hasHit() || !ray.m_collisionObject) return result;

  const BodyId id = static_cast<BodyId>(ray.m_collisionObject->getUserIndex());
  const auto entity = impl_->bodyEntities.find(id);
  // A body without an entity still counts as a hit, so callers must test the hit flag and not the
  // entity.
  result.entity = entity == impl_->bodyEntities.end() ? kNullEntity : entity->second;
  const float fraction = ray.m_closestHitFraction;
  result.point = origin + fraction * cast;
  result.distance = distance * fraction;
  const glm::vec3 normal = ToGlm(ray.m_hitNormalWorld);
  const float normalLength = glm::length(normal);
  // A degenerate normal becomes zero, because dividing by its length would give NaN.
  result.normal = normalLength > 0.0f && std::isfinite(normalLength) ? normal / normalLength : glm::vec3(0.0f);
  result.hit = true;
  return result;
}

glm::vec3 PhysicsWorld::Velocity(Entity entity) const {
  // The null test comes first so that a null entity cannot match a player entity that is itself
  // null.
  if (entity != kNullEntity && entity == impl_->playerEntity) return CharacterVelocity();
  const BodyRecord* record = FindBody(entity);
  const BodySlot* slot = record ? impl_->Slot(record->bodyId) : nullptr;
  return slot ? ToGlm(slot->body->getLinearVelocity()) : glm::vec3(0.0f);
}

// The gate for SetVelocity and AddImpulse: static and kinematic bodies give null, including those
// MakeKinematic has switched, so both calls leave them alone without a warning.
BodySlot* PhysicsWorld::DynamicSlot(Entity entity) {
  const BodyRecord* record = FindBody(entity);
  return record && record->kind == BodyType::Dynamic ? impl_->Slot(record->bodyId) : nullptr;
}

void PhysicsWorld::SetVelocity(Entity entity, const glm::vec3& velocity) {
  BodySlot* slot = DynamicSlot(entity);
  if (!slot) return;
  if (!IsFinite(velocity)) {
    Log(kLogWarn, "Physics: a body's new velocity is not a finite number; it keeps its own");
    return;
  }
  // The linear factor zeroes locked axes: a factor of (1, 1, 0) turns (3, 4, 5) into (3, 4, 0).
  slot->body->setLinearVelocity(ToBt(velocity) * slot->body->getLinearFactor());
  // Bullet does not move a sleeping body, so without waking it the new velocity would have no
  // effect.
  slot->body->activate(true);
}

void PhysicsWorld::AddImpulse(Entity entity, const glm::vec3& impulse) {
  BodySlot* slot = DynamicSlot(entity);
  if (!slot) return;
  if (!IsFinite(impulse)) {
    Log(kLogWarn, "Physics: an impulse is not a finite number; it is not applied");
    return;
  }
  // Adds to the current velocity, divided by the mass: an impulse of 10 on a mass of 2 adds 5.
  // Bullet applies the linear factor itself here.
  slot->body->applyCentralImpulse(ToBt(impulse));
  slot->body->activate(true);
}

// Only notes what is held; DriveHeldBody does the pulling in each fixed step. A refused grab
// leaves an earlier hold as it was.
bool PhysicsWorld::Grab(Entity entity) {
  const BodyRecord* record = FindBody(entity);
  if (!record || record->kind != BodyType::Dynamic || !record->added) return false;
  BodySlot* slot = impl_->Slot(record->bodyId);
  if (!slot) return false;
  heldEntity_ = entity;
  // The body's rotation as seen from the view, which DriveHeldBody multiplies by the current view
  // again. With the view at yaw 30 and the body at 50 this is 20, so turning the view to 90 asks
  // for 110.
  heldRelativeRotation_ = glm::normalize(glm::inverse(viewRotation_) * Impl::PoseOf(*slot).rotation);
  slot->body->activate(true);
  return true;
}

void PhysicsWorld::Release(const glm::vec3& velocity) {
  // Cleared before the checks below, so the hold ends even when the body is already gone.
  const Entity held = std::exchange(heldEntity_, kNullEntity);
  const BodyRecord* record = held != kNullEntity ? FindBody(held) : nullptr;
  BodySlot* slot = record ? impl_->Slot(record->bodyId) : nullptr;
  if (!slot) return;
  glm::vec3 letGo = velocity;
  if (!IsFinite(velocity)) {
    Log(kLogWarn, "Physics: the velocity to let go with is not a finite number; the body is let go at rest");
    letGo = glm::vec3(0.0f);
  }
  slot->body->setLinearVelocity(ToBt(letGo) * slot->body->getLinearFactor());
  slot->body->activate(true);
}

// Takes both values or neither, so the hold point and the view rotation always come from the same
// call.
void PhysicsWorld::SetHoldTarget(const glm::vec3& point, const glm::quat& viewRotation) {
  if (!IsFinite(point) || !IsFinite(viewRotation)) {
    Log(kLogWarn, "Physics: the hold point or view rotation is not a finite number; the last one stays");
    return;
  }
  holdTarget_ = point;
  viewRotation_ = viewRotation;
}

// Changing the kind hands the pose over: FollowKinematicTargets now moves the body to its entity,
// and WriteInterpolatedPoses stops writing the entity. The hold is dropped because DriveHeldBody
// would go on setting velocities on it.
void PhysicsWorld::MakeKinematic(Entity entity) {
  BodyRecord* record = FindBody(entity);
  if (!record || record->kind != BodyType::Dynamic) return;
  BodySlot* slot = impl_->Slot(record->bodyId);
  if (!slot) return;
  impl_->SetMotion(*slot, MotionType::kKinematic);
  record->kind = BodyType::Kinematic;
  record->networkKinematic = true;
  impl_->SetVehicleActive(entity, false);
  if (heldEntity_ == entity) heldEntity_ = kNullEntity;
}

void PhysicsWorld::RestoreDynamic(Entity entity) {
  BodyRecord* record = FindBody(entity);
  // The network flag separates bodies switched by MakeKinematic from those that were kinematic to
  // begin with, which must stay so.
  if (!record || record->kind != BodyType::Kinematic || !record->networkKinematic) return;
  BodySlot* slot = impl_->Slot(record->bodyId);
  if (!slot) return;
  impl_->SetMotion(*slot, MotionType::kDynamic);
  record->kind = BodyType::Dynamic;
  record->networkKinematic = false;
  // Its last dynamic poses are old: the next step starts the interpolation afresh.
  record->interpolationValid = false;
  impl_->SetVehicleActive(entity, true);
}

// Switches a body in place. It ends at rest and awake in both directions, so callers that want it
// moving must set a velocity afterwards.
void PhysicsWorld::Impl::SetMotion(BodySlot& slot, MotionType motion) {
  btRigidBody& body = *slot.body;
  const int flags =
      body.getCollisionFlags() & ~(btCollisionObject::CF_STATIC_OBJECT | btCollisionObject::CF_KINEMATIC_OBJECT);
  if (motion == MotionType::kKinematic) {
    // Bullet's solver treats a body of no inverse mass as immovable; setting mass 0 marks it
    // static, which the kinematic flag replaces.
    body.setMassProps(0.0f, btVector3(0, 0, 0));
    // Must follow setMassProps: the flags were read before it, so writing them back drops the
    // static bit it has just set.
    body.setCollisionFlags(flags | btCollisionObject::CF_KINEMATIC_OBJECT);
  } else {
    body.setCollisionFlags(flags);
    // The mass comes from the slot because the kinematic branch wiped the body's own.
    body.setMassProps(slot.mass, ToBt(slot.collider->LocalInertia(slot.mass)));
    // Must come after the mass: Bullet stores gravity as a force scaled by mass and ignores this
    // call while the inverse mass is zero.
    body.setGravity(ToBt(gravity));
  }
  // The world-space inertia is derived from the local one, so it is stale after either branch
  // until refreshed.
  body.updateInertiaTensor();
  body.setLinearVelocity(btVector3(0, 0, 0));
  body.setAngularVelocity(btVector3(0, 0, 0));
  slot.motion = motion;
  body.activate(true);
}

}  // namespace qv
