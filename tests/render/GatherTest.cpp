// Gather without a GPU: draw items, batches, LOD choice, motion history and the choice between
// the fast path (same parts as last frame) and a rebuild.
#include <gtest/gtest.h>

#include <memory>

#include "app/Camera.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/MorphSelection.h"
#include "scene/Scene.h"
#include "tests/render/RendererTestAccess.h"

namespace qv {
namespace {

using Access = RendererTestAccess;

// Holds one scene, camera and renderer for each test, so a test can play several frames and
// compare each with the one before. Add and Move change the scene, Frame gathers it, and Access
// then reads the renderer's item, batch and matrix lists. Those lists describe the latest frame
// only, while the motion history builds up over frames, which makes the number and order of Frame
// calls part of each test.
class GatherTest : public ::testing::Test {
 protected:
  // Without a mesh argument the entity gets the fixture's box. Sharing that one object matters,
  // because items are batched by equal mesh and material.
  Entity Add(glm::vec3 position, std::shared_ptr<Material> material, std::shared_ptr<Mesh> mesh = nullptr) {
    const Entity e = scene.CreateEntity("item", Transform{position});
    MeshRenderer renderer;
    renderer.parts.push_back({mesh ? mesh : box, std::move(material)});
    scene.registry.Emplace<MeshRenderer>(e, std::move(renderer));
    return e;
  }
  void Move(Entity e, glm::vec3 position) { scene.registry.Get<Transform>(e).position = position; }
  void Frame() {
    // Must come before the gather: Move writes only the local position, and the gather works from
    // the world matrices derived from it.
    scene.UpdateWorldTransforms();
    Access::GatherFrame(renderer, scene, camera);
  }

