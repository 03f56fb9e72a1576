// Building the level's bodies, and adding, removing, enabling and locking them while it runs.
#include <BulletCollision/BroadphaseCollision/btDbvtBroadphase.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "app/core/Log.h"
#include "app/core/WorkerPool.h"
#include "render/core/Mesh.h"
#include "render/core/FnvHash.h"
#include "render/core/RayScene.h"
#include "scene/Scene.h"
#include "sim/BulletMath.h"
#include "sim/PhysicsWorld.h"
#include "sim/PhysicsWorldImpl.h"

namespace qv {
namespace {

/// How far up the hierarchy an animated ancestor makes a static body kinematic (the entity
/// itself included).
constexpr int kAnimatedSearchDepth = 64;
/// Where a vehicle's centre of mass goes: this fraction of the body's height above its bottom.
constexpr float kVehicleCentreOfMassHeight = 0.15f;

bool IsAnimated(const Scene& scene, Entity entity, const std::unordered_set<Entity>& animated) {
  Entity at = entity;
  for (int examined = 0; examined < kAnimatedSearchDepth; ++examined) {
    if (animated.count(at)) return true;
    const Parent* parent = scene.registry.TryGet<Parent>(at);
    if (!parent) return false;
    at = parent->entity;
  }
  return false;
}

/// The entity or an ancestor has a script. A Parent cycle ends the walk once it has visited as
/// many entities as the scene holds.
bool IsScripted(const Scene& scene, Entity entity) {
  const Registry& registry = scene.registry;
  Entity at = entity;
  for (size_t visited = 0; visited <= registry.Size(); ++visited) {
    if (registry.AllOf<Script>(at)) return true;
    const Parent* parent = registry.TryGet<Parent>(at);
    if (!parent || !registry.Valid(parent->entity)) return false;
    at = parent->entity;
  }
  return false;
}

ShapeResult BuildCollider(const BodyPlan& plan) {
  return CreateColliderShape(plan.mesh, plan.sprite, plan.scale, plan.shape);
}

/// The meshes of a triangle-mesh collider and the sign of each scale axis: bodies with the same
/// key can share one triangle tree, scaled by the ratio of their scales.
struct SharedMeshKey {
  std::vector<const Mesh*> meshes;
  int axisSigns = 0;
  bool operator==(const SharedMeshKey&) const = default;
};

struct SharedMeshKeyHash {
  size_t operator()(const SharedMeshKey& key) const {
    size_t h = std::hash<int>()(key.axisSigns);
    for (const Mesh* mesh : key.meshes) h = h * 1099511628211u ^ std::hash<const Mesh*>()(mesh);
    return h;
  }
};

/// Meshes whose vertex positions and triangle indices are equal byte for byte: what a triangle
/// collider reads of a mesh.
bool SameTriangles(const Mesh& a, const Mesh& b) {
  const std::vector<Vertex>& va = a.Vertices();
  const std::vector<Vertex>& vb = b.Vertices();
  if (va.size() != vb.size() || a.Indices() != b.Indices()) return false;
  for (size_t i = 0; i < va.size(); ++i) {
    if (std::memcmp(&va[i].position, &vb[i].position, sizeof(glm::vec3)) != 0) return false;
  }
  return true;
}

/// Each mesh of a triangle-mesh body and the first such mesh with the same triangles (itself when
/// none). Levels hold copies of one mesh under other names (an object duplicated in the editor
/// with its mesh data): the copies can share one triangle tree, as bodies of one mesh do.
std::unordered_map<const Mesh*, const Mesh*> FirstOfSameTriangles(const std::vector<BodyPlan>& plans) {
  std::vector<const Mesh*> meshes;
  std::unordered_map<const Mesh*, const Mesh*> first;
  for (const BodyPlan& plan : plans) {
    if (plan.shape != BodyShape::Mesh || !plan.mesh) continue;
    for (const MeshPart& part : plan.mesh->parts) {
      if (part.mesh && first.emplace(part.mesh.get(), part.mesh.get()).second) meshes.push_back(part.mesh.get());
    }
  }
  std::vector<uint64_t> hashes(meshes.size());
  WorkerPool::Instance().ParallelFor(meshes.size(), 16, [&](size_t begin, size_t end) {
    for (size_t m = begin; m < end; ++m) {
      // A word at a time: equal hashes are compared in full below, so a weaker hash only costs
      // a comparison.
      uint64_t hash = kFnvOffsetBasis;
      const auto fold = [&hash](uint32_t word) { hash = (hash ^ word) * kFnvPrime; };
      for (const Vertex& vertex : meshes[m]->Vertices()) {
        for (int k = 0; k < 3; ++k) fold(std::bit_cast<uint32_t>(vertex.position[k]));
      }
      for (uint32_t index : meshes[m]->Indices()) fold(index);
      hashes[m] = hash;
    }
  });
  std::unordered_map<uint64_t, std::vector<const Mesh*>> distinctOfHash;
  for (size_t m = 0; m < meshes.size(); ++m) {
    std::vector<const Mesh*>& distinct = distinctOfHash[hashes[m]];
    const auto same = std::find_if(distinct.begin(), distinct.end(),
                                   [&](const Mesh* other) { return SameTriangles(*other, *meshes[m]); });
    if (same == distinct.end()) {
      distinct.push_back(meshes[m]);
    } else {
      first[meshes[m]] = *same;
    }
  }
  return first;
}

/// The key of a body whose collider may be shared, or nothing (other shapes, a scale of 0).
/// `first` names each mesh's first copy (FirstOfSameTriangles).
std::optional<SharedMeshKey> SharingKey(const BodyPlan& plan,
                                        const std::unordered_map<const Mesh*, const Mesh*>& first) {
  if (plan.shape != BodyShape::Mesh || !plan.mesh) return std::nullopt;
  SharedMeshKey key;
  for (int axis = 0; axis < 3; ++axis) {
    if (plan.scale[axis] == 0.0f) return std::nullopt;
    if (plan.scale[axis] < 0.0f) key.axisSigns |= 1 << axis;
  }
  for (const MeshPart& part : plan.mesh->parts) key.meshes.push_back(part.mesh ? first.at(part.mesh.get()) : nullptr);
  return key;
}

/// Every plan's collider, in plan order. A triangle mesh is built once per distinct mesh (copies
/// with the same triangles count as one) and axis signs, at the scale of one body that uses it:
/// bodies of the same scale use that very shape, others scale it. The builds are independent and
/// run on the worker pool; the world is made from them afterwards in plan order, so it is the
/// same as when they are built one by one.
std::vector<ShapeResult> BuildColliders(const std::vector<BodyPlan>& plans) {
  std::vector<ShapeResult> results(plans.size());
  std::vector<size_t> builds;                // plans whose collider is built
  std::vector<size_t> source(plans.size());  // the plan whose build each plan uses
  std::vector<std::optional<SharedMeshKey>> keys(plans.size());
  std::unordered_map<SharedMeshKey, size_t, SharedMeshKeyHash> builderOfKey;
  const std::unordered_map<const Mesh*, const Mesh*> first = FirstOfSameTriangles(plans);
  for (size_t i = 0; i < plans.size(); ++i) {
    keys[i] = SharingKey(plans[i], first);
    if (!keys[i]) continue;
    // A body at scale 1, when there is one, gives the tree its size: it reads the render mesh
    // instead of a copy, and the bodies at scale 1 get exactly the collider they would alone.
    const auto [it, inserted] = builderOfKey.emplace(*keys[i], i);
    if (!inserted && plans[it->second].scale != glm::vec3(1.0f) && plans[i].scale == glm::vec3(1.0f)) it->second = i;
  }
  for (size_t i = 0; i < plans.size(); ++i) {
    source[i] = keys[i] ? builderOfKey.at(*keys[i]) : i;
    if (source[i] == i) builds.push_back(i);
  }
  WorkerPool::Instance().ParallelFor(builds.size(), 1, [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b) {
      try {
        results[builds[b]] = BuildCollider(plans[builds[b]]);
      } catch (const std::exception&) {  // out of memory: built again below, where it is reported
        results[builds[b]] = ShapeResult{};
      }
    }
  });
  for (size_t i : builds) {
    if (!results[i].shape && results[i].error.empty()) results[i] = BuildCollider(plans[i]);
  }
  for (size_t i = 0; i < plans.size(); ++i) {
    if (source[i] == i) continue;
    const ShapeResult& built = results[source[i]];
    if (!built.shape) {
      results[i].error = built.error;
    } else if (auto shared = built.shape->Share(plans[i].scale / plans[source[i]].scale)) {
      results[i].shape = std::move(shared);
    } else {
      results[i] = BuildCollider(plans[i]);  // not a triangle mesh after all (no triangles given)
    }
  }
  return results;
}

}  // namespace

