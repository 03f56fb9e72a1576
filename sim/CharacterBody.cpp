#include "sim/CharacterBody.h"

#include <btBulletDynamicsCommon.h>
#include <glm/geometric.hpp>

#include <algorithm>
#include <cmath>

#include "sim/BulletMath.h"
#include "sim/PhysicsLayers.h"

namespace qv {
namespace {

constexpr glm::vec3 kUp{0.0f, 1.0f, 0.0f};
/// A sweep stops this far short of what it hits, so that the next one starts clear of it (m).
constexpr float kSkin = 1e-3f;
/// Hits whose normal is this close to perpendicular to the motion only graze: they do not stop
/// the move (cosine).
constexpr float kGrazingCosine = 1e-3f;
/// Moves shorter than this are done (m).
constexpr float kMinMove = 1e-5f;
/// A contact this close to the padded capsule counts as touching (m). A character resting on a
/// floor sinks by one step of gravity (about 3 mm) before its sweep meets the floor again.
constexpr float kTouchDistance = 0.01f;
/// Overlaps shallower than this are left alone (m).
constexpr float kPenetrationSlop = 1e-3f;
constexpr int kRecoveryPasses = 4;
/// Fastest ground velocity the character rides along with (m/s).
constexpr float kMaxGroundSpeed = 25.0f;
/// The character counts as rising off its ground above this relative vertical speed (m/s).
constexpr float kLiftOffSpeed = 0.1f;
/// In the air the character steers this fraction of the way to its wished velocity per step.
constexpr float kAirControl = 1.0f / 15.0f;

glm::vec3 Horizontal(const glm::vec3& v) { return v - glm::dot(v, kUp) * kUp; }

btTransform CapsulePose(const glm::vec3& feet, float centreHeight) {
  return btTransform(btQuaternion::getIdentity(), ToBt(feet + kUp * centreHeight));
}

/// Velocity of a body at a world point (m/s). A kinematic body's is the move it was given for
/// this step (its pose now against its pose at the last Bullet step), so a platform carries the
/// character at the speed it moves now.
glm::vec3 PointVelocity(const btCollisionObject& object, const glm::vec3& point, float step) {
  const btRigidBody* body = btRigidBody::upcast(&object);
  if (!body || object.isStaticObject()) return glm::vec3(0.0f);
  btVector3 linear = body->getLinearVelocity();
  btVector3 angular = body->getAngularVelocity();
  if (object.isKinematicObject() && step > 0.0f) {
    btTransformUtil::calculateVelocity(body->getInterpolationWorldTransform(), body->getWorldTransform(), step, linear,
                                       angular);
  }
  const btVector3 arm = ToBt(point) - body->getCenterOfMassPosition();
  return ToGlm(linear + angular.cross(arm));
}

/// Removes the part of `v` that goes into a plane moving at `planeVelocity`.
glm::vec3 ClipVelocity(const glm::vec3& v, const glm::vec3& normal, const glm::vec3& planeVelocity) {
  const float into = glm::dot(v - planeVelocity, normal);
  return into < 0.0f ? v - into * normal : v;
}

}  // namespace

/// Which bodies a query sees: solid bodies a moving body meets, minus the ignored ones; or
/// sensors only, on every layer.
struct CharacterBody::Query {
  SolidFilter solid;
  bool sensorsOnly = false;

  bool Accepts(const btCollisionObject& object) const {
    const bool sensor = (object.getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE) != 0;
    if (sensorsOnly) return SensorOnlyFilter().ShouldCollideLocked(sensor);
    const BodyId id = static_cast<BodyId>(object.getUserIndex());
    if (id != kInvalidBodyId && !solid.ShouldCollide(id)) return false;
    if (!solid.ShouldCollideLocked(sensor)) return false;
    const ObjectLayer layer = static_cast<ObjectLayer>(object.getUserIndex2());
    return ObjectVsBPFilter().ShouldCollide(kLayerMoving, BPLayerInterface().GetBroadPhaseLayer(layer)) &&
           ObjectPairFilter().ShouldCollide(kLayerMoving, layer);
  }
};

struct CharacterBody::Hit {
  bool hit = false;
  /// How far the capsule can go along the sweep (m).
  float travel = 0.0f;
  glm::vec3 normal{0.0f, 1.0f, 0.0f};
  glm::vec3 point{0.0f};
  const btCollisionObject* object = nullptr;
};

namespace {

struct SweepCallback final : btCollisionWorld::ClosestConvexResultCallback {
  SweepCallback(const btVector3& from, const btVector3& to, const CharacterBody::Query& query,
                const btCollisionObject* self)
      : ClosestConvexResultCallback(from, to), direction((to - from).normalized()), query(query), self(self) {}

