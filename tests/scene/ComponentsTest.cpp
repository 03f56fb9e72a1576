/*
 * Checks components as plain values: how a morph weight is resolved, how detail levels are ordered
 * on insertion, and what copying or moving a component shares or duplicates. Resource handles own
 * something but point to null, so sharing is judged by owner and no graphics device is needed. The
 * last test repeats the copy through a registry, from one entity's component to another's, and
 * then changes one side to show that the two are independent.
 */
#include "scene/Components.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "scene/Registry.h"

namespace qv {
namespace {

// Render resources are opaque here: a handle that shares ownership of some object is enough to
// tell sharing from copying.
template <class T>
std::shared_ptr<T> FakeResource() {
  // The aliasing constructor takes over ownership of the int but stores a null pointer. use_count
  // and owner_before therefore work as for a real resource, while the handle must not be
  // dereferenced and tests false.
  return std::shared_ptr<T>(std::make_shared<int>(0), nullptr);
}

template <class T>
bool SameOwner(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  // Compares owners, not addresses: the fake handles all hold null, so == would call two unrelated
  // ones equal.
  return !a.owner_before(b) && !b.owner_before(a);
}

TEST(MorphWeights, WeightPrefersSetOverridesThenDefaultsThenZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  MorphWeights weights;
  weights.defaults = {0.25f, 0.5f};
  // NaN marks an override as not set. Index 2 has such an override but no default, so it falls
  // through both lists to 0.
  weights.overrides = {nan, nan, nan};
  EXPECT_EQ(weights.Weight(0), 0.25f);
  EXPECT_EQ(weights.Weight(1), 0.5f);
  EXPECT_EQ(weights.Weight(2), 0.0f);
  weights.overrides[1] = 0.75f;
  EXPECT_EQ(weights.Weight(1), 0.75f);
  EXPECT_EQ(weights.Weight(7), 0.0f);
}

TEST(MeshRenderer, InsertLodKeepsTheLargestThresholdFirst) {
  MeshRenderer renderer;
  // 0.25 comes twice, so neighbours may be equal and the check below is not strict. The final
  // order is 0.9, 0.5, 0.25, 0.25, 0.1, 0.05.
  const float inserted[] = {0.1f, 0.5f, 0.25f, 0.9f, 0.25f, 0.05f};
  for (float threshold : inserted) {
    renderer.InsertLod(MeshLod{{}, threshold});
    for (std::size_t i = 1; i < renderer.lods.size(); ++i)
      EXPECT_GE(renderer.lods[i - 1].screenThreshold, renderer.lods[i].screenThreshold)
          << "after inserting " << threshold;
  }
  EXPECT_EQ(renderer.lods.front().screenThreshold, 0.9f);
  EXPECT_EQ(renderer.lods.back().screenThreshold, 0.05f);
  EXPECT_EQ(MeshLod{}.screenThreshold, 0.25f);
}

TEST(ComponentCopies, ShareResourcesAndCopyListsDeeply) {
  ParticleEmitter emitter;
  emitter.texture = FakeResource<Texture>();
  emitter.colorCurve = {glm::vec4(1.0f), glm::vec4(0.0f)};
  emitter.pendingCount = 12;
  ParticleEmitter copy = emitter;
  EXPECT_TRUE(SameOwner(copy.texture, emitter.texture));
  // Two owners are the emitter and its copy; the temporary handle gave up its share when it was
  // moved in.
  EXPECT_EQ(emitter.texture.use_count(), 2);
  copy.colorCurve[0] = glm::vec4(0.5f);
  EXPECT_EQ(emitter.colorCurve[0], glm::vec4(1.0f)) << "the curve is the copy's own";
  EXPECT_EQ(copy.pendingCount, 12) << "runtime fields copy too";

  MeshRenderer renderer;
  renderer.parts.push_back({FakeResource<Mesh>(), FakeResource<Material>()});
  renderer.InsertLod(MeshLod{{{FakeResource<Mesh>(), nullptr}}, 0.5f});
  const MeshRenderer rendererCopy = renderer;
  EXPECT_TRUE(SameOwner(rendererCopy.parts[0].mesh, renderer.parts[0].mesh));
  EXPECT_TRUE(SameOwner(rendererCopy.parts[0].material, renderer.parts[0].material));
  EXPECT_TRUE(SameOwner(rendererCopy.lods[0].parts[0].mesh, renderer.lods[0].parts[0].mesh));
  EXPECT_NE(&rendererCopy.parts, &renderer.parts);

  Sprite sprite;
  sprite.image = FakeResource<Texture>();
  EXPECT_TRUE(SameOwner(Sprite(sprite).image, sprite.image));

  // Moving leaves the source's strings and lists empty.
  Replicated replicated{7, "model:crate.glb", {MakeEntity(1, 0)}, false};
  Replicated moved = std::move(replicated);
  EXPECT_TRUE(replicated.source.empty());
  EXPECT_TRUE(replicated.parts.empty());
  EXPECT_EQ(moved.source, "model:crate.glb");
  EXPECT_EQ(moved.networkId, 7u);
}

TEST(ComponentCopies, CopyingBetweenEntitiesOfARegistry) {
  Registry registry;
  const Entity original = registry.Create();
  CharacterAnimation& animation = registry.Emplace<CharacterAnimation>(original);
  animation.walkClip = "walk";
  animation.currentClip = "walk";
  const Entity clone = registry.Create();
  // The source is a reference into the same registry that receives the new component.
  registry.Emplace<CharacterAnimation>(clone, registry.Get<CharacterAnimation>(original));
  registry.Get<CharacterAnimation>(clone).walkClip = "stroll";
  EXPECT_EQ(registry.Get<CharacterAnimation>(original).walkClip, "walk");
  EXPECT_EQ(registry.Get<CharacterAnimation>(clone).currentClip, "walk");

  Transform pose;
  pose.position = {1, 2, 3};
  registry.Emplace<RestPose>(clone, pose);
  EXPECT_EQ(registry.Get<RestPose>(clone).position, glm::vec3(1, 2, 3));
  EXPECT_FALSE(registry.AllOf<Transform>(clone)) << "RestPose is a component of its own";
}

}  // namespace
}  // namespace qv
