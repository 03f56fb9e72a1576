// What the script system does to entities of the scene: liveness, walking and destroying whole
// subtrees, world poses and the world direction of an entity's axes.
#include <cmath>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <unordered_set>

#include "scene/Camera.h"
#include "script/GameContext.h"
#include "scene/Scene.h"
#include "sim/Navigation.h"
#include "sim/PhysicsWorld.h"
#include "script/ScriptConventions.h"
#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

std::vector<Entity> ScriptSystem::Impl::ChildrenOf(Entity parent) const {
  const Registry& registry = context->services.scene->registry;
  std::vector<Entity> children;
  for (Entity e : registry.View<Parent>()) {
    if (registry.Get<Parent>(e).entity == parent) children.push_back(e);
  }
  return children;
}

bool ScriptSystem::Impl::IsAlive(Entity entity) const {
  if (IsNull(entity) || !context || !context->services.scene) return false;
  const Registry& registry = context->services.scene->registry;
  return registry.Valid(entity) && registry.AllOf<Transform>(entity);
}

void ScriptSystem::Impl::DestroyTree(Entity root) {
  Registry& registry = context->services.scene->registry;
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
  stack.push_back({root, ChildrenOf(root)});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next < frame.children.size()) {
      const Entity child = frame.children[frame.next++];
      if (registry.Valid(child) && entered.insert(child).second) stack.push_back({child, ChildrenOf(child)});
      continue;
    }
    const Entity entity = frame.entity;
    stack.pop_back();
    if (context->services.physics) context->services.physics->RemoveBody(entity);
    if (context->services.navigation) context->services.navigation->RemoveAgent(*context->services.scene, entity);
    if (ScriptInstance* instance = FindInstance(entity)) {
      instance->failed = true;
      instance->entity = kNullEntity;
    }
    entityIndex.erase(entity);
    registry.Destroy(entity);
  }
}

void ScriptSystem::Impl::ForEachInTree(Entity root, const std::function<void(Entity)>& visitor) {
  // Pushed newest child first, so the oldest Parent comes off the stack first. `seen` ends a
  // Parent cycle: an entity reachable again through it is not visited twice.
  std::vector<Entity> stack{root};
  std::unordered_set<Entity> seen{root};
  while (!stack.empty()) {
    const Entity entity = stack.back();
    stack.pop_back();
    visitor(entity);
    for (Entity child : ChildrenOf(entity)) {
      if (seen.insert(child).second) stack.push_back(child);
    }
  }
}

glm::vec3 ScriptSystem::Impl::WorldPosition(Entity entity) const {
  if (!IsAlive(entity)) return glm::vec3(0.0f);
  return EngineToScript(context->services.scene->WorldPosition(entity));
}

bool ScriptSystem::Impl::SetWorldPosition(Entity entity, const glm::vec3& position) {
  // A NaN would spread to the entity's children and its body and never leave again.
  if (!Finite(position)) return false;
  if (!IsAlive(entity)) return true;
  Scene& scene = *context->services.scene;
  const glm::vec3 p = ScriptToEngine(position);
  if (entity == context->playerEntity) {
    if (context->services.physics) context->services.physics->SetCharacterPosition(p);
    scene.registry.Get<Transform>(entity).position = p;
    return true;
  }
  scene.SetWorldPosition(entity, p);
  if (context->services.physics && context->services.physics->IsDynamic(entity)) {
    context->services.physics->SetBodyTransform(entity, p, scene.registry.Get<Transform>(entity).rotation);
  }
  return true;
}

bool ScriptSystem::Impl::SetWorldRotation(Entity entity, const glm::quat& rotation) {
  if (!Finite(glm::vec3(rotation.x, rotation.y, rotation.z)) || !std::isfinite(rotation.w)) return false;
  Scene& scene = *context->services.scene;
  const glm::mat4 old = scene.WorldMatrix(entity);
  const glm::vec3 translation = WorldTransform::Position(old);
  const glm::mat4 world =
      glm::scale(glm::translate(glm::mat4(1.0f), translation) * glm::mat4_cast(rotation), ScaleFromMatrix(old));
  scene.SetWorldMatrix(entity, world);
  if (context->services.physics && context->services.physics->IsDynamic(entity)) {
    context->services.physics->SetBodyTransform(entity, translation, rotation);
  }
  return true;
}

glm::vec3 ScriptSystem::Impl::EntityDirection(Entity entity, const glm::vec3& localAxis) const {
  if (!IsAlive(entity)) return glm::vec3(0.0f);
  if (entity == context->playerEntity && localAxis.y != 0.0f && context->services.camera) {
    // The player's forward is where the view looks, pitch included; not normalised again.
    return localAxis.y * EngineToScript(context->services.camera->Forward());
  }
  const glm::quat rotation = RotationFromMatrix(context->services.scene->WorldMatrix(entity));
  const glm::vec3 world = EngineToScript(rotation * ScriptToEngine(localAxis));
  return world / std::sqrt(glm::dot(world, world));
}

}  // namespace qv