const char* NameOf(const Scene& scene, Entity entity) {
  const NameComponent* name = scene.registry.TryGet<NameComponent>(entity);
  return name && !name->name.empty() ? name->name.c_str() : "(unnamed)";
}

void PhysicsWorld::StartLevel(Scene& scene) {
  Clear();
  glm::vec3 gravity = scene.settings.gravity;
  if (!IsFinite(gravity)) {
    Log(kLogWarn, "Physics: the level's gravity is not a finite number; using (0, -9.81, 0)");
    gravity = glm::vec3(0.0f, -9.81f, 0.0f);
  }
  impl_->CreateSystem(gravity);
  impl_->accumulator = 0.0f;
  heldEntity_ = kNullEntity;

  std::unordered_set<Entity> animated;
  for (const AnimationClip& clip : scene.clips) {
    for (const AnimationChannel& channel : clip.channels) animated.insert(channel.target);
  }
  std::vector<BodyPlan> plans;
  for (Entity entity : scene.registry.View<PhysicsBody>()) {
    BodyPlan plan;
    if (PlanBody(scene, entity, IsAnimated(scene, entity, animated), plan)) plans.push_back(plan);
  }
  std::vector<ShapeResult> colliders = BuildColliders(plans);
  std::vector<BodyId> created;
  for (size_t i = 0; i < plans.size(); ++i) {
    const Created body = MakePlannedBody(scene, plans[i], std::move(colliders[i]));
    if (body.created) created.push_back(body.id);
  }
  for (BodyId id : created) impl_->AddToWorld(*impl_->Slot(id));
  static_cast<btDbvtBroadphase*>(impl_->broadphase.get())->optimize();
  scene.UpdateWorldTransforms();
  for (Entity entity : scene.registry.View<Vehicle>()) CreateVehicle(scene, entity);
  Log(kLogInfo, "Physics: %zu bodies, %zu vehicles", impl_->bodies.size(), impl_->vehicles.size());
}

