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

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "scene/Animation.h"
#include "scene/Components.h"
#include "scene/Registry.h"
#include "scene/WorldSettings.h"

namespace qv {

class WorkerPool;

/// Blender's duplicate suffix: `name` is longer than 4 characters and ends in "." and three digits.
bool HasDuplicateSuffix(std::string_view name);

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
  /// The translation of WorldMatrix(e), without building the matrices of the entity itself.
  glm::vec3 WorldPosition(Entity e) const;
  /// Moves the entity so that the translation of WorldMatrix(e) becomes `position`, keeping its
  /// local rotation and scale as they are (SetWorldMatrix would decompose them anew).
  void SetWorldPosition(Entity e, const glm::vec3& position);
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

  // Animation playback (AnimationPlayer.cpp). Clips are found by name, byte for byte; `entity`
  // null means any entity. A clip applies to the entity its first live channel animates and to
  // every ancestor of it.

  /// Starts the last clip of the list named `name` that applies to `entity`. Playing clips that
  /// share a target with it fade out over params.fadeTime (or stop at the next update when it is
  /// 0). When the clip plays already it takes the new loop, speed and root-motion settings and
  /// fades back to full weight from where it is; a one-shot restarts, a looping clip keeps its
  /// time. A speed that is not finite counts as 1, a fade time that is not finite as 0. False,
  /// changing nothing, when no clip of that name applies.
  bool PlayAnimation(const std::string& name, AnimationPlayParams params, Entity entity = kNullEntity);
  /// Fades out every playback of that name that applies to `entity` over `fadeTime` seconds, or
  /// at once when it is 0 or less.
  void StopAnimation(const std::string& name, float fadeTime, Entity entity = kNullEntity);
  /// A playback of that name applies to `entity`, is not fading out, and loops or has not
  /// reached its clip's end.
  bool IsAnimationPlaying(const std::string& name, Entity entity = kNullEntity) const;
  /// Whether `clip` applies to `entity` (always for null).
  bool ClipTargets(const AnimationClip& clip, Entity entity) const;
  /// Advances every playback by `dt` seconds, blends the clips into the Transform and the
  /// default MorphWeights of their targets (filling in from RestPose below full weight), applies
  /// root motion and removes the playbacks that have faded out. A dt that is not finite is
  /// ignored.
  void UpdateAnimations(float dt);

  /// Keeps the fitting locomotion clip of every CharacterAnimation playing, from the entity's
  /// world movement since the previous call (CharacterAnimation.cpp). Nothing when dt is not
  /// above 0 (or not finite).
  void UpdateCharacterAnimations(float dt);

  // Arm IK (ArmIk.cpp), after the frame's clips and world transforms.

  /// Turns the two upper joints of the chain upper -> middle -> end (each the parent of the next)
  /// so that the end reaches `goal` (world) as far as 0.999 of the chain allows, the middle
  /// joint bending toward `pole` (world). Only their local rotations change; world transforms
  /// are not refreshed. Nothing for a bone shorter than 0.1 mm, a pole on the aiming line, a
  /// joint without WorldTransform, or a goal or pole that is not finite.
  void SolveTwoBoneIk(Entity upper, Entity middle, Entity end, const glm::vec3& goal, const glm::vec3& pole);
  /// Stretches the arm toward `target` (world) at 96 % of its length, the elbow below and toward
  /// `side` (a world direction); when `aimChild` is an entity, also turns the hand so that the
  /// child's x axis points at the target with its y axis as near world up as that allows. The
  /// result is blended with the arm's pose by `weight` (0..1) and world transforms refreshed.
  /// Nothing at all for a weight of 0 or less, a missing joint, or a target, side or weight
  /// that is not finite.
  void ReachWithArm(Entity shoulder, Entity elbow, Entity hand, Entity aimChild, const glm::vec3& target,
                    const glm::vec3& side, float weight);

  // Particle emission counts and sprite flipbooks (ParticleEmission.cpp, SpriteAnimation.cpp),
  // once per unpaused frame with the time-scaled frame time.

  /// Adds `count` particles to the entity's pending count, up to its emitter's maximum; a count
  /// of 0 or less adds nothing. Nothing for an entity without ParticleEmitter.
  void EmitParticles(Entity entity, std::int32_t count);
  /// Every ParticleEmitter not on a Template: the one-time burst at its first update, the rate
  /// with the fraction carried to the next frame while it emits, the pending count clamped to
  /// the maximum, and the pending time advanced by `dt` seconds. A dt that is not finite is
  /// ignored.
  void UpdateParticleEmitters(float dt);
  /// Every Sprite: a playing flipbook advances its frame time by `dt` seconds and shows the
  /// frame of its range for that time, looping or stopping on the last frame; the current frame
  /// of every sprite is kept inside its sheet. A dt that is not finite is ignored.
  void UpdateSpriteAnimations(float dt);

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

  /// World rotation of an entity's cached world matrix; identity without WorldTransform.
  glm::quat WorldRotation(Entity e) const;

  std::uint32_t transformStamp_ = 0;
  /// The animation update's sums, kept to reuse their storage.
  AnimationAccumulators animationSums_;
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
