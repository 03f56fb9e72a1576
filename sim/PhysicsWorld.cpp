#include "sim/PhysicsWorld.h"

#include <BulletCollision/CollisionDispatch/btInternalEdgeUtility.h>
#include <BulletCollision/CollisionDispatch/btManifoldResult.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "sim/BulletMath.h"
#include "sim/PhysicsWorldImpl.h"

namespace qv {
namespace {

ContactBody DescribeContactBody(const btCollisionObject& object) {
  ContactBody body;
  body.id = static_cast<BodyId>(object.getUserIndex());
  body.sensor = (object.getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE) != 0;
  body.motion = object.isStaticObject()      ? MotionType::kStatic
                : object.isKinematicObject() ? MotionType::kKinematic
                                             : MotionType::kDynamic;
  if (const btRigidBody* rigid = btRigidBody::upcast(&object)) {
    body.inverseMass = body.motion == MotionType::kDynamic ? rigid->getInvMass() : 0.0f;
    body.linearVelocity = ToGlm(rigid->getLinearVelocity());
    body.angularVelocity = ToGlm(rigid->getAngularVelocity());
    body.centreOfMass = ToGlm(rigid->getCenterOfMassPosition());
  }
  return body;
}

/// The world both bodies of a manifold belong to, or null.
PhysicsWorld::Impl* WorldOf(const btPersistentManifold* manifold) {
  void* world = manifold->getBody0()->getUserPointer();
  return world && world == manifold->getBody1()->getUserPointer() ? static_cast<PhysicsWorld::Impl*>(world) : nullptr;
}

void OnContactStarted(btPersistentManifold* const& manifold) {
  PhysicsWorld::Impl* world = WorldOf(manifold);
  if (!world) return;
  ContactManifold contact;
  contact.pointCount = manifold->getNumContacts();
  if (contact.pointCount > 0) {
    const btManifoldPoint& point = manifold->getContactPoint(0);
    contact.point = ToGlm(point.getPositionWorldOnA());
    contact.normal = ToGlm(point.m_normalWorldOnB);
  }
  world->listener.OnContactAdded(DescribeContactBody(*manifold->getBody0()), DescribeContactBody(*manifold->getBody1()),
                                 contact);
}

void OnContactEnded(btPersistentManifold* const& manifold) {
  PhysicsWorld::Impl* world = WorldOf(manifold);
  if (!world) return;
  world->listener.OnContactRemoved(static_cast<BodyId>(manifold->getBody0()->getUserIndex()),
                                   static_cast<BodyId>(manifold->getBody1()->getUserIndex()));
}

// The runtime's material rules: friction is the geometric mean of the two bodies' frictions,
// restitution the larger of the two.
btScalar CombineFriction(const btCollisionObject* a, const btCollisionObject* b) {
  return std::sqrt(std::max(0.0f, a->getFriction() * b->getFriction()));
}
btScalar CombineRestitution(const btCollisionObject* a, const btCollisionObject* b) {
  return std::max(a->getRestitution(), b->getRestitution());
}

/// Smooths contacts against the inner edges of triangle meshes (bodies with a mesh collider
/// carry CF_CUSTOM_MATERIAL_CALLBACK).
bool OnContactAdded(btManifoldPoint& point, const btCollisionObjectWrapper* a, int partA, int indexA,
                    const btCollisionObjectWrapper* b, int partB, int indexB) {
  if (a->getCollisionShape()->getShapeType() == TRIANGLE_SHAPE_PROXYTYPE) {
    btAdjustInternalEdgeContacts(point, a, b, partA, indexA);
  } else if (b->getCollisionShape()->getShapeType() == TRIANGLE_SHAPE_PROXYTYPE) {
    btAdjustInternalEdgeContacts(point, b, a, partB, indexB);
  }
  return true;
}

/// Bullet's hooks are process-wide; each finds its world through the bodies' user pointer.
void InstallBulletHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    gContactStartedCallback = OnContactStarted;
    gContactEndedCallback = OnContactEnded;
    gContactAddedCallback = OnContactAdded;
    gCalculateCombinedFrictionCallback = CombineFriction;
    gCalculateCombinedRestitutionCallback = CombineRestitution;
  });
}

