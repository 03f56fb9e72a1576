// Gather without a GPU: draw items, batches and their order, LOD choice, motion history and the
// choice between the fast path (same parts as last frame) and a rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "render/frame/FrameGather.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "tests/render/frame/FakeParts.h"

namespace qv {
namespace {

class FrameGatherTest : public ::testing::Test {
 protected:
  Entity Add(glm::vec3 position, std::shared_ptr<Material> material, std::shared_ptr<Mesh> mesh = nullptr) {
    const Entity e = scene.CreateEntity("item", Transform{position});
    MeshRenderer renderer;
    renderer.parts.push_back({mesh ? mesh : box, std::move(material)});
    scene.registry.Emplace<MeshRenderer>(e, std::move(renderer));
    return e;
  }
  void Move(Entity e, glm::vec3 position) { scene.registry.Get<Transform>(e).position = position; }
  void Frame() {
    scene.UpdateWorldTransforms();
    gather.Gather(scene, camera, options, ++frameCounter);
  }

  Scene scene;
  Camera camera;  // at (0, 1.7, 5) looking along -Z
  test::FakeParts fakes;
  FrameGather gather{test::FakeParts::Describe};
  GatherOptions options;
  uint64_t frameCounter = 0;
  std::shared_ptr<Mesh> box = fakes.MakeMesh(glm::vec3(0.5f), 1);
  std::shared_ptr<Material> red = fakes.MakeMaterial(1);
  std::shared_ptr<Material> blue = fakes.MakeMaterial(2);
};

TEST_F(FrameGatherTest, EqualMeshAndMaterialShareOneBatchAndDeformingItemsAreDrawnAlone) {
  const Entity a = Add({0, 0, 0}, red);
  Add({2, 0, 0}, blue);
  const Entity c = Add({4, 0, 0}, red);
  const Entity skinned = Add({6, 0, 0}, red);
  scene.registry.Emplace<Skin>(skinned);
  const Entity morphed = Add({8, 0, 0}, red);
  scene.registry.Emplace<MorphWeights>(morphed);
  auto glass = fakes.MakeMaterial(3, /*transparent=*/true);
  const Entity transparent = Add({10, 0, 0}, glass);
  Frame();

  const auto& items = gather.Frame().items;
  ASSERT_EQ(items.size(), 6u);
  ASSERT_EQ(gather.Frame().batches.size(), 2u);  // (box, red) and (box, blue); glass is left out
  uint32_t redItems = 0;
  for (const DrawBatch& batch : gather.Frame().batches) {
    if (batch.material != red.get()) continue;
    redItems = batch.count;
    std::vector<Entity> entities;
    for (uint32_t k = batch.first; k < batch.first + batch.count; ++k) {
      entities.push_back(items[gather.Frame().batchSortedItems[k]].entity);
    }
    EXPECT_EQ(entities.size(), 2u);
    EXPECT_NE(std::find(entities.begin(), entities.end(), a), entities.end());
    EXPECT_NE(std::find(entities.begin(), entities.end(), c), entities.end());
  }
  EXPECT_EQ(redItems, 2u);
  ASSERT_EQ(gather.Frame().deformingItems.size(), 2u);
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

TEST_F(FrameGatherTest, BatchesAreOrderedByMaterialThenMeshIdNotByAddress) {
  // Ids against the order of addresses: the resource at the higher address has the lower id.
  auto earlier = fakes.MakeMaterial(0);
  auto later = fakes.MakeMaterial(0);
  if (earlier.get() < later.get()) std::swap(earlier, later);
  fakes.SetId(earlier, 10);
  fakes.SetId(later, 11);
  auto sphere = fakes.MakeMesh(glm::vec3(0.5f), 0);
  auto cube = fakes.MakeMesh(glm::vec3(0.5f), 0);
  if (sphere.get() < cube.get()) std::swap(sphere, cube);
  fakes.SetId(sphere, 20);
  fakes.SetId(cube, 21);
  Add({0, 0, 0}, later, cube);
  Add({1, 0, 0}, later, sphere);
  Add({2, 0, 0}, earlier, cube);
  Add({3, 0, 0}, nullptr, cube);  // the default material: id 0, first
  Add({4, 0, 0}, earlier, sphere);
  Frame();

  const GatheredFrame& f = gather.Frame();
  std::vector<std::pair<const Material*, const Mesh*>> order;
  for (uint32_t b : f.batchOrder) order.emplace_back(f.batches[b].material, f.batches[b].mesh);
  const std::vector<std::pair<const Material*, const Mesh*>> expected = {{nullptr, cube.get()},
                                                                         {earlier.get(), sphere.get()},
                                                                         {earlier.get(), cube.get()},
                                                                         {later.get(), sphere.get()},
                                                                         {later.get(), cube.get()}};
  EXPECT_EQ(order, expected);
}

TEST_F(FrameGatherTest, MovingKeepsTheFastPathWhileVisibilityAndMaterialChangesRebuild) {
  const Entity a = Add({0, 0, 0}, red);
  const Entity b = Add({2, 0, 0}, red);
  Frame();
  EXPECT_FALSE(gather.Frame().unchanged);  // the first frame always rebuilds
  Frame();
  EXPECT_TRUE(gather.Frame().unchanged);

  Move(b, {3, 0, 0});
  Frame();
  EXPECT_TRUE(gather.Frame().unchanged);
  const uint32_t first = gather.Frame().changedFirst, end = gather.Frame().changedEnd;
  ASSERT_LT(first, end);
  bool found = false;
  for (uint32_t i = first; i < end; ++i) {
    if (gather.Frame().items[i].entity != b) continue;
    found = true;
    EXPECT_EQ(glm::vec3(gather.Frame().modelMatrices[i][3]), glm::vec3(3, 0, 0));
    EXPECT_EQ(glm::vec3(gather.Frame().prevModelMatrices[i][3]), glm::vec3(2, 0, 0));
  }
  EXPECT_TRUE(found);

  scene.registry.Get<MeshRenderer>(a).visible = false;
  Frame();
  EXPECT_FALSE(gather.Frame().unchanged);
  EXPECT_EQ(gather.Frame().items.size(), 1u);

  scene.registry.Get<MeshRenderer>(a).visible = true;
  Frame();
  Frame();
  ASSERT_TRUE(gather.Frame().unchanged);
  scene.registry.Get<MeshRenderer>(b).parts[0].material = blue;
  Frame();
  EXPECT_FALSE(gather.Frame().unchanged);
  EXPECT_EQ(gather.Frame().batches.size(), 2u);

  scene.registry.Emplace<Template>(b);
  Frame();
  EXPECT_FALSE(gather.Frame().unchanged);
  EXPECT_EQ(gather.Frame().items.size(), 1u);
}

TEST_F(FrameGatherTest, AnEmptySceneTakesTheFastPathOnItsSecondFrame) {
  Frame();
  EXPECT_TRUE(gather.Frame().items.empty());
  Frame();
  EXPECT_TRUE(gather.Frame().unchanged);
}

TEST_F(FrameGatherTest, MotionHistoryCountsRestAndGivesAStaticIdAfterThirtyFrames) {
  const Entity e = Add({0, 0, 0}, red);
  Frame();
  // First frame: no previous matrix, so previous = current.
  EXPECT_EQ(gather.Frame().prevModelMatrices[0], gather.Frame().modelMatrices[0]);
  for (int i = 0; i < 3; ++i) {
    Move(e, {0.0f, 0.0f, static_cast<float>(i + 1)});
    Frame();
    EXPECT_EQ(gather.History(e).stableFrames, 0);
  }
  // Stopped: the first still frame still uploads (stable 1), the second does not.
  Frame();
  EXPECT_EQ(gather.History(e).stableFrames, 1);
  EXPECT_LT(gather.Frame().changedFirst, gather.Frame().changedEnd);
  Frame();
  EXPECT_EQ(gather.Frame().changedFirst, gather.Frame().changedEnd);
  for (int i = 0; i < 27; ++i) Frame();
  EXPECT_EQ(gather.History(e).stableFrames, 29);
  EXPECT_EQ(gather.History(e).staticId, 0);
  Frame();
  const int32_t id = gather.History(e).staticId;
  EXPECT_GT(id, 0);
  Move(e, {0, 0, 9});
  for (int i = 0; i < 31; ++i) Frame();
  EXPECT_GT(gather.History(e).staticId, id);  // a new period of rest, a new id
}

TEST_F(FrameGatherTest, ACoarserLevelIsChosenOnlyWhenItsThresholdExceedsTheScreenSize) {
  camera.position = {0, 0, 0};
  camera.fov = 90.0f;
  const auto small = fakes.MakeMesh(glm::vec3(0.1f), 2);
  const Entity e = Add({0, 0, -10}, red);
  // The unit box at 10 m under 90 degrees covers about 0.087 of the view height.
  scene.registry.Get<MeshRenderer>(e).InsertLod({{{small, red}}, 0.2f});
  scene.registry.Get<MeshRenderer>(e).InsertLod({{{small, blue}}, 0.05f});
  Frame();
  EXPECT_EQ(gather.Frame().items[0].lodIndex, 1);
  EXPECT_EQ(gather.Frame().lodReduced, 1u);

  Move(e, {0, 0, -1});  // now covers most of the view: the full mesh
  Frame();
  EXPECT_EQ(gather.Frame().items[0].lodIndex, 0);
  EXPECT_FALSE(gather.Frame().unchanged);  // another level of detail is another signature

  Move(e, {0, 0, -100});
  Frame();
  EXPECT_EQ(gather.Frame().items[0].lodIndex, 2);

  options.lods = false;
  Frame();
  EXPECT_EQ(gather.Frame().items[0].lodIndex, 0);
}

// A level without meshes after one with them: nothing of the old level's batches is kept.
TEST_F(FrameGatherTest, AnEmptyLevelAfterAResetKeepsNoBatchOfTheLastOne) {
  Add({0, 0, 0}, red);
  Frame();
  ASSERT_EQ(gather.Frame().batches.size(), 1u);
  gather.ResetLevel();
  Scene empty;
  gather.Gather(empty, camera, options, ++frameCounter);
  EXPECT_TRUE(gather.Frame().items.empty());
  EXPECT_TRUE(gather.Frame().batches.empty());
  EXPECT_TRUE(gather.Frame().batchOrder.empty());
  EXPECT_TRUE(gather.Frame().modelMatrices.empty());
}

// A NaN or infinite world matrix would put NaN into every pixel the object covers: such an
// entity is not drawn, and is named for the renderer's warning while it stays broken.
TEST_F(FrameGatherTest, ANonFiniteMatrixIsNotDrawnAndIsReportedUntilMended) {
  Add({0, 0, 0}, red);
  const Entity nan = Add({2, 0, 0}, red);
  const Entity huge = Add({4, 0, 0}, red);
  const Entity hidden = Add({6, 0, 0}, red);
  scene.registry.Get<Transform>(nan).scale = glm::vec3(NAN);
  scene.registry.Get<Transform>(huge).scale = glm::vec3(INFINITY, 1.0f, 1.0f);
  scene.registry.Get<Transform>(hidden).scale = glm::vec3(NAN);
  scene.registry.Get<MeshRenderer>(hidden).visible = false;  // not drawn anyway: not reported
  Frame();
  ASSERT_EQ(gather.Frame().items.size(), 1u);
  EXPECT_EQ(gather.Frame().batches.size(), 1u);
  std::vector<Entity> reported = gather.Frame().nonFinite;
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<Entity>{nan, huge}));

