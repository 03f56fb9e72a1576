// What the scene passes draw besides the lists: transparent items back to front (a NaN distance
// counts as farthest instead of breaking the sort), the nearest visible mirror with its
// reflection, and the mirror view's filter.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "render/frame/FrameGather.h"
#include "render/frame/SceneOrder.h"
#include "scene/Scene.h"
#include "tests/render/frame/FakeParts.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

TEST(SceneOrder, TransparentItemsAreFarthestFirstWithBrokenDistancesFarthestAndCulledOnesLeftOut) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Item {
    float distance2;
    bool transparent;
    uint32_t flags;
  };
  const Item items[] = {{4, true, 1},  {nan, true, 1}, {9, true, 1},   {16, false, 1},
                        {25, true, 0}, {1, true, 3},   {inf, true, 1}, {9, true, 1}};
  GatheredFrame frame;
  std::vector<uint32_t> flags;
  for (const Item& item : items) {
    DrawItem d;
    d.cameraDistance2 = item.distance2;
    d.hasTransparent = item.transparent ? 1 : 0;
    frame.items.push_back(d);
    flags.push_back(item.flags);
  }
  // NaN and infinity first in item order, then 9, 9 (item order), 4, 1; the opaque and the culled
  // items are not in the list.
  EXPECT_EQ(TransparentItems(frame, flags), (std::vector<uint32_t>{1, 6, 2, 7, 0, 5}));
}

class Mirrors : public ::testing::Test {
 protected:
  Entity MirrorAt(glm::vec3 position, glm::vec3 scale = glm::vec3(1.0f)) {
    Transform t{position};
    t.scale = scale;
    const Entity e = scene.CreateEntity("mirror", t);
    MeshRenderer r;
    r.parts.push_back({fakes.MakeMesh({1, 1, 0.05f}, 1), fakes.MakeMaterial(7)});
    scene.registry.Emplace<MeshRenderer>(e, std::move(r));
    scene.registry.Emplace<Mirror>(e, Mirror{{0, 0, 1}, {0, 0, 0.05f}});
    return e;
  }
  MirrorChoice Choose() {
    scene.UpdateWorldTransforms();
    const glm::mat4 viewProj = glm::perspective(1.2f, 1.5f, 0.1f, 100.0f) *
                               glm::lookAt(camera, camera + glm::vec3(0, 0, -1), glm::vec3(0, 1, 0));
    return ChooseMirror(scene, FrustumPlanes(viewProj), camera, test::FakeParts::Describe, warned);
  }

  test::FakeParts fakes;
  Scene scene;
  glm::vec3 camera{0, 0, 5};
  std::unordered_set<Entity> warned;
};

TEST_F(Mirrors, TheNearestVisibleMirrorWinsWithItsPlaneFacingTheCamera) {
  EXPECT_FALSE(Choose().Chosen()) << "no mirror";
  MirrorAt({1, 0, -6});
  const Entity near = MirrorAt({-1, 0, -2});
  MirrorAt({0, 0, 20});  // behind the camera: out of view
  const MirrorChoice choice = Choose();
  ASSERT_EQ(choice.entity, near);
  EXPECT_NEAR(choice.plane.z, 1.0f, 1e-6f);
  EXPECT_NEAR(choice.plane.w, 2.0f - 0.05f, 1e-5f) << "through the mirror's point";
  EXPECT_EQ(choice.materials.size(), 1u);
  // The reflection maps the camera to its image behind the mirror plane.
  const glm::vec3 image = glm::vec3(choice.reflection * glm::vec4(camera, 1.0f));
  EXPECT_NEAR(image.z, 2.0f * (-1.95f) - 5.0f, 1e-4f);

  // Seen from behind, the plane turns round to face the camera.
  scene.registry.Get<Transform>(near).rotation = glm::angleAxis(3.14159265f, glm::vec3(0, 1, 0));
  EXPECT_NEAR(Choose().plane.z, 1.0f, 1e-5f);
}

TEST_F(Mirrors, AnEquallyNearMirrorDoesNotReplaceTheFirstAndASquashedOneIsSkipped) {
  MirrorAt({-1, 0, -2});
  MirrorAt({1, 0, -2});  // the same distance
  Entity first = kNullEntity;
  for (Entity e : std::as_const(scene.registry).View<Mirror, WorldTransform, MeshRenderer>()) {
    if (IsNull(first)) first = e;
  }
  EXPECT_EQ(Choose().entity, first) << "the first the scene's view yields";
  scene.registry.Get<Transform>(first).scale = glm::vec3(0.0f);
  test::CaptureStderr log;
  const MirrorChoice choice = Choose();
  ASSERT_TRUE(choice.Chosen());
  EXPECT_NE(choice.entity, first) << "no plane: skipped";
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isfinite(choice.plane[i]));
  Choose();
  const std::string text = log.Text();
  const std::string warning = "\"mirror\" is a mirror without a plane (scaled to nothing): not reflecting";
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << "told once, not every frame";
}

TEST_F(Mirrors, OneJustBehindTheCameraDoesNotTakeTheReflectionFromOneInView) {
  // Its bounding sphere reaches past the camera, its thin box does not.
  MirrorAt({0, 0, 6.0f}, {2, 2, 1});
  const Entity inView = MirrorAt({0, 0, -10});
  EXPECT_EQ(Choose().entity, inView);
  // A mirror with a broken matrix is never chosen.
  scene.registry.Get<Transform>(inView).position.x = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(Choose().Chosen());
}

TEST(SceneOrder, TheMirrorViewLeavesOutTheMirrorAndWhatIsWhollyBehindIt) {
  MirrorChoice mirror;
  mirror.entity = Entity{5};
  mirror.plane = {0, 0, 1, 0};  // the plane z = 0, facing +z
  FrustumPlaneSet everything;
  everything.fill(glm::vec4(0, 0, 0, 1));
  DrawItem item;
  item.boxValid = 1;
  item.boxHalfExtents = glm::vec3(0.5f);
  item.boxCenter = {0, 0, 2};
  EXPECT_TRUE(InMirrorView(item, mirror, everything));
  item.boxCenter = {0, 0, -0.5f};
  EXPECT_TRUE(InMirrorView(item, mirror, everything)) << "touching the plane";
  item.boxCenter = {0, 0, -3};
  EXPECT_FALSE(InMirrorView(item, mirror, everything));
  item.boxValid = 0;
  EXPECT_TRUE(InMirrorView(item, mirror, everything)) << "without a box: always";
  item.entity = mirror.entity;
  EXPECT_FALSE(InMirrorView(item, mirror, everything)) << "never the mirror itself";
}

}  // namespace
}  // namespace qv
