// Entities that appear while a level runs: clones of one entity, models loaded from a file and
// imported trees (streamed cells). Each gets its bodies and scripts as if it had been in the
// level from the start.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptConventions.h"
#include "script/ScriptSystemImpl.h"
#include "sim/Navigation.h"
#include "sim/PhysicsWorld.h"

namespace qv {
namespace {

/// Copies the components a clone takes over, in a fixed order, with the runtime state that
/// belongs to the source reset. Parent, Template, sounds, vehicles, breakables, skins, morph
/// weights, rest poses, mirrors, material overrides and the player's tags are never copied.
void CopyCloneComponents(Registry& registry, Entity source, Entity clone) {
  if (const auto* mesh = registry.TryGet<MeshRenderer>(source)) {
    MeshRenderer copy = *mesh;
    copy.visible = true;  // templates are usually hidden; their clones are meant to be seen
    registry.Emplace<MeshRenderer>(clone, std::move(copy));
  }
  if (const auto* body = registry.TryGet<PhysicsBody>(source)) {
    PhysicsBody copy = *body;
    copy.bodyId = -1;
    registry.Emplace<PhysicsBody>(clone, copy);
  }
  if (const auto* light = registry.TryGet<Light>(source)) registry.Emplace<Light>(clone, *light);
  if (const auto* props = registry.TryGet<CustomProps>(source)) registry.Emplace<CustomProps>(clone, *props);
  if (const auto* sprite = registry.TryGet<Sprite>(source)) {
    Sprite copy = *sprite;  // the texture is shared
    copy.visible = true;
    registry.Emplace<Sprite>(clone, std::move(copy));
  }
  if (const auto* script = registry.TryGet<Script>(source)) registry.Emplace<Script>(clone, *script);
  if (const auto* replicated = registry.TryGet<Replicated>(source)) {
    Replicated copy;
    copy.source = replicated->source;
    registry.Emplace<Replicated>(clone, std::move(copy));
  }
  if (const auto* animation = registry.TryGet<CharacterAnimation>(source)) {
    CharacterAnimation copy = *animation;
    copy.hasLastPosition = false;
    copy.currentClip.clear();
    registry.Emplace<CharacterAnimation>(clone, std::move(copy));
  }
  if (const auto* emitter = registry.TryGet<ParticleEmitter>(source)) {
    ParticleEmitter copy = *emitter;  // settings, shared texture and the fractional carry
    copy.pendingCount = 0;
    copy.pendingTime = 0.0f;
    copy.liveCount = 0;
    copy.burstDone = false;  // the initial burst fires again
    registry.Emplace<ParticleEmitter>(clone, std::move(copy));
  }
  if (const auto* agent = registry.TryGet<NavAgent>(source)) {
    NavAgent copy = *agent;
    copy.crowdIndex = -1;
    copy.hasTarget = false;
    registry.Emplace<NavAgent>(clone, copy);
  }
}

/// Follows Parent links up from `entity`: true when they reach `root` through live entities
/// within Scene::kMaxParentDepth steps.
bool Descends(const Registry& registry, Entity entity, Entity root) {
  Entity at = entity;
  for (int step = 0; step < Scene::kMaxParentDepth; ++step) {
    const Parent* parent = registry.TryGet<Parent>(at);
    if (!parent || !registry.Valid(parent->entity)) return false;
    if (parent->entity == root) return true;
    at = parent->entity;
  }
  return false;  // deeper than any world matrix reaches, or a cycle
}

}  // namespace

Entity ScriptSystem::Impl::CloneEntity(Entity source, const std::optional<glm::vec3>& position) {
  Scene& scene = *context->services.scene;
  Registry& registry = scene.registry;
  if (IsNull(source) || !registry.Valid(source)) return kNullEntity;

  Transform pose = TransformFromMatrix(scene.WorldMatrix(source));
  if (position) pose.position = ScriptToEngine(*position);
  const auto* name = registry.TryGet<NameComponent>(source);
  const Entity clone = scene.CreateEntity(name ? name->name : std::string(), pose);
  if (IsNull(clone)) return kNullEntity;
  CopyCloneComponents(registry, source, clone);
  registry.Get<WorldTransform>(clone).matrix = pose.Matrix();

  if (context->services.physics) context->services.physics->AddBody(scene, clone);
  if (context->services.navigation && registry.AllOf<NavAgent>(clone))
    context->services.navigation->AddAgent(scene, clone);
  StartEntityScript(clone);
  return clone;
}

void ScriptSystem::Impl::RefusePastBodyCeiling(const char* where) const {
  const PhysicsWorld* physics = context->services.physics;
  if (!physics || physics->BodyCount() < kMaxLevelBodies) return;
  throw std::runtime_error(std::string(where) + ": the level already has " + std::to_string(kMaxLevelBodies) +
                           " physics bodies, the most it may hold, so nothing was spawned");
}

Entity ScriptSystem::Impl::CloneForScript(Entity source, const std::optional<glm::vec3>& position, const char* where) {
  const Registry& registry = context->services.scene->registry;
  if (IsNull(source) || !registry.Valid(source)) return kNullEntity;
  const auto* body = registry.TryGet<PhysicsBody>(source);
  if (body && body->type != BodyType::None) RefusePastBodyCeiling(where);
  if (limits.CountSpawned(1)) throw std::runtime_error(limits.SpawnStopMessage());
  const Entity clone = CloneEntity(source, position);
  RecordSpawn(clone);
  return clone;
}

void ScriptSystem::Impl::RecordSpawn(Entity root) {
  if (limits.callDepth > 0 && !IsNull(root)) limits.spawnedRoots.push_back(root);
}

void ScriptSystem::Impl::TakeBackSpawns(const std::vector<Entity>& roots) {
  for (Entity root : roots) {
    if (!context->services.scene->registry.Valid(root)) continue;
    ForEachInTree(root, [this](Entity e) {
      if (ScriptInstance* instance = FindInstance(e)) instance->failed = true;
    });
    pendingDestroy.push_back(root);
  }
}

Entity ScriptSystem::Impl::SpawnModel(const std::string& path, const Transform& pose, bool forNetwork,
                                      std::vector<Entity>* topLevel) {
  Scene& scene = *context->services.scene;
  const std::string file = ResolveScriptPath(scene.levelFolder, path);
  const Entity root = scene.CreateEntity(std::filesystem::path(file).stem().string(), pose);
  if (IsNull(root)) return kNullEntity;
  std::vector<Entity> imported;
  if (context->services.importModel) imported = context->services.importModel(file, root);
  if (topLevel) *topLevel = imported;
  return FinishSpawn(root, imported, forNetwork);
}

Entity ScriptSystem::Impl::FinishSpawn(Entity root, const std::vector<Entity>& topLevel, bool forNetwork) {
  Scene& scene = *context->services.scene;
  Registry& registry = scene.registry;
  if (topLevel.empty()) {
    registry.Destroy(root);
    return kNullEntity;
  }
  // Bodies are made at the entities' world poses.
  scene.UpdateWorldTransforms();

  std::vector<Entity> tree;
  for (Entity e : registry.View<Parent>()) {
    if (Descends(registry, e, root)) tree.push_back(e);
  }
  for (Entity e : tree) {
    if (forNetwork) registry.Remove<NavAgent>(e);
    if (context->services.physics && registry.AllOf<PhysicsBody>(e)) context->services.physics->AddBody(scene, e);
    if (context->services.navigation && registry.AllOf<NavAgent>(e)) context->services.navigation->AddAgent(scene, e);
  }
  // The root and its tree count against the script call that spawned them, if any.
  const bool stopped = limits.CountSpawned(tree.size() + 1);
  RecordSpawn(root);
  if (forNetwork || stopped) return root;
  // Unlike the level start, Template is not looked at: a spawned template runs. A script's
  // on_start may destroy entities of the tree, so each is checked again.
  for (Entity e : tree) {
    if (registry.Valid(e)) StartEntityScript(e);
  }
  return root;
}

}  // namespace qv