  bool needsCollision(btBroadphaseProxy* proxy) const override {
    const auto* object = static_cast<const btCollisionObject*>(proxy->m_clientObject);
    return object && object != self && query.Accepts(*object);
  }
  btScalar addSingleResult(btCollisionWorld::LocalConvexResult& result, bool normalInWorldSpace) override {
    const btVector3 normal =
        normalInWorldSpace ? result.m_hitNormalLocal
                           : result.m_hitCollisionObject->getWorldTransform().getBasis() * result.m_hitNormalLocal;
    // Only what the capsule moves into stops it; a surface it slides along or leaves does not.
    if (normal.dot(direction) > -kGrazingCosine) return m_closestHitFraction;
    result.m_hitNormalLocal = normal;
    return ClosestConvexResultCallback::addSingleResult(result, true);
  }

  btVector3 direction;
  const CharacterBody::Query& query;
  const btCollisionObject* self;
};

struct ContactCallback final : btCollisionWorld::ContactResultCallback {
  ContactCallback(const btCollisionObject& probe, float step, std::vector<CharacterContact>& out)
      : probe(probe), step(step), out(out) {}

  btScalar addSingleResult(btManifoldPoint& point, const btCollisionObjectWrapper* a, int, int,
                           const btCollisionObjectWrapper* b, int, int) override {
    // Bullet's normal points from B towards A; ours from the other body towards the character.
    const bool probeIsA = a->getCollisionObject() == &probe;
    const btCollisionObject& other = *(probeIsA ? b : a)->getCollisionObject();
    CharacterContact contact;
    contact.normal = ToGlm(probeIsA ? point.m_normalWorldOnB : -point.m_normalWorldOnB);
    contact.point = ToGlm(probeIsA ? point.getPositionWorldOnB() : point.getPositionWorldOnA());
    contact.distance = point.getDistance();
    contact.velocity = PointVelocity(other, contact.point, step);
    contact.body = static_cast<BodyId>(other.getUserIndex());
    contact.dynamic = !other.isStaticOrKinematicObject();
    contact.object = &other;
    if (IsFinite(contact.normal) && glm::length(contact.normal) > 0.5f) out.push_back(contact);
    return 0.0f;
  }

