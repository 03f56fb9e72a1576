// Culling and draw lists without a GPU: which items a list takes, how they become runs and
// indirect commands, and how the lists of a frame share their arrays.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include <glm/gtc/matrix_transform.hpp>

#include "render/frame/Culling.h"
#include "render/frame/DrawLists.h"
#include "render/frame/FrameGather.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "tests/render/frame/FakeParts.h"

namespace qv {
namespace {

// Builds small scenes and sends them through the real gather step, so culling and list building
// work on genuine frame data. A test adds its entities and changes their components first, then
// calls Gather, and uses IndexOf to find an entity's item, since nothing here relies on items
// keeping the order of adding.
class DrawListsTest : public ::testing::Test {
 protected:
  Entity Add(glm::vec3 position, std::shared_ptr<Material> material) {
    const Entity e = scene.CreateEntity("item", Transform{position});
    MeshRenderer renderer;
    renderer.parts.push_back({box, std::move(material)});
    scene.registry.Emplace<MeshRenderer>(e, std::move(renderer));
    return e;
  }
  const GatheredFrame& Gather() {
    // World transforms have to be current before the gather reads them, or new entities would not
    // be at their positions.
    scene.UpdateWorldTransforms();
    return gather.Gather(scene, camera, GatherOptions{}, 1);
  }
  // Returns the first match, which is enough because Add gives an entity a single part. A miss
  // records a failure and returns 0, so the test runs on with item 0.
  uint32_t IndexOf(const GatheredFrame& f, Entity e) const {
    for (uint32_t i = 0; i < f.items.size(); ++i) {
      if (f.items[i].entity == e) return i;
    }
    ADD_FAILURE() << "not gathered";
    return 0;
  }