  Scene scene;
  Camera camera;  // at (0, 1.7, 5) looking along -Z
  Renderer renderer;
  std::shared_ptr<Mesh> box = Mesh::MakeBox(glm::vec3(0.5f), 1.0f);
  // red and blue are both default materials with equal contents. They are told apart by object,
  // not by value, and that alone must split a batch.
  std::shared_ptr<Material> red = std::make_shared<Material>();
  std::shared_ptr<Material> blue = std::make_shared<Material>();
};

// Four of the six items use box and red, but only a and c may share the batch. The skinned and the
// morphed one go to the deforming list, and the glass one is in neither.
TEST_F(GatherTest, EqualMeshAndMaterialShareOneBatchAndDeformingItemsAreDrawnAlone) {
  const Entity a = Add({0, 0, 0}, red);
  Add({2, 0, 0}, blue);
  const Entity c = Add({4, 0, 0}, red);
  const Entity skinned = Add({6, 0, 0}, red);
  scene.registry.Emplace<Skin>(skinned);
  const Entity morphed = Add({8, 0, 0}, red);
  scene.registry.Emplace<MorphWeights>(morphed);
  auto glass = std::make_shared<Material>();
  glass->transmission = 0.5f;
  const Entity transparent = Add({10, 0, 0}, glass);
  Frame();

  const auto& items = Access::Items(renderer);
  ASSERT_EQ(items.size(), 6u);
  ASSERT_EQ(Access::Batches(renderer).size(), 2u);  // (box, red) and (box, blue); glass is left out
  uint32_t redItems = 0;
  for (const DrawBatch& batch : Access::Batches(renderer)) {
    if (batch.material != red.get()) continue;
    redItems = batch.count;
    std::vector<Entity> entities;
    // A batch is a range in the sorted list, whose entries are indices into the items. Going
    // straight from batch.first to items would pick the wrong entities.
    for (uint32_t k = batch.first; k < batch.first + batch.count; ++k) {
      entities.push_back(items[Access::BatchSortedItems(renderer)[k]].entity);
    }
    EXPECT_EQ(entities.size(), 2u);
    EXPECT_NE(std::find(entities.begin(), entities.end(), a), entities.end());
    EXPECT_NE(std::find(entities.begin(), entities.end(), c), entities.end());
  }
  // Also fails if no batch with the red material was found, in which case the checks inside the
  // loop never ran.
  EXPECT_EQ(redItems, 2u);
  ASSERT_EQ(Access::Deforming(renderer).size(), 2u);
  for (const DrawItem& item : items) {
    if (item.entity == skinned) {
      EXPECT_FALSE(item.boxValid);  // never culled
    }
    if (item.entity == morphed) {
      EXPECT_TRUE(item.boxValid);  // a morph keeps its box
    }
    EXPECT_EQ(item.hasTransparent, item.entity == transparent ? 1 : 0);
  }
}

TEST_F(GatherTest, MovingKeepsTheFastPathWhileVisibilityAndMaterialChangesRebuild) {
  const Entity a = Add({0, 0, 0}, red);
  const Entity b = Add({2, 0, 0}, red);
  Frame();
  EXPECT_FALSE(Access::Unchanged(renderer));  // the first frame always rebuilds
  Frame();
  EXPECT_TRUE(Access::Unchanged(renderer));

  Move(b, {3, 0, 0});
  Frame();
  EXPECT_TRUE(Access::Unchanged(renderer));
  // A half-open range of item indices whose matrices changed. It may take in items that did not
  // move, so the loop searches it for b.
  const auto [first, end] = Access::ChangedRange(renderer);
  ASSERT_LT(first, end);
  bool found = false;
  for (uint32_t i = first; i < end; ++i) {
    if (Access::Items(renderer)[i].entity != b) continue;
    found = true;
    // Column 3 of a model matrix is its translation. The current matrix has the new place and the
    // previous one last frame's, which is the pair motion vectors need.
    EXPECT_EQ(glm::vec3(Access::Models(renderer)[i][3]), glm::vec3(3, 0, 0));
    EXPECT_EQ(glm::vec3(Access::PreviousModels(renderer)[i][3]), glm::vec3(2, 0, 0));
  }
  EXPECT_TRUE(found);

  scene.registry.Get<MeshRenderer>(a).visible = false;
  Frame();
  EXPECT_FALSE(Access::Unchanged(renderer));
  EXPECT_EQ(Access::Items(renderer).size(), 1u);

  scene.registry.Get<MeshRenderer>(a).visible = true;
  Frame();
  // The frame before this one rebuilds because a is back. This second one returns to the fast
  // path, so the rebuild checked next can only come from the new material.
  Frame();
  ASSERT_TRUE(Access::Unchanged(renderer));
  scene.registry.Get<MeshRenderer>(b).parts[0].material = blue;
  Frame();
  EXPECT_FALSE(Access::Unchanged(renderer));
  EXPECT_EQ(Access::Batches(renderer).size(), 2u);

  // An entity with a Template component is not drawn, so only a remains and the list of parts
  // differs from last frame's.
  scene.registry.Emplace<Template>(b);
  Frame();
  EXPECT_FALSE(Access::Unchanged(renderer));
  EXPECT_EQ(Access::Items(renderer).size(), 1u);
}

// No parts last frame and no parts now count as the same parts; an empty list must not be mistaken
// for a missing one.
TEST_F(GatherTest, AnEmptySceneTakesTheFastPathOnItsSecondFrame) {
  Frame();
  EXPECT_TRUE(Access::Items(renderer).empty());
  Frame();
  EXPECT_TRUE(Access::Unchanged(renderer));
}

TEST_F(GatherTest, MotionHistoryCountsRestAndGivesAStaticIdAfterThirtyFrames) {
  const Entity e = Add({0, 0, 0}, red);
  Frame();
  // First frame: no previous matrix, so previous = current.
  EXPECT_EQ(Access::PreviousModels(renderer)[0], Access::Models(renderer)[0]);
  for (int i = 0; i < 3; ++i) {
    Move(e, {0.0f, 0.0f, static_cast<float>(i + 1)});
    Frame();
    EXPECT_EQ(Access::History(renderer, e).stableFrames, 0);
  }
  // Stopped: the first still frame still uploads (stable 1), the second does not.
  Frame();
  EXPECT_EQ(Access::History(renderer, e).stableFrames, 1);
  // The model matrix is at rest, but the previous one still has to move from z = 2 to z = 3.
  // Skipping this upload would leave the object with motion it no longer has.
  EXPECT_LT(Access::ChangedRange(renderer).first, Access::ChangedRange(renderer).second);
  Frame();
  EXPECT_EQ(Access::ChangedRange(renderer).first, Access::ChangedRange(renderer).second);
  for (int i = 0; i < 27; ++i) Frame();
  // Two still frames above plus these 27 make 29, one short of the id.
  EXPECT_EQ(Access::History(renderer, e).stableFrames, 29);
  EXPECT_EQ(Access::History(renderer, e).staticId, 0);
  Frame();
  const int32_t id = Access::History(renderer, e).staticId;
  EXPECT_GT(id, 0);
  Move(e, {0, 0, 9});
  // The first of the 31 frames sees the move and sets the count back to 0; the other 30 are still
  // and earn the new id.
  for (int i = 0; i < 31; ++i) Frame();
  EXPECT_GT(Access::History(renderer, e).staticId, id);  // a new period of rest, a new id
}

TEST_F(GatherTest, ACoarserLevelIsChosenOnlyWhenItsThresholdExceedsTheScreenSize) {
  camera.position = {0, 0, 0};
  camera.fov = 90.0f;
  const auto small = Mesh::MakeBox(glm::vec3(0.1f), 1.0f);
  const Entity e = Add({0, 0, -10}, red);
  // The unit box at 10 m under 90 degrees covers about 0.087 of the view height.
  scene.registry.Get<MeshRenderer>(e).InsertLod({{{small, red}}, 0.2f});
  // At 10 m the view is 20 m high and the box's diagonal is 1.732 m, so its size is 0.087. That is
  // below 0.2 but not below 0.05, so level 1 is chosen and this one is not.
  scene.registry.Get<MeshRenderer>(e).InsertLod({{{small, blue}}, 0.05f});
  Frame();
  EXPECT_EQ(Access::Items(renderer)[0].lodIndex, 1);
  EXPECT_EQ(Access::Stats(renderer).lod_reduced, 1u);

  Move(e, {0, 0, -1});  // now covers most of the view: the full mesh
  Frame();
  EXPECT_EQ(Access::Items(renderer)[0].lodIndex, 0);
  EXPECT_FALSE(Access::Unchanged(renderer));  // another level of detail is another signature

  // The size is now 1.732 / 200 = 0.0087, below both thresholds, so the coarsest level wins.
  Move(e, {0, 0, -100});
  Frame();
  EXPECT_EQ(Access::Items(renderer)[0].lodIndex, 2);

  // With levels switched off even this distant box uses the full mesh.
  renderer.settings.lods = false;
  Frame();
  EXPECT_EQ(Access::Items(renderer)[0].lodIndex, 0);
}

TEST(MorphSelection, TheEightLargestWeightsAboveTheMinimumAreKept) {
  MorphWeights weights;
  weights.defaults = {0.1f, -0.9f, 0.2f, 0.3f, 0.0001f, 0.00009f, 0.5f, 0.6f, -0.7f, 0.05f, 0.8f, 0.4f};
  // NaN marks a target without an override, so its default applies; 0 could not serve, being a
  // valid weight.
  weights.overrides.assign(12, std::nanf(""));
  weights.overrides[0] = 0.95f;  // an override wins over its default
  const MorphSelection s = SelectMorphWeights(weights, 12);
  ASSERT_EQ(s.count, 8);
  std::vector<int> targets(s.target.begin(), s.target.end());
  std::sort(targets.begin(), targets.end());
  // Size counts without its sign, so -0.9 and -0.7 are kept. Target 2 (0.2) just loses to target 3
  // (0.3); with its default of 0.1, target 0 would have lost to target 2.
  EXPECT_EQ(targets, (std::vector<int>{0, 1, 3, 6, 7, 8, 10, 11}));

  // Fewer mesh targets than weights: only those are looked at; 0.0001 takes part, 0.00009 not.
  const MorphSelection few = SelectMorphWeights(weights, 6);
  // Only the first count entries are filled in, so the rest of the array must not be read.
  std::vector<int> kept(few.target.begin(), few.target.begin() + few.count);
  EXPECT_EQ(kept, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace qv