  const btCollisionObject& probe;
  float step;
  std::vector<CharacterContact>& out;
};

struct CollectObjects final : btBroadphaseAabbCallback {
  bool process(const btBroadphaseProxy* proxy) override {
    objects.push_back(static_cast<btCollisionObject*>(proxy->m_clientObject));
    return true;
  }
  std::vector<btCollisionObject*> objects;
};

}  // namespace

CharacterCapsule MakeCharacterCapsule(float height) {
  CharacterCapsule capsule;
  capsule.height = height;
  capsule.radius = kCharacterRadius;
  capsule.halfHeight = std::max(0.0f, 0.5f * height - kCharacterRadius);
  // Bullet's capsule height is the length of its straight part.
  capsule.shape = std::make_shared<btCapsuleShape>(capsule.radius, 2.0f * capsule.halfHeight);
  return capsule;
}

glm::vec3 CharacterStepVelocity(GroundState state, const glm::vec3& velocity, const glm::vec3& groundVelocity,
                                const glm::vec3& gravity, float dt, CharacterInput& input) {
  const glm::vec3 vertical = glm::dot(velocity, kUp) * kUp;
  const glm::vec3 ground = ClampLength(groundVelocity, kMaxGroundSpeed);
  const bool onGround = state == GroundState::kOnGround;
  glm::vec3 carried = vertical;
  // Rising away from the ground (a jump under way) is not standing on it.
  if (onGround && velocity.y - ground.y < kLiftOffSpeed) {
    carried = ground;
    if (input.jump) carried += input.jumpSpeed * kUp;
    input.jump = false;
  }
  carried += gravity * dt;
  glm::vec3 own = input.desiredVelocity;
  if (!onGround) {
    const glm::vec3 horizontal = velocity - vertical;
    own = horizontal + (input.desiredVelocity - horizontal) * kAirControl;
  }
  return carried + own;
}

CharacterBody::CharacterBody(btDiscreteDynamicsWorld& world, const CharacterCapsule& capsule, const glm::vec3& position,
                             BodyId innerBodyId, void* userPointer, const CharacterSettings& settings)
    : world_(world),
      settings_(settings),
      capsule_(capsule),
      padded_(std::make_unique<btCapsuleShape>(capsule.radius + settings.padding, 2.0f * capsule.halfHeight)),
      innerBodyId_(innerBodyId),
      cosMaxSlope_(std::cos(settings.maxSlopeAngle)),
      position_(position) {
  btRigidBody::btRigidBodyConstructionInfo info(0.0f, nullptr, capsule_.shape.get());
  inner_ = std::make_unique<btRigidBody>(info);
  inner_->setCollisionFlags(inner_->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
  inner_->setActivationState(DISABLE_DEACTIVATION);
  inner_->setUserPointer(userPointer);
  inner_->setUserIndex(static_cast<int>(innerBodyId));
  inner_->setUserIndex2(kLayerMoving);
  PlaceInnerBody();
  world_.addRigidBody(inner_.get(), CollisionGroupOf(kLayerMoving), CollisionMaskOf(kLayerMoving));
}

CharacterBody::~CharacterBody() { world_.removeRigidBody(inner_.get()); }

void CharacterBody::SetPosition(const glm::vec3& position) {
  position_ = position;
  PlaceInnerBody();
}

void CharacterBody::PlaceInnerBody() {
  // Placed, not moved: Bullet gives the inner body no velocity, so it never shoves a body with
  // a kinematic body's unlimited mass. The character pushes bodies itself, with its own
  // strength (PushBody).
  const btTransform pose = CapsulePose(position_, capsule_.CentreHeight());
  inner_->setWorldTransform(pose);
  inner_->setInterpolationWorldTransform(pose);
  inner_->setLinearVelocity(btVector3(0, 0, 0));
  inner_->setAngularVelocity(btVector3(0, 0, 0));
  if (inner_->isInWorld()) world_.updateSingleAabb(inner_.get());
}

bool CharacterBody::IsWalkable(const glm::vec3& normal) const { return glm::dot(normal, kUp) >= cosMaxSlope_; }

std::vector<CharacterContact> CharacterBody::GatherContacts(const btCapsuleShape& shape, float centreHeight,
                                                            const glm::vec3& feet, float threshold,
                                                            const Query& query) const {
  btCollisionObject probe;
  probe.setCollisionShape(const_cast<btCapsuleShape*>(&shape));
  probe.setWorldTransform(CapsulePose(feet, centreHeight));
  btVector3 low, high;
  shape.getAabb(probe.getWorldTransform(), low, high);
  const btVector3 grow(threshold, threshold, threshold);
  CollectObjects near;
  world_.getBroadphase()->aabbTest(low - grow, high + grow, near);

  std::vector<CharacterContact> contacts;
  ContactCallback callback(probe, lastStep_, contacts);
  callback.m_closestDistanceThreshold = threshold;
  for (btCollisionObject* object : near.objects) {
    if (!object || object == inner_.get() || !query.Accepts(*object)) continue;
    world_.contactPairTest(&probe, object, callback);
  }
  return contacts;
}

CharacterBody::Hit CharacterBody::Sweep(const glm::vec3& from, const glm::vec3& displacement,
                                        const Query& query) const {
  Hit hit;
  const float length = glm::length(displacement);
  if (!(length > kMinMove)) return hit;
  const btTransform start = CapsulePose(from, capsule_.CentreHeight());
  const btTransform end = CapsulePose(from + displacement, capsule_.CentreHeight());
  SweepCallback callback(start.getOrigin(), end.getOrigin(), query, inner_.get());
  world_.convexSweepTest(padded_.get(), start, end, callback);
  if (!callback.hasHit()) {
    hit.travel = length;
    return hit;
  }
  hit.hit = true;
  hit.travel = std::max(0.0f, callback.m_closestHitFraction * length - kSkin);
  hit.normal = glm::normalize(ToGlm(callback.m_hitNormalWorld));
  hit.point = ToGlm(callback.m_hitPointWorld);
  hit.object = callback.m_hitCollisionObject;
  return hit;
}

void CharacterBody::PushBody(const btCollisionObject& object, const glm::vec3& normal, const glm::vec3& point,
                             float dt) {
  if (object.isStaticOrKinematicObject()) return;
  if (std::find(pushed_.begin(), pushed_.end(), &object) != pushed_.end()) return;
  pushed_.push_back(&object);
  // How fast the character closes on the body along the contact normal.
  const float closing = glm::dot(velocity_ - PointVelocity(object, point, 0.0f), -normal);
  if (closing <= 0.0f) return;
  // Enough to match the character's speed, but never more than its strength over the step.
  const float impulse = std::min(settings_.mass * closing, settings_.maxStrength * dt);
  btRigidBody* body = const_cast<btRigidBody*>(btRigidBody::upcast(&object));
  if (!body) return;
  body->applyImpulse(ToBt(-normal * impulse), ToBt(point) - body->getCenterOfMassPosition());
  body->activate(true);
}

void CharacterBody::MoveAndSlide(const glm::vec3& displacement, float dt, const Query& query) {
  glm::vec3 remaining = displacement;
  std::vector<glm::vec3> planes;
  for (int pass = 0; pass < settings_.collisionIterations; ++pass) {
    const float length = glm::length(remaining);
    if (!(length > kMinMove)) break;
    const glm::vec3 direction = remaining / length;
    const Hit hit = Sweep(position_, remaining, query);
    position_ += direction * hit.travel;
    if (!hit.hit) break;

    const glm::vec3 velocity = PointVelocity(*hit.object, hit.point, dt);
    PushBody(*hit.object, hit.normal, hit.point, dt);
    // A slope too steep to walk is a wall for a move that would climb it: the move slides
    // sideways along it instead of up. Falling onto it still slides down along the slope.
    glm::vec3 normal = hit.normal;
    remaining -= direction * hit.travel;
    if (!IsWalkable(normal) && normal.y > 0.0f) {
      const glm::vec3 along = remaining - glm::dot(remaining, normal) * normal;
      const glm::vec3 flat = Horizontal(normal);
      if (glm::dot(along, kUp) > 0.0f && glm::length(flat) > 1e-4f) normal = glm::normalize(flat);
    }
    remaining = ClipVelocity(remaining, normal, glm::vec3(0.0f));
    // Walls, steep slopes and ceilings take away the velocity that goes into them. Ground it can
    // walk on leaves the velocity as it is: sliding up a ramp must not read as rising off it,
    // and the next step sets the velocity on the ground anew.
    if (!IsWalkable(hit.normal)) velocity_ = ClipVelocity(velocity_, normal, velocity);
    // In a corner the move follows the crease of the two surfaces; between two surfaces that
    // face each other it stops.
    for (const glm::vec3& plane : planes) {
      if (glm::dot(remaining, plane) >= -1e-6f) continue;
      const glm::vec3 crease = glm::cross(plane, normal);
      const float creaseLength = glm::length(crease);
      if (creaseLength < 1e-4f) {
        remaining = glm::vec3(0.0f);
        break;
      }
      const glm::vec3 axis = crease / creaseLength;
      remaining = axis * glm::dot(remaining, axis);
      break;
    }
    planes.push_back(normal);
  }
}

void CharacterBody::RecoverFromPenetration(const Query& query) {
  for (int pass = 0; pass < kRecoveryPasses; ++pass) {
    const std::vector<CharacterContact> contacts =
        GatherContacts(*padded_, capsule_.CentreHeight(), position_, 0.0f, query);
    const CharacterContact* deepest = nullptr;
    for (const CharacterContact& contact : contacts) {
      if (contact.distance < -kPenetrationSlop && (!deepest || contact.distance < deepest->distance))
        deepest = &contact;
    }
    if (!deepest) return;
    position_ += deepest->normal * (-deepest->distance * settings_.penetrationRecovery);
  }
}

void CharacterBody::RefreshContacts(const Query& query) {
  std::vector<CharacterContact> contacts =
      GatherContacts(*padded_, capsule_.CentreHeight(), position_, settings_.predictiveDistance, query);
  bool touching = false, supported = false;
  const CharacterContact* walkable = nullptr;
  const CharacterContact* steep = nullptr;
  for (const CharacterContact& contact : contacts) {
    if (contact.distance > kTouchDistance) continue;
    touching = true;
    if (glm::dot(contact.point - position_, kUp) >= settings_.supportHeight) continue;
    supported = true;
    if (IsWalkable(contact.normal)) {
      if (!walkable || contact.normal.y > walkable->normal.y) walkable = &contact;
    } else if (!steep || contact.normal.y > steep->normal.y) {
      steep = &contact;
    }
  }
  const CharacterContact* ground = walkable ? walkable : steep;
  groundState_ = walkable    ? GroundState::kOnGround
                 : supported ? GroundState::kOnSteepGround
                 : touching  ? GroundState::kNotSupported
                             : GroundState::kInAir;
  groundNormal_ = ground ? ground->normal : kUp;
  groundObject_ = ground ? ground->object : nullptr;
  groundPoint_ = ground ? ground->point : glm::vec3(0.0f);
  contacts_ = std::move(contacts);
  for (CharacterContact& contact : contacts_) contact.object = nullptr;  // not to be followed later
}

void CharacterBody::UpdateGroundVelocity(float step) {
  groundVelocity_ = glm::vec3(0.0f);
  if (!IsSupported()) return;
  lastStep_ = step;
  Query query;
  query.solid.ignoredA = innerBodyId_;
  const std::vector<CharacterContact> contacts =
      GatherContacts(*padded_, capsule_.CentreHeight(), position_, settings_.predictiveDistance, query);
  const CharacterContact* ground = nullptr;
  for (const CharacterContact& contact : contacts) {
    if (glm::dot(contact.point - position_, kUp) >= settings_.supportHeight) continue;
    if (!ground || contact.normal.y > ground->normal.y) ground = &contact;
  }
  if (ground) groundVelocity_ = ground->velocity;
}

bool CharacterBody::StickToFloor(float stepDown, const Query& query) {
  const Hit hit = Sweep(position_, -kUp * stepDown, query);
  if (!hit.hit) return false;
  position_ -= kUp * hit.travel;
  RefreshContacts(query);
  return true;
}

bool CharacterBody::CanWalkStairs(const glm::vec3& desiredVelocity, const CharacterUpdateSettings& update) const {
  if (!IsSupported()) return false;
  const glm::vec3 wish = Horizontal(desiredVelocity);
  const float wishLength = glm::length(wish);
  if (wishLength < 1e-4f) return false;
  for (const CharacterContact& contact : contacts_) {
    if (contact.distance > kTouchDistance || IsWalkable(contact.normal) || contact.normal.y < -1e-3f) continue;
    // A wall or too steep an edge ahead: is it in the way of the wished motion?
    const glm::vec3 into = -Horizontal(contact.normal);
    const float intoLength = glm::length(into);
    if (intoLength < 1e-4f) continue;
    if (glm::dot(into / intoLength, wish / wishLength) > update.cosForwardContactAngle) return true;
  }
  return false;
}

bool CharacterBody::WalkStairs(const glm::vec3& stepForward, const CharacterUpdateSettings& update,
                               const Query& query) {
  const glm::vec3 start = position_;
  // Up as far as the step height allows (a low ceiling allows less).
  const Hit up = Sweep(start, kUp * update.walkStairsStepUp, query);
  const float rise = up.hit ? up.travel : update.walkStairsStepUp;
  if (rise <= kSkin) return false;
  const glm::vec3 raised = start + kUp * rise;

  // Forward over the step; blocked at once means the step is higher than we can climb.
  const float forwardLength = glm::length(stepForward);
  const glm::vec3 forward = stepForward / forwardLength;
  const Hit blocked = Sweep(raised, stepForward, query);
  if (blocked.travel < 0.5f * update.minStepForward) return false;
  const glm::vec3 over = raised + forward * blocked.travel;

  // Down onto the step's top, which must be flat enough to stand on. A short step forward
  // often only reaches the step's edge, where the round bottom of the capsule would perch on
  // a slope too steep to stand on: then it lands a little further ahead, where it is flat.
  const float drop = rise + update.walkStairsStepDownExtra;
  const Hit down = Sweep(over, -kUp * drop, query);
  glm::vec3 landing = over - kUp * down.travel;
  if (!down.hit || !IsWalkable(down.normal)) {
    const Hit further = Sweep(raised, forward * std::max(update.stepForwardTest, forwardLength), query);
    const glm::vec3 ahead = raised + forward * further.travel;
    const Hit test = Sweep(ahead, -kUp * drop, query);
    if (!test.hit || !IsWalkable(test.normal)) return false;
    landing = ahead - kUp * test.travel;
  }
  position_ = landing;
  RefreshContacts(query);
  return true;
}

void CharacterBody::ExtendedUpdate(float dt, const glm::vec3& gravity, const CharacterUpdateSettings& update,
                                   BodyId ignoredBody) {
  if (!(dt > 0.0f)) return;
  lastStep_ = dt;
  Query query;
  query.solid.ignoredA = innerBodyId_;
  query.solid.ignoredB = ignoredBody;
  pushed_.clear();

  const glm::vec3 start = position_;
  const glm::vec3 wished = velocity_;
  const bool wasSupported = IsSupported();
  MoveAndSlide(velocity_ * dt, dt, query);
  RecoverFromPenetration(query);
  RefreshContacts(query);

  // Walking off a small drop (a stair down, a kerb) keeps the feet on the floor.
  if (wasSupported && !IsSupported() && update.stickToFloorStepDown > 0.0f &&
      glm::dot(position_ - start, kUp) / dt <= 1e-6f) {
    StickToFloor(update.stickToFloorStepDown, query);
  }

  // Blocked by a step low enough to climb: step up onto it.
  const glm::vec3 wishedStep = Horizontal(wished * dt);
  const float wishedLength = glm::length(wishedStep);
  if (update.walkStairsStepUp > 0.0f && wishedLength > 0.0f) {
    const glm::vec3 forward = wishedStep / wishedLength;
    // Only progress in the wished direction counts (sliding downhill while walking uphill does not).
    const float achieved = std::max(0.0f, glm::dot(Horizontal(position_ - start), forward));
    if (achieved + 1e-4f < wishedLength && CanWalkStairs(wished, update)) {
      // Stepped up: the step's face no longer holds back the velocity.
      if (WalkStairs(forward * std::max(update.minStepForward, wishedLength - achieved), update, query)) {
        velocity_ = wished;
      }
    }
  }

  // Its weight presses on a dynamic body it stands on.
  if (groundState_ == GroundState::kOnGround && groundObject_ && !groundObject_->isStaticOrKinematicObject()) {
    if (btRigidBody* body = const_cast<btRigidBody*>(btRigidBody::upcast(groundObject_))) {
      body->applyImpulse(ToBt(gravity * (settings_.mass * dt)), ToBt(groundPoint_) - body->getCenterOfMassPosition());
      body->activate(true);
    }
  }
  groundObject_ = nullptr;
  PlaceInnerBody();
}

bool CharacterBody::SetShape(const CharacterCapsule& capsule, float maxPenetration, BodyId ignoredBody) {
  Query query;
  query.solid.ignoredA = innerBodyId_;
  query.solid.ignoredB = ignoredBody;
  for (const CharacterContact& contact :
       GatherContacts(*capsule.shape, capsule.CentreHeight(), position_, 0.0f, query)) {
    if (contact.distance < -maxPenetration) return false;
  }
  capsule_ = capsule;
  padded_ = std::make_unique<btCapsuleShape>(capsule.radius + settings_.padding, 2.0f * capsule.halfHeight);
  // A body's shape changes only outside the world, so that the broad phase takes its new size.
  world_.removeRigidBody(inner_.get());
  inner_->setCollisionShape(capsule_.shape.get());
  PlaceInnerBody();
  world_.addRigidBody(inner_.get(), CollisionGroupOf(kLayerMoving), CollisionMaskOf(kLayerMoving));
  return true;
}

std::vector<BodyId> CharacterBody::OverlappingSensors() const {
  Query query;
  query.sensorsOnly = true;
  std::vector<BodyId> sensors;
  for (const CharacterContact& contact :
       GatherContacts(*capsule_.shape, capsule_.CentreHeight(), position_, 0.0f, query)) {
    if (contact.body != kInvalidBodyId && std::find(sensors.begin(), sensors.end(), contact.body) == sensors.end()) {
      sensors.push_back(contact.body);
    }
  }
  return sensors;
}

}  // namespace qv
