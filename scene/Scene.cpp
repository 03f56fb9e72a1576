#include "scene/Scene.h"

#include <cctype>

#include <glm/matrix.hpp>

#include "app/WorkerPool.h"

namespace qv {

namespace {

/// Blender's duplicate suffix: a name longer than 4 characters ending in "." and three digits.
bool HasDuplicateSuffix(std::string_view name) {
  if (name.size() <= 4) return false;
  const std::string_view tail = name.substr(name.size() - 4);
  return tail[0] == '.' && std::isdigit(static_cast<unsigned char>(tail[1])) &&
         std::isdigit(static_cast<unsigned char>(tail[2])) && std::isdigit(static_cast<unsigned char>(tail[3]));
}

}  // namespace

Entity Scene::CreateEntity(const std::string& name, const Transform& transform) {
  const Entity e = registry.Create();
  if (e == kNullEntity) return e;
  registry.Emplace<NameComponent>(e, name);
  registry.Emplace<Transform>(e, transform);
  WorldTransform& world = registry.Emplace<WorldTransform>(e);
  world.matrix = transform.Matrix();
  return e;
}

Entity Scene::FindEntity(std::string_view name) const {
  Entity fallback = kNullEntity;
  const auto named = registry.View<NameComponent>();
  for (Entity e : named) {
    const std::string& stored = named.Get<NameComponent>(e).name;
    if (stored == name) return e;
    if (fallback == kNullEntity && HasDuplicateSuffix(stored) &&
        std::string_view(stored).substr(0, stored.size() - 4) == name) {
      fallback = e;
    }
  }
  return fallback;
}

Entity Scene::UsableParent(Entity e) const {
  const Parent* link = registry.TryGet<Parent>(e);
  if (!link || !registry.Valid(link->entity) || !registry.AllOf<Transform>(link->entity)) return kNullEntity;
  return link->entity;
}

glm::mat4 Scene::ParentWorldMatrix(Entity e) const {
  Entity ancestors[kMaxParentDepth];
  int count = 0;
  for (Entity up = UsableParent(e); up != kNullEntity; up = UsableParent(up)) {
    // More than kMaxParentDepth ancestors, or a cycle: the chain is cut at the entity itself.
    if (count == kMaxParentDepth) return glm::mat4(1.0f);
    ancestors[count++] = up;
  }
  glm::mat4 result(1.0f);
  for (int i = count; i-- > 0;) result = result * registry.Get<Transform>(ancestors[i]).Matrix();
  return result;
}

glm::mat4 Scene::WorldMatrix(Entity e) const {
  const Transform* local = registry.TryGet<Transform>(e);
  if (!local) return glm::mat4(1.0f);
  return ParentWorldMatrix(e) * local->Matrix();
}

void Scene::SetWorldMatrix(Entity e, const glm::mat4& world) {
  Transform* local = registry.TryGet<Transform>(e);
  if (!local) return;
  *local = TransformFromMatrix(glm::inverse(ParentWorldMatrix(e)) * world);
}

void Scene::Unparent(Entity e) {
  if (!registry.AllOf<Parent>(e)) return;
  const glm::mat4 world = WorldMatrix(e);
  registry.Remove<Parent>(e);
  if (Transform* local = registry.TryGet<Transform>(e)) *local = TransformFromMatrix(world);
}

void Scene::UpdateWorldTransforms() { UpdateWorldTransforms(WorkerPool::Instance()); }

void Scene::UpdateWorldTransforms(WorkerPool& pool) {
  // 0 is the "never evaluated" stamp of a fresh WorldTransform, so a wrap skips it.
  if (++transformStamp_ == 0) transformStamp_ = 1;
  const std::uint32_t stamp = transformStamp_;

  // Missing WorldTransforms are added before anything iterates, so no storage changes while a
  // view walks it and every pool exists before the parallel pass.
  scratch_.clear();
  for (Entity e : registry.View<Transform>(Exclude<WorldTransform>)) scratch_.push_back(e);
  for (Entity e : scratch_) registry.Emplace<WorldTransform>(e);

  scratch_.clear();
  for (Entity e : registry.View<Transform>(Exclude<Parent>)) scratch_.push_back(e);
  const auto poses = registry.View<Transform, WorldTransform>();
  const std::vector<Entity>& roots = scratch_;
  pool.ParallelFor(roots.size(), kRootBatch, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const Transform& local = poses.Get<Transform>(roots[i]);
      WorldTransform& world = poses.Get<WorldTransform>(roots[i]);
      if (!(world.changedStamp != 0 && world.cachedParent == kNullEntity && Transform::Equals(local, world.cachedTransform))) {
        world.cachedTransform = local;
        world.cachedParent = kNullEntity;
        world.matrix = local.Matrix();
        world.changedStamp = stamp;
      }
      world.evaluatedStamp = stamp;
    }
  });

  for (Entity e : registry.View<Transform, Parent>()) EvaluateChild(e);
}

