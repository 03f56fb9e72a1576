// What the script system does to entities of the scene: liveness, destroying whole subtrees,
// and the world direction of an entity's axes.
#include <cmath>
#include <unordered_set>

#include "scene/Camera.h"
#include "script/GameContext.h"
#include "scene/Scene.h"
#include "sim/PhysicsWorld.h"
#include "script/ScriptConventions.h"
#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

/// Direct children of an entity, in the order the Parent storage is walked (newest first).
std::vector<Entity> ChildrenOf(Registry& registry, Entity parent) {
  std::vector<Entity> children;
  for (Entity e : registry.View<Parent>()) {
    if (registry.Get<Parent>(e).entity == parent) children.push_back(e);
  }
  return children;
}

}  // namespace

bool ScriptSystem::Impl::IsAlive(Entity entity) const {
  if (IsNull(entity) || !context || !context->scene) return false;
  const Registry& registry = context->scene->registry;
  return registry.Valid(entity) && registry.AllOf<Transform>(entity);
}

void ScriptSystem::Impl::DestroyTree(Entity root) {
  Registry& registry = context->scene->registry;
  if (!registry.Valid(root)) return;
  // Depth first with an explicit stack, every child before its parent. `entered` stops a
  // Parent cycle from looping forever; without one each entity is entered exactly once anyway,
  // because an entity has one parent.
  struct Frame {
    Entity entity;
    std::vector<Entity> children;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  std::unordered_set<Entity> entered{root};
  stack.push_back({root, ChildrenOf(registry, root)});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next < frame.children.size()) {
      const Entity child = frame.children[frame.next++];
      if (registry.Valid(child) && entered.insert(child).second) stack.push_back({child, ChildrenOf(registry, child)});
      continue;
    }
    const Entity entity = frame.entity;
    stack.pop_back();
    if (context->physics) context->physics->RemoveBody(entity);
    if (ScriptInstance* instance = FindInstance(entity)) {
      instance->failed = true;
      instance->entity = kNullEntity;
    }
    entityIndex.erase(entity);
    registry.Destroy(entity);
  }
}

glm::vec3 ScriptSystem::Impl::EntityDirection(Entity entity, const glm::vec3& localAxis) const {
  if (!IsAlive(entity)) return glm::vec3(0.0f);
  if (entity == context->playerEntity && localAxis.y != 0.0f && context->camera) {
    // The player's forward is where the view looks, pitch included; not normalised again.
    return localAxis.y * EngineToScript(context->camera->Forward());
  }
  const glm::quat rotation = RotationFromMatrix(context->scene->WorldMatrix(entity));
  const glm::vec3 world = EngineToScript(rotation * ScriptToEngine(localAxis));
  return world / std::sqrt(glm::dot(world, world));
}

}  // namespace qv