PhysicsWorld::Created PhysicsWorld::CreateBody(Scene& scene, Entity entity, bool animated) {
  BodyPlan plan;
  if (!PlanBody(scene, entity, animated, plan)) return {};
  return MakePlannedBody(scene, plan, BuildCollider(plan));
}

bool PhysicsWorld::PlanBody(Scene& scene, Entity entity, bool animated, BodyPlan& plan) {
  Registry& registry = scene.registry;
  PhysicsBody* physics = registry.TryGet<PhysicsBody>(entity);
  if (!physics || physics->type == BodyType::None || registry.AllOf<Template>(entity)) return false;
  if (physics->type < BodyType::Static || physics->type > BodyType::None) {
    Log(kLogWarn, "Physics: '%s' has the unknown body type %d; it gets no body", NameOf(scene, entity),
        static_cast<int>(physics->type));
    return false;
  }

  BodyType kind = physics->type;
  if (kind == BodyType::Static && (animated || IsScripted(scene, entity))) kind = BodyType::Kinematic;
  if (registry.AllOf<NavAgent>(entity) && kind != BodyType::Trigger) {
    kind = BodyType::Kinematic;
  } else if (kind == BodyType::Dynamic) {
    // A dynamic body's Transform is written as a world pose from now on.
    scene.Unparent(entity);
  }

  const Transform world = TransformFromMatrix(scene.WorldMatrix(entity));
  if (!IsFinite(world.position) || !IsFinite(world.rotation) || !IsFinite(world.scale)) {
    Log(kLogWarn, "Physics: '%s' has a transform that is not a finite number; it gets no body", NameOf(scene, entity));
    return false;
  }

  BodyShape shape = physics->shape;
  if (shape == BodyShape::Mesh && (kind == BodyType::Dynamic || kind == BodyType::Trigger)) {
    shape = BodyShape::Convex;  // triangle meshes only for bodies that do not move by impulses
  }
  plan.entity = entity;
  plan.kind = kind;
  plan.shape = shape;
  plan.animated = animated;
  plan.world = world;
  plan.scale = physics->breakablePiece ? world.scale * 0.9f : world.scale;
  plan.mesh = registry.TryGet<MeshRenderer>(entity);
  plan.sprite = registry.TryGet<Sprite>(entity);
  return true;
}