  Scene scene;
  Camera camera;  // at (0, 1.7, 5) looking along -Z
  // Declared ahead of the mesh and materials because their initialisers call it, and members are
  // initialised in declaration order.
  test::FakeParts fakes;
  FrameGather gather{test::FakeParts::Describe};
  // Distinct values for count, first index and base vertex make a swapped command field visible.
  std::shared_ptr<Mesh> box = fakes.MakeMesh(glm::vec3(0.5f), 1, /*indexCount=*/36, /*firstIndex=*/600,
                                             /*baseVertex=*/70);
  std::shared_ptr<Material> red = fakes.MakeMaterial(1);
  std::shared_ptr<Material> blue = fakes.MakeMaterial(2);
};

TEST_F(DrawListsTest, TheCameraListTakesVisibleItemsAsRunsAndDeformingItemsAlone) {
  const Entity a = Add({0, 0, 0}, red);
  const Entity behind = Add({0, 0, 50}, red);  // behind the camera
  const Entity c = Add({1, 0, 0}, red);
  Add({-1, 0, 0}, blue);
  const Entity skinned = Add({0, 0, 80}, blue);  // no box: visible everywhere
  // The skin makes the item deform, so it has no fixed box to cull by and is listed alone instead
  // of joining blue's run.
  scene.registry.Emplace<Skin>(skinned);
  const GatheredFrame& f = Gather();

  const float aspect = 16.0f / 9.0f;
  Culling culling;
  // The result counts the items outside the camera: of five, only the one behind it. No cascades
  // and no sun are given here.
  EXPECT_EQ(culling.Run(f, FrustumPlanes(camera.Projection(aspect) * camera.View()), {}, false), 1u);
  ASSERT_EQ(culling.Flags().size(), f.items.size());
  EXPECT_EQ(culling.Flags()[IndexOf(f, behind)], 0u);
  EXPECT_EQ(culling.Flags()[IndexOf(f, a)], Culling::kCameraBit);
  // All bits are set, so every nonzero view mask selects this item.
  EXPECT_EQ(culling.Flags()[IndexOf(f, skinned)], ~0u);

  DrawLists lists;
  lists.Clear();
  const DrawList camera = lists.Build(f, culling.Flags(), Culling::kCameraBit);
  // Runs in batch order (red was made first), each with its command.
  ASSERT_EQ(camera.endRun - camera.firstRun, 2u);
  ASSERT_EQ(lists.Commands().size(), 2u);
  const DrawRun& redRun = lists.Runs()[0];
  EXPECT_EQ(f.batches[redRun.batch].material, red.get());
  EXPECT_EQ(redRun.instanceCount, 2u);
  const DrawElementsIndirectCommand& command = lists.Commands()[0];
  EXPECT_EQ(command.count, 36u);
  EXPECT_EQ(command.instanceCount, 2u);
  EXPECT_EQ(command.firstIndex, 600u);
  EXPECT_EQ(command.baseVertex, 70u);
  // baseInstance is the run's start in InstanceItems, which ties the command to its own stretch of
  // item indices.
  EXPECT_EQ(command.baseInstance, redRun.firstInstance);
  std::vector<uint32_t> instances(lists.InstanceItems().begin() + redRun.firstInstance,
                                  lists.InstanceItems().begin() + redRun.firstInstance + redRun.instanceCount);
  // Both sides are sorted because the order inside a run is not part of what is checked.
  std::sort(instances.begin(), instances.end());
  std::vector<uint32_t> expected = {IndexOf(f, a), IndexOf(f, c)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(instances, expected);
  ASSERT_EQ(camera.endItem - camera.firstItem, 1u);
  EXPECT_EQ(lists.IndividualItems()[camera.firstItem], IndexOf(f, skinned));

  // A second list of the frame appends to the same arrays; a mask nothing carries is empty.
  const DrawList none = lists.Build(f, culling.Flags(), 0u);
  // Ranges index the shared arrays, so a new list starts where the last one ended and earlier
  // ranges stay valid. With mask 0 even the item with all bits set is left out.
  EXPECT_EQ(none.firstRun, camera.endRun);
  EXPECT_EQ(none.endRun, none.firstRun);
  EXPECT_EQ(none.firstItem, none.endItem);
  const DrawList cascade = lists.Build(f, culling.Flags(), Culling::CascadeBit(0));
  EXPECT_EQ(cascade.firstItem, camera.endItem);
  EXPECT_EQ(cascade.endItem - cascade.firstItem, 1u);  // only the box-less item reaches a cascade yet
  EXPECT_EQ(cascade.endRun, cascade.firstRun);
  // Clearing empties the shared arrays, so ranges returned before this must not be used
  // afterwards.
  lists.Clear();
  EXPECT_TRUE(lists.Runs().empty() && lists.Commands().empty() && lists.InstanceItems().empty());
}

TEST_F(DrawListsTest, CascadeBitsMarkCastersWhateverTheCameraSeesAndCasterListsTakeOnlyCasters) {
  const Entity behind = Add({0, 0, 50}, red);  // outside the camera, inside cascade 1's box
  const Entity quiet = Add({0, 0, 50}, red);
  // Changed before Gather, so that the gathered item reflects it.
  scene.registry.Get<MeshRenderer>(quiet).castShadows = false;
  const Entity skinned = Add({0, 0, 0}, blue);
  scene.registry.Get<MeshRenderer>(skinned).castShadows = false;
  scene.registry.Emplace<Skin>(skinned);
  const GatheredFrame& f = Gather();

  // Cascade 1 an orthographic box around z = 50, the others far away.
  std::array<FrustumPlaneSet, 4> cascades;
  // Moving the world down by 500 centres this box on y = 500, far from the items, which all sit at
  // y = 0.
  const glm::mat4 away =
      glm::ortho(-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f) * glm::translate(glm::mat4(1.0f), glm::vec3(0, -500, 0));
  for (auto& planes : cascades) planes = FrustumPlanes(away);
  // Moving the world by -50 along z brings z = 50 to the origin; the box then spans 48 to 52
  // there, and the unit cubes fit inside.
  cascades[1] = FrustumPlanes(glm::ortho(-2.0f, 2.0f, -2.0f, 2.0f, -2.0f, 2.0f) *
                              glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -50)));
  Culling culling;
  const FrustumPlaneSet cameraPlanes = FrustumPlanes(camera.Projection(1.0f) * camera.View());
  // Two items are outside the camera, and both count although one of them is taken by a cascade.
  EXPECT_EQ(culling.Run(f, cameraPlanes, cascades, /*sunExists=*/true), 2u);
  EXPECT_EQ(culling.Flags()[IndexOf(f, behind)], Culling::CascadeBit(1));
  EXPECT_EQ(culling.Flags()[IndexOf(f, quiet)], 0u) << "casts nothing: no cascade bit";
  // The item without a box keeps every bit even though it casts nothing, so the flags alone do not
  // identify casters; BuildCasters has to check the item as well.
  EXPECT_EQ(culling.Flags()[IndexOf(f, skinned)], ~0u);
  // Without a sun the cascade planes are ignored, although they are still passed.
  culling.Run(f, cameraPlanes, cascades, /*sunExists=*/false);
  EXPECT_EQ(culling.Flags()[IndexOf(f, behind)], 0u);

  // Runs again because the sunless run replaced the flags.
  culling.Run(f, cameraPlanes, cascades, true);
  DrawLists lists;
  lists.Clear();
  const DrawList one = lists.BuildCasters(f, culling.Flags(), Culling::CascadeBit(1));
  ASSERT_EQ(one.endRun - one.firstRun, 1u);
  EXPECT_EQ(lists.Runs()[one.firstRun].instanceCount, 1u);
  EXPECT_EQ(lists.InstanceItems()[lists.Runs()[one.firstRun].firstInstance], IndexOf(f, behind));
  EXPECT_EQ(one.endItem, one.firstItem) << "the box-less item casts nothing";
  // One byte per item, indexed like the frame's items. BuildMasked goes by this mask alone:
  // neither chosen item casts shadows, yet the rigid one forms a run and the skinned one is listed
  // by itself.
  std::vector<uint8_t> mask(f.items.size(), 0);
  mask[IndexOf(f, quiet)] = 1;
  mask[IndexOf(f, skinned)] = 1;
  const DrawList masked = lists.BuildMasked(f, mask);
  EXPECT_EQ(masked.endItem - masked.firstItem, 1u);
  EXPECT_EQ(masked.endRun - masked.firstRun, 1u);
}

}  // namespace
}  // namespace qv