bool IsTrigger(const btCollisionObject* object) {
  return (object->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE) != 0;
}

}  // namespace

float BulletDamping(float damping, float step) {
  const float kept = std::clamp(1.0f - damping * step, 0.0f, 1.0f);
  return 1.0f - std::pow(kept, 1.0f / step);
}

bool LayerDispatcher::needsCollision(const btCollisionObject* a, const btCollisionObject* b) {
  if (!pairs_.ShouldCollide(static_cast<ObjectLayer>(a->getUserIndex2()),
                            static_cast<ObjectLayer>(b->getUserIndex2()))) {
    return false;
  }
  const bool triggerA = IsTrigger(a), triggerB = IsTrigger(b);
  if (triggerA && triggerB) return false;
  if (a->isStaticOrKinematicObject() && b->isStaticOrKinematicObject() && !triggerA && !triggerB) return false;
  return btCollisionDispatcher::needsCollision(a, b);
}

PhysicsWorld::Impl::Impl()
    : collisionConfiguration(std::make_unique<btDefaultCollisionConfiguration>()),
      solver(std::make_unique<btSequentialImpulseConstraintSolver>()) {
  InstallBulletHooks();
  // Convex shapes against hulls and mesh triangles get one contact point per step from GJK; a
  // crate landing flat then balances on one corner and slides and turns. Perturbing the shapes
  // gives up to three points at once, while the pair holds fewer than three.
  collisionConfiguration->setConvexConvexMultipointIterations(3, 3);
}

PhysicsWorld::Impl::~Impl() {
  // Bodies first (Clear already took them out of the world), then the world before the parts
  // it refers to; the listener goes last, with the other members declared before them.
  ReleaseCharacter();
  slots.clear();
  physicsSystem.reset();
  broadphase.reset();
  dispatcher.reset();
}

void PhysicsWorld::Impl::CreateSystem(const glm::vec3& levelGravity) {
  physicsSystem.reset();
  broadphase.reset();
  dispatcher.reset();
  dispatcher = std::make_unique<LayerDispatcher>(collisionConfiguration.get(), objectPairFilter);
  broadphase = std::make_unique<btDbvtBroadphase>();
  physicsSystem = std::make_unique<btDiscreteDynamicsWorld>(dispatcher.get(), broadphase.get(), solver.get(),
                                                            collisionConfiguration.get());
  solver->reset();
  gravity = levelGravity;
  physicsSystem->setGravity(ToBt(gravity));
}

BodySlot* PhysicsWorld::Impl::Slot(BodyId id) {
  if (!ids.IsLive(id)) return nullptr;
  const uint32_t index = BodyIdAllocator::IndexOf(id);
  return index < slots.size() && slots[index].id == id ? &slots[index] : nullptr;
}

void PhysicsWorld::Impl::AddToWorld(BodySlot& slot) {
  physicsSystem->addRigidBody(slot.body.get(), CollisionGroupOf(slot.layer), CollisionMaskOf(slot.layer));
  // Static bodies stay asleep: a sleeping body resting on one then costs nothing.
  if (slot.motion != MotionType::kStatic) slot.body->activate(true);
}

void PhysicsWorld::Impl::RemoveFromWorld(BodySlot& slot) {
  // Removing a body ends its contacts: the listener hears of them now.
  physicsSystem->removeRigidBody(slot.body.get());
}

void PhysicsWorld::Impl::DestroyBody(BodyId id) {
  BodySlot* slot = Slot(id);
  if (!slot) return;
  if (slot->body->isInWorld() && physicsSystem) RemoveFromWorld(*slot);
  *slot = BodySlot{};
  ids.Release(id);
}

BodyPose PhysicsWorld::Impl::PoseOf(const BodySlot& slot) {
  const btTransform& transform = slot.body->getWorldTransform();
  BodyPose pose;
  pose.rotation = ToGlm(transform.getRotation());
  pose.position = ToGlm(transform.getOrigin()) - pose.rotation * slot.centreOfMass;
  return pose;
}

void PhysicsWorld::Impl::SetPose(BodySlot& slot, const BodyPose& pose) {
  btTransform transform(ToBt(pose.rotation), ToBt(pose.position + pose.rotation * slot.centreOfMass));
  slot.body->setWorldTransform(transform);
  slot.body->setInterpolationWorldTransform(transform);
}

