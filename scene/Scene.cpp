#include "scene/Scene.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <glm/matrix.hpp>

#include "app/core/WorkerPool.h"

namespace qv {

bool HasDuplicateSuffix(std::string_view name) {
  if (name.size() <= 4) return false;
  const std::string_view tail = name.substr(name.size() - 4);
  return tail[0] == '.' && std::isdigit(static_cast<unsigned char>(tail[1])) &&
         std::isdigit(static_cast<unsigned char>(tail[2])) && std::isdigit(static_cast<unsigned char>(tail[3]));
}

namespace {

/// A pose holding a NaN never equals its cache. Runs for every recomputed root, so it is one
/// sum: NaN when any value is NaN. (Opposite infinities also sum to NaN; such a pose only costs
/// the next update a full look.)
bool MayHoldNan(const Transform& t) {
  const float sum = ((t.position.x + t.position.y) + (t.position.z + t.rotation.x)) +
                    ((t.rotation.y + t.rotation.z) + (t.rotation.w + t.scale.x)) + (t.scale.y + t.scale.z);
  return sum != sum;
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

Entity Scene::UsableParent(const Pools& pools, Entity e) const {
  const Parent* link = pools.parents ? pools.parents->TryGet(e) : nullptr;
  if (!link || !registry.Valid(link->entity) || !pools.transforms->Contains(link->entity)) return kNullEntity;
  return link->entity;
}

glm::mat4 Scene::ParentWorldMatrix(Entity e) const {
  const Pools pools = ReadPools();
  if (!pools.transforms) return glm::mat4(1.0f);
  Entity ancestors[kMaxParentDepth];
  int count = 0;
  for (Entity up = UsableParent(pools, e); up != kNullEntity; up = UsableParent(pools, up)) {
    // More than kMaxParentDepth ancestors, or a cycle: the chain is cut at the entity itself.
    if (count == kMaxParentDepth) return glm::mat4(1.0f);
    ancestors[count++] = up;
  }
  glm::mat4 result(1.0f);
  for (int i = count; i-- > 0;) result = result * pools.transforms->Get(ancestors[i]).Matrix();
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

glm::vec3 Scene::WorldPosition(Entity e) const {
  const Transform* local = registry.TryGet<Transform>(e);
  if (!local) return glm::vec3(0.0f);
  // The translation column of parent * local is the parent applied to the local position.
  if (UsableParent(ReadPools(), e) == kNullEntity) return local->position;
  return glm::vec3(ParentWorldMatrix(e) * glm::vec4(local->position, 1.0f));
}

void Scene::SetWorldPosition(Entity e, const glm::vec3& position) {
  Transform* local = registry.TryGet<Transform>(e);
  if (!local) return;
  if (UsableParent(ReadPools(), e) == kNullEntity) {
    local->position = position;
    return;
  }
  local->position = glm::vec3(glm::inverse(ParentWorldMatrix(e)) * glm::vec4(position, 1.0f));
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

  // Every pool the parallel pass reads exists before it starts; nothing is added meanwhile.
  // Poses are only read here, so the update notes no writes of its own in them.
  Storage<Transform>& transforms = registry.Pool<Transform>();
  Storage<WorldTransform>& worlds = registry.Pool<WorldTransform>();
  Storage<Parent>& parents = registry.Pool<Parent>();
  const Storage<Transform>& poses = transforms;
  const Pools pools{&poses, &worlds, &parents};

  // What may have changed since the last update, from the pools' write notes. A root in a page
  // of poses nobody wrote still equals its cache, so only written pages are compared; added or
  // removed elements (or ones replaced by Emplace, as a fresh WorldTransform is), or a pose that
  // never equals its cache (NaN) make every entity look again.
  const bool everything =
      recheckAll_ || transforms.StructureChanged() || worlds.StructureChanged() || parents.StructureChanged();
  writtenPages_.clear();
  for (std::size_t page = 0; page < poses.PageCount(); ++page) {
    if (everything || poses.PageWritten(page)) writtenPages_.push_back(static_cast<std::uint32_t>(page));
  }
  const bool anyChange = everything || !writtenPages_.empty() || AnyPageWritten(parents);

  // Roots: the written pages of poses walked by position, so a root costs one look-up of its
  // WorldTransform. An entity without one is only noted here; it gets one below, outside the
  // parallel pass.
  std::atomic<bool> missing{false};
  std::atomic<bool> unsettled{false};
  auto visit = [&](std::size_t i) {
    const Entity e = poses.At(i);
    // Entities made by CreateEntity sit at the same position in both pools.
    WorldTransform* world = i < worlds.Size() && worlds.At(i) == e ? &worlds.AtPosition(i) : worlds.TryGet(e);
    if (!world) {
      missing.store(true, std::memory_order_relaxed);
    } else if (!parents.Contains(e) && !UpdateRoot(poses.AtPosition(i), *world, stamp)) {
      unsettled.store(true, std::memory_order_relaxed);
    }
  };
  // Indices n count through the written pages; each range is walked page piece by page piece.
  pool.ParallelFor(writtenPages_.size() * kComponentPageSize, kRootBatch, [&](std::size_t begin, std::size_t end) {
    for (std::size_t n = begin; n < end;) {
      const std::size_t offset = n % kComponentPageSize;
      const std::size_t length = std::min(end - n, kComponentPageSize - offset);
      const std::size_t first = writtenPages_[n / kComponentPageSize] * kComponentPageSize + offset;
      const std::size_t last = std::min(first + length, poses.Size());
      for (std::size_t i = first; i < last; ++i) visit(i);
      n += length;
    }
  });
  recheckAll_ = unsettled.load(std::memory_order_relaxed);

  if (missing.load(std::memory_order_relaxed)) {
    // Entities given a Transform without a WorldTransform: collected first, then added, so no
    // storage changes while it is walked.
    scratch_.clear();
    for (Entity e : registry.View<Transform>(Exclude<WorldTransform>)) scratch_.push_back(e);
    for (Entity e : scratch_) {
      WorldTransform& world = registry.Emplace<WorldTransform>(e);
      if (!parents.Contains(e) && !UpdateRoot(poses.Get(e), world, stamp)) recheckAll_ = true;
    }
  }

  if (anyChange) {
    for (Entity e : registry.View<const Transform, const Parent>()) EvaluateChild(pools, e);
  }
  transforms.ForgetWrites();
  worlds.ForgetWrites();
  parents.ForgetWrites();
}

template <class T>
bool Scene::AnyPageWritten(const Storage<T>& storage) {
  for (std::size_t page = 0; page < storage.PageCount(); ++page) {
    if (storage.PageWritten(page)) return true;
  }
  return false;
}

bool Scene::UpdateRoot(const Transform& local, WorldTransform& world, std::uint32_t stamp) {
  world.evaluatedStamp = stamp;
  if (world.changedStamp != 0 && world.cachedParent == kNullEntity && Transform::Equals(local, world.cachedTransform)) {
    return true;
  }
  world.cachedTransform = local;
  world.cachedParent = kNullEntity;
  world.matrix = local.Matrix();
  world.changedStamp = stamp;
  return !MayHoldNan(local);
}

void Scene::EvaluateChild(const Pools& pools, Entity e) {
  const std::uint32_t stamp = transformStamp_;
  if (pools.worlds->Get(e).evaluatedStamp == stamp) return;

  // Walk up through the parents not evaluated in this update, without recursion. The walk ends
  // at a root, at an entity evaluated earlier in this update (whose level is known), or after
  // kMaxParentDepth ancestors: then the entity has too many (or sits in or under a cycle).
  Entity path[kMaxParentDepth + 1];
  int count = 0;
  path[count++] = e;
  Entity base = kNullEntity;
  for (Entity current = e;;) {
    const Entity up = UsableParent(pools, current);
    if (up == kNullEntity) break;
    if (pools.worlds->Get(up).evaluatedStamp == stamp) {
      base = up;
      break;
    }
    if (count == kMaxParentDepth + 1) {
      Recompute(pools, e, kNullEntity, nullptr);
      SetLevel(e, kCutLevel);
      return;
    }
    path[count++] = up;
    current = up;
  }

  // Then evaluate top-down, each entity against its finished parent.
  Entity parent = base;
  const WorldTransform* parentWorld = base == kNullEntity ? nullptr : &pools.worlds->Get(base);
  int parentLevel = base == kNullEntity ? -1 : Level(pools, base);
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
    parentWorld = &Recompute(pools, path[i], parent, parentWorld);
    SetLevel(path[i], level);
    parent = path[i];
    parentLevel = level;
  }
}

WorldTransform& Scene::Recompute(const Pools& pools, Entity e, Entity parent, const WorldTransform* parentWorld) {
  const std::uint32_t stamp = transformStamp_;
  WorldTransform& world = pools.worlds->Get(e);
  const Transform& local = pools.transforms->Get(e);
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
  if (MayHoldNan(local)) recheckAll_ = true;  // a NaN never equals its cache
  return world;
}

int Scene::Level(const Pools& pools, Entity e) const {
  // Entities without Parent are roots of the parallel pass; the others were levelled in this
  // update's child pass, which wrote their entry before stamping them.
  if (!pools.parents->Contains(e)) return 0;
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