void Scene::EvaluateChild(Entity e) {
  const std::uint32_t stamp = transformStamp_;
  if (registry.Get<WorldTransform>(e).evaluatedStamp == stamp) return;

  // Walk up through the parents not evaluated in this update, without recursion. The walk ends
  // at a root, at an entity evaluated earlier in this update (whose level is known), or after
  // kMaxParentDepth ancestors: then the entity has too many (or sits in or under a cycle).
  Entity path[kMaxParentDepth + 1];
  int count = 0;
  path[count++] = e;
  Entity base = kNullEntity;
  for (Entity current = e;;) {
    const Entity up = UsableParent(current);
    if (up == kNullEntity) break;
    if (registry.Get<WorldTransform>(up).evaluatedStamp == stamp) {
      base = up;
      break;
    }
    if (count == kMaxParentDepth + 1) {
      Recompute(e, kNullEntity, nullptr);
      SetLevel(e, kCutLevel);
      return;
    }
    path[count++] = up;
    current = up;
  }

  // Then evaluate top-down, each entity against its finished parent.
  Entity parent = base;
  const WorldTransform* parentWorld = base == kNullEntity ? nullptr : &registry.Get<WorldTransform>(base);
  int parentLevel = base == kNullEntity ? -1 : Level(base);
  for (int i = count; i-- > 0;) {
    int level;
    if (parentLevel < 0) {
      level = 0;  // no usable parent: a root
      parent = kNullEntity;
      parentWorld = nullptr;
    } else if (parentLevel == kCutLevel || parentLevel >= kMaxParentDepth) {
      level = kCutLevel;  // more than kMaxParentDepth ancestors: its own pose only
      parent = kNullEntity;
      parentWorld = nullptr;
    } else {
      level = parentLevel + 1;
    }
    parentWorld = &Recompute(path[i], parent, parentWorld);
    SetLevel(path[i], level);
    parent = path[i];
    parentLevel = level;
  }
}

WorldTransform& Scene::Recompute(Entity e, Entity parent, const WorldTransform* parentWorld) {
  const std::uint32_t stamp = transformStamp_;
  WorldTransform& world = registry.Get<WorldTransform>(e);
  const Transform& local = registry.Get<Transform>(e);
  const bool parentMoved = parentWorld && parentWorld->changedStamp == stamp;
  if (!parentMoved && parent == world.cachedParent && world.changedStamp != 0 &&
      Transform::Equals(local, world.cachedTransform)) {
    world.evaluatedStamp = stamp;
    return world;
  }
  world.cachedTransform = local;
  world.cachedParent = parent;
  world.matrix = parentWorld ? parentWorld->matrix * local.Matrix() : local.Matrix();
  world.changedStamp = stamp;
  world.evaluatedStamp = stamp;
  return world;
}

int Scene::Level(Entity e) const {
  // Entities without Parent are roots of the parallel pass; the others were levelled in this
  // update's child pass, which wrote their entry before stamping them.
  if (!registry.AllOf<Parent>(e)) return 0;
  return levels_[EntityIndex(e)];
}

void Scene::SetLevel(Entity e, int level) {
  const std::uint32_t index = EntityIndex(e);
  if (index >= levels_.size()) levels_.resize(index + 1, 0);
  levels_[index] = static_cast<std::uint8_t>(level);
}

void Scene::Clear() {
  registry.Clear();
  settings = WorldSettings{};
  levelName = "Untitled";
  levelFolder.clear();
  sceneScript.clear();
  clips.clear();
  playbacks.clear();
}

}  // namespace qv