PhysicsWorld::Created PhysicsWorld::MakePlannedBody(Scene& scene, const BodyPlan& plan, ShapeResult collider) {
  Registry& registry = scene.registry;
  const Entity entity = plan.entity;
  PhysicsBody* physics = registry.TryGet<PhysicsBody>(entity);
  const BodyType kind = plan.kind;
  if (!collider.shape) {
    Log(kLogWarn, "Collider for '%s' failed: %s", NameOf(scene, entity), collider.error.c_str());
    return {};
  }

  if (kind == BodyType::Dynamic && registry.AllOf<Vehicle>(entity)) {
    // Cars tip over less with their mass low: lower the centre of mass, never raise it.
    ColliderShape& body = *collider.shape;
    const float target = body.boundsMin.y + kVehicleCentreOfMassHeight * (body.boundsMax.y - body.boundsMin.y);
    if (body.centreOfMass.y > target) body.centreOfMass.y = target;
  }

  BodyDesc desc;
  desc.collider = std::move(collider.shape);
  desc.pose = {plan.world.position, plan.world.rotation};
  desc.mass = physics->mass;
  desc.friction = physics->friction;
  desc.restitution = physics->restitution;
  if (!std::isfinite(desc.mass) || !std::isfinite(desc.friction) || !std::isfinite(desc.restitution)) {
    // A NaN here would spread through every contact of the body.
    Log(kLogWarn, "Physics: '%s' has a mass, friction or restitution that is not a finite number; using the defaults",
        NameOf(scene, entity));
    const PhysicsBody defaults;
    if (!std::isfinite(desc.mass)) desc.mass = defaults.mass;
    if (!std::isfinite(desc.friction)) desc.friction = defaults.friction;
    if (!std::isfinite(desc.restitution)) desc.restitution = defaults.restitution;
  }
  switch (kind) {
    case BodyType::Static:
    case BodyType::None:  // refused above
      break;
    case BodyType::Kinematic:
      desc.motion = MotionType::kKinematic;
      desc.layer = physics->followsJoint ? kLayerNoCollision : kLayerMoving;
      break;
    case BodyType::Dynamic:
      desc.motion = MotionType::kDynamic;
      desc.layer = kLayerMoving;
      desc.lock2d = physics->lock2d;
      break;
    case BodyType::Trigger: {
      const bool moves = plan.animated || IsScripted(scene, entity);
      desc.sensor = true;
      desc.motion = moves ? MotionType::kKinematic : MotionType::kStatic;
      desc.layer = moves ? kLayerMoving : kLayerNonMoving;
      break;
    }
  }

  const BodyId id = impl_->MakeBody(std::move(desc));
  if (id == kInvalidBodyId) {
    Log(kLogWarn, "Out of physics bodies");
    return {};
  }
  physics->bodyId = static_cast<int>(id);
  BodyRecord record;
  record.bodyId = id;
  record.kind = kind;
  impl_->bodies[entity] = record;
  impl_->bodyEntities[id] = entity;
  return {id, true};
}