namespace {

/// Resting contacts may sit a hair apart: boxes this close count as touching (m).
constexpr btScalar kWakeMargin = 0.02f;

/// Wakes every body that moves by impulses among the broadphase entries it is handed.
class WakeMovableBodies final : public btBroadphaseAabbCallback {
 public:
  bool process(const btBroadphaseProxy* proxy) override {
    const auto* object = static_cast<const btCollisionObject*>(proxy->m_clientObject);
    if (object && !object->isStaticOrKinematicObject()) object->activate();
    return true;
  }
};

}  // namespace

void PhysicsWorld::Impl::Teleport(BodySlot& slot, const BodyPose& pose) {
  btRigidBody& body = *slot.body;
  btVector3 oldMin, oldMax;
  body.getAabb(oldMin, oldMax);
  SetPose(slot, pose);
  body.activate(true);
  if (!physicsSystem || !body.isInWorld()) return;
  // Bullet refreshes the broadphase bounds of static bodies only when told.
  physicsSystem->updateSingleAabb(&body);
  // Bodies asleep on the old place would hang in the air, and bodies asleep at the new one
  // would not notice the newcomer: both places wake. A woken body wakes the rest of its pile
  // through its contacts in the next step.
  btVector3 newMin, newMax;
  body.getAabb(newMin, newMax);
  const btVector3 margin(kWakeMargin, kWakeMargin, kWakeMargin);
  WakeMovableBodies wake;
  broadphase->aabbTest(oldMin - margin, oldMax + margin, wake);
  broadphase->aabbTest(newMin - margin, newMax + margin, wake);
}

PhysicsWorld::PhysicsWorld() : impl_(std::make_unique<Impl>()) {}

PhysicsWorld::~PhysicsWorld() {
  Clear();
  impl_.reset();
}

void PhysicsWorld::Clear() {
  impl_->ReleaseCharacter();
  impl_->RemoveVehicles(kNullEntity);
  if (impl_->physicsSystem) {
    for (const auto& [entity, record] : impl_->bodies) impl_->DestroyBody(record.bodyId);
  }
  impl_->bodies.clear();
  impl_->bodyEntities.clear();
  impl_->characterSensors.clear();
  impl_->triggerEvents.clear();
  // No update runs now: the listener's lock is not needed.
  impl_->listener.overlaps.clear();
  impl_->listener.sensorQueue.clear();
}

}  // namespace qv