  scene.registry.Get<Transform>(nan).scale = glm::vec3(1.0f);
  Frame();
  EXPECT_EQ(gather.Frame().items.size(), 2u);
  EXPECT_EQ(gather.Frame().nonFinite, (std::vector<Entity>{huge}));
}

TEST_F(FrameGatherTest, ClusteredOpaquePartsBecomeVirtualGeometryWhileItIsOnAndFits) {
  auto dense = fakes.MakeMesh(glm::vec3(1.0f), 7);
  fakes.SetClusterCount(dense, 10);
  auto huge = fakes.MakeMesh(glm::vec3(1.0f), 8);
  fakes.SetClusterCount(huge, static_cast<uint32_t>(FrameGather::kMaxVgCommandSlots / 6));
  auto glass = fakes.MakeMaterial(3, /*transparent=*/true);
  const Entity a = Add({0, 0, 0}, red, dense);
  Add({2, 0, 0}, glass, dense);  // transparent parts are never virtual geometry
  Add({4, 0, 0}, red, box);
  Frame();
  const GatheredFrame& f = gather.Frame();
  ASSERT_EQ(f.vgInstances.size(), 1u);
  EXPECT_EQ(f.vgInstances[0].mesh, dense);
  EXPECT_EQ(f.vgInstances[0].material, red.get());
  EXPECT_EQ(f.items[f.vgInstances[0].item].entity, a);
  ASSERT_EQ(f.batches.size(), 1u);
  EXPECT_EQ(f.batches[0].mesh, box.get());
  EXPECT_FALSE(f.vgOverflow);

  // Switched off, the next frame rebuilds by itself, with nothing else changed: a batch again.
  options.virtualGeometry = false;
  Frame();
  EXPECT_FALSE(f.unchanged);
  EXPECT_TRUE(f.vgInstances.empty());
  EXPECT_EQ(f.batches.size(), 2u);
  Frame();
  EXPECT_TRUE(f.unchanged);

  // Instances past the command-slot budget draw whole, as batches.
  options.virtualGeometry = true;
  Add({6, 0, 0}, blue, huge);
  Frame();
  EXPECT_EQ(f.vgInstances.size(), 1u);
  EXPECT_TRUE(f.vgOverflow);
  EXPECT_EQ(f.batches.size(), 2u);  // (box, red) and (huge, blue)
}

}  // namespace
}  // namespace qv