bool PhysicsWorld::AddBody(Scene& scene, Entity entity) {
  if (FindBody(entity)) return true;
  if (!impl_->physicsSystem) return false;
  const Created body = CreateBody(scene, entity, false);
  if (!body.created) return false;
  impl_->AddToWorld(*impl_->Slot(body.id));
  return true;
}

void PhysicsWorld::RemoveBody(Entity entity) {
  const auto it = impl_->bodies.find(entity);
  if (it == impl_->bodies.end()) return;
  impl_->RemoveVehicles(entity);
  const BodyId id = it->second.bodyId;
  impl_->DestroyBody(id);
  impl_->bodyEntities.erase(id);
  impl_->characterSensors.erase(id);
  impl_->bodies.erase(it);
  if (heldEntity_ == entity) heldEntity_ = kNullEntity;
}

BodyRecord* PhysicsWorld::FindBody(Entity entity) {
  const auto it = impl_->bodies.find(entity);
  return it == impl_->bodies.end() ? nullptr : &it->second;
}

const BodyRecord* PhysicsWorld::FindBody(Entity entity) const {
  const auto it = impl_->bodies.find(entity);
  return it == impl_->bodies.end() ? nullptr : &it->second;
}

bool PhysicsWorld::HasBody(Entity entity) const { return FindBody(entity) != nullptr; }

bool PhysicsWorld::IsDynamic(Entity entity) const {
  const BodyRecord* record = FindBody(entity);
  return record && record->kind == BodyType::Dynamic && !record->networkKinematic;
}

void PhysicsWorld::SetBodyTransform(Entity entity, const glm::vec3& position, const glm::quat& rotation) {
  BodyRecord* record = FindBody(entity);
  BodySlot* slot = record ? impl_->Slot(record->bodyId) : nullptr;
  if (!slot) return;
  if (!IsFinite(position) || !IsFinite(rotation)) {
    Log(kLogWarn, "Physics: a body's new pose is not a finite number; it stays where it is");
    return;
  }
  record->interpolationValid = false;
  if (record->kind == BodyType::Dynamic) {
    slot->body->setLinearVelocity(btVector3(0, 0, 0));
    slot->body->setAngularVelocity(btVector3(0, 0, 0));
  }
  impl_->Teleport(*slot, {position, rotation});
}

void PhysicsWorld::SetBodyEnabled(Entity entity, bool enabled) {
  BodyRecord* record = FindBody(entity);
  if (!record || record->added == enabled) return;
  BodySlot* slot = impl_->Slot(record->bodyId);
  if (!slot) return;
  if (enabled) {
    impl_->AddToWorld(*slot);
  } else {
    impl_->RemoveFromWorld(*slot);
    if (heldEntity_ == entity) heldEntity_ = kNullEntity;
  }
  record->added = enabled;
}

void PhysicsWorld::SetLock2D(Scene& scene, Entity entity, Lock2D mode) {
  PhysicsBody* physics = scene.registry.TryGet<PhysicsBody>(entity);
  if (!physics) return;
  physics->lock2d = mode;
  const BodyRecord* record = FindBody(entity);
  if (!record || record->kind != BodyType::Dynamic) return;
  if (BodySlot* slot = impl_->Slot(record->bodyId)) {
    PhysicsWorld::Impl::ApplyMassAndLock(*slot, physics->mass, mode);
    slot->body->activate(true);
  }
}

int PhysicsWorld::BodyCount() const { return static_cast<int>(impl_->bodies.size()); }

}  // namespace qv