namespace qv {

DegreesOfFreedom DegreesOfFreedomOf(Lock2D lock2d) {
  switch (lock2d) {
    case Lock2D::Plane: return {glm::vec3(1.0f, 1.0f, 0.0f), glm::vec3(0.0f, 0.0f, 1.0f)};
    case Lock2D::Fixed: return {glm::vec3(1.0f, 1.0f, 0.0f), glm::vec3(0.0f)};
    case Lock2D::None: break;
  }
  return {};
}

BodyId PhysicsWorld::Impl::MakeBody(BodyDesc desc) {
  const BodyId id = ids.Allocate();
  if (id == kInvalidBodyId) return kInvalidBodyId;
  const uint32_t index = BodyIdAllocator::IndexOf(id);
  if (slots.size() <= index) slots.resize(index + 1);
  BodySlot& slot = slots[index];
  slot.id = id;
  slot.layer = desc.layer;
  slot.motion = desc.motion;
  if (desc.motion == MotionType::kDynamic) {
    // Bullet turns a body about its origin: put the origin on the centre of mass.
    slot.centreOfMass = desc.collider->centreOfMass;
    desc.collider->Recentre(slot.centreOfMass);
  }
  slot.collider = std::move(desc.collider);

  btRigidBody::btRigidBodyConstructionInfo info(0.0f, nullptr, slot.collider->root);
  info.m_friction = desc.friction;
  info.m_restitution = desc.restitution;
  info.m_linearDamping = BulletDamping(kBodyDamping);
  info.m_angularDamping = BulletDamping(kBodyDamping);
  slot.body = std::make_unique<btRigidBody>(info);
  btRigidBody& body = *slot.body;
  SetPose(slot, desc.pose);

  int flags =
      body.getCollisionFlags() & ~(btCollisionObject::CF_STATIC_OBJECT | btCollisionObject::CF_KINEMATIC_OBJECT);
  if (desc.motion == MotionType::kStatic) flags |= btCollisionObject::CF_STATIC_OBJECT;
  if (desc.motion == MotionType::kKinematic) flags |= btCollisionObject::CF_KINEMATIC_OBJECT;
  if (desc.sensor) flags |= btCollisionObject::CF_NO_CONTACT_RESPONSE;
  if (slot.collider->isMesh) flags |= btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK;
  body.setCollisionFlags(flags);
  body.setUserPointer(this);
  body.setUserIndex(static_cast<int>(id));
  body.setUserIndex2(desc.layer);

  if (desc.motion == MotionType::kDynamic) {
    ApplyMassAndLock(slot, desc.mass, desc.lock2d);
    // Every dynamic body, a breakable's small pieces and thrown objects above all, is swept in a
    // step that moves it further than its thinnest half extent: it could pass a thin wall or a
    // floor of triangles in one step. The threshold grows with the body, so a large slow body
    // never pays for a sweep.
    if (slot.collider->innerRadius > 0.0f) {
      body.setCcdMotionThreshold(slot.collider->innerRadius);
      body.setCcdSweptSphereRadius(0.5f * slot.collider->innerRadius);
    }
  }
  return id;
}

void PhysicsWorld::Impl::ApplyMassAndLock(BodySlot& slot, float mass, Lock2D lock2d) {
  btRigidBody& body = *slot.body;
  const DegreesOfFreedom freedom = DegreesOfFreedomOf(lock2d);
  body.setLinearFactor(ToBt(freedom.linear));
  body.setAngularFactor(ToBt(freedom.angular));
  const float m = std::max(0.01f, mass);
  slot.mass = m;
  body.setMassProps(m, ToBt(slot.collider->LocalInertia(m)));
  body.updateInertiaTensor();
  body.setLinearVelocity(body.getLinearVelocity() * ToBt(freedom.linear));
  body.setAngularVelocity(body.getAngularVelocity() * ToBt(freedom.angular));
}

void PhysicsWorld::Impl::SimulateFixedStep() {
  physicsSystem->stepSimulation(kFixedStep, 0, kFixedStep);
  for (const BodySlot& slot : slots) {
    if (!slot.body || slot.motion != MotionType::kDynamic || !slot.body->isActive()) continue;
    btRigidBody& body = *slot.body;
    const btScalar linear = body.getLinearVelocity().length();
    if (linear > kMaxLinearSpeed) body.setLinearVelocity(body.getLinearVelocity() * (kMaxLinearSpeed / linear));
    const btScalar angular = body.getAngularVelocity().length();
    if (angular > kMaxAngularSpeed) body.setAngularVelocity(body.getAngularVelocity() * (kMaxAngularSpeed / angular));
  }
}

void PhysicsWorld::Impl::DrainListener() {
  std::lock_guard lock(listener.mutex);
  for (const SensorListener::SensorRecord& record : listener.sensorQueue) {
    const auto sensor = bodyEntities.find(record.sensor);
    const auto other = bodyEntities.find(record.other);
    if (sensor == bodyEntities.end() || other == bodyEntities.end()) continue;
    triggerEvents.push_back({sensor->second, other->second, record.entered});
  }
  listener.sensorQueue.clear();
  auto entityOf = [&](BodyId id) {
    const auto it = bodyEntities.find(id);
    return it == bodyEntities.end() ? kNullEntity : it->second;
  };
  for (const SensorListener::ImpactRecord& record : listener.impactQueue) {
    impactEvents.push_back({entityOf(record.first), entityOf(record.second), record.point, record.impact});
  }
  listener.impactQueue.clear();
  if (impactEvents.size() > kMaxImpactEvents) {
    impactEvents.erase(impactEvents.begin(), impactEvents.end() - kMaxImpactEvents);
  }
}

std::vector<TriggerEvent> PhysicsWorld::TakeTriggerEvents() { return std::exchange(impl_->triggerEvents, {}); }

std::vector<ImpactEvent> PhysicsWorld::TakeImpactEvents() { return std::exchange(impl_->impactEvents, {}); }

}  // namespace qv
