#pragma once
// The running level: the entity registry with every component, the level's settings, name,
// folder and scene script, its animation clips and the playbacks of the animation player, and
// the cached world matrices of the Transform hierarchy.
//
// Everything here runs on the main thread; only the root pass of UpdateWorldTransforms fans
// out to the worker pool.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <glm/mat4x4.hpp>

#include "scene/Animation.h"
#include "scene/Components.h"
#include "scene/Registry.h"
#include "scene/WorldSettings.h"

namespace qv {

class WorkerPool;

class Scene {
 public:
  /// Most ancestors an entity's world matrix includes. An entity with more, or in or under a
  /// Parent cycle, is placed by its own Transform alone (by the update and WorldMatrix alike),
  /// so no walk up the hierarchy runs without end.
  static constexpr int kMaxParentDepth = 64;
  /// Roots per chunk of the parallel world-transform pass.
  static constexpr std::size_t kRootBatch = 512;

  Scene() = default;
  Scene(Scene&&) noexcept = default;
  Scene& operator=(Scene&&) noexcept = default;

  /// A new entity with NameComponent, Transform and a WorldTransform holding the transform's
  /// own matrix (stamps 0, so the next update recomputes it; a child's matrix includes its
  /// parent only after that update). Null when the registry is full.
  Entity CreateEntity(const std::string& name, const Transform& transform = {});

  /// The newest entity named exactly `name`; failing that, the first met (newest first) whose
  /// name is `name` plus Blender's duplicate suffix (a dot and three digits, names longer than
  /// 4 characters only); null when none matches.
  Entity FindEntity(std::string_view name) const;

  /// World matrix from the Transform chain now, ignoring the cache; the chain ends at a dead
  /// parent or one without Transform and is cut as in UpdateWorldTransforms.
  glm::mat4 WorldMatrix(Entity e) const;
  /// Sets the entity's Transform so that its world matrix becomes `world`; the WorldTransform
  /// follows at the next update.
  void SetWorldMatrix(Entity e, const glm::mat4& world);
  /// Removes the entity's Parent and keeps its world pose; nothing without a Parent.
  void Unparent(Entity e);

  /// Refreshes every WorldTransform (adding missing ones): roots in parallel batches of
  /// kRootBatch on the process's worker pool, then children on this thread.
  void UpdateWorldTransforms();
  /// The same on the given pool (a disabled pool runs everything on this thread).
  void UpdateWorldTransforms(WorkerPool& pool);

  /// Empties the registry and resets the settings, name, folder, script, clips and playbacks.
  /// The transform stamp keeps counting.
  void Clear();

  /// Advanced by every UpdateWorldTransforms; never 0 after the first.
  std::uint32_t TransformStamp() const { return transformStamp_; }

  Registry registry;
  WorldSettings settings;
  /// The level file's stem once a level is loaded.
  std::string levelName = "Untitled";
  /// Folder of the loaded level file; relative paths of scripts and level requests join onto it.
  std::string levelFolder;
  /// Lua source of the level's scene script.
  std::string sceneScript;
  std::vector<AnimationClip> clips;
  /// Owned and written by the animation player.
  std::vector<AnimationPlayback> playbacks;

 private:
  /// Level of an entity above a kMaxParentDepth chain or in or under a cycle.
  static constexpr int kCutLevel = 255;

  /// The pools the hierarchy walks read, looked up once per walk.
  struct Pools {
    const Storage<Transform>* transforms = nullptr;
    Storage<WorldTransform>* worlds = nullptr;  // only in the update
    const Storage<Parent>* parents = nullptr;
  };
  Pools ReadPools() const { return {registry.FindPool<Transform>(), nullptr, registry.FindPool<Parent>()}; }

  /// The parent e's Transform is relative to: alive and with a Transform; else null.
  Entity UsableParent(const Pools& pools, Entity e) const;
  /// World matrix of e's usable parent chain; identity for a root or a cut chain.
  glm::mat4 ParentWorldMatrix(Entity e) const;
  /// The root job: recomputes the matrix unless the transform equals the cached one. False when
  /// the transform can never equal its cache (NaN), so the next update must look again.
  static bool UpdateRoot(const Transform& local, WorldTransform& world, std::uint32_t stamp);
  template <class T>
  static bool AnyPageWritten(const Storage<T>& storage);
  /// Brings an entity with a Parent and all its unevaluated ancestors up to date.
  void EvaluateChild(const Pools& pools, Entity e);
  /// Recomputes e's WorldTransform against its parent's when anything changed; stamps it.
  WorldTransform& Recompute(const Pools& pools, Entity e, Entity parent, const WorldTransform* parentWorld);
  int Level(const Pools& pools, Entity e) const;
  void SetLevel(Entity e, int level);

  std::uint32_t transformStamp_ = 0;
  /// Working lists of the update, kept to avoid allocating.
  std::vector<Entity> scratch_;
  std::vector<std::uint32_t> writtenPages_;
  /// An entity's pose can never equal its cache (NaN): the next update compares every entity.
  bool recheckAll_ = false;
  /// Per entity index: ancestors counted in the last child pass (kCutLevel when cut). Read only
  /// for entities stamped in the current update.
  std::vector<std::uint8_t> levels_;
};

}  // namespace qv
