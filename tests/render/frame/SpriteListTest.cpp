// Sprites on the CPU side: which are drawn, in what order, with which previous matrix, and the
// flipbook cell each shows.
#include <gtest/gtest.h>

#include <limits>

#include "render/frame/SpriteList.h"
#include "scene/Camera.h"
#include "scene/Scene.h"

namespace qv {
namespace {

TEST(SpriteFrame, TheCurrentFrameIsClampedIntoTheSheetAndFlipsStayInsideTheirCell) {
  struct Case {
    const char* what;
    // Columns, then rows. Cells are numbered along a row first, so frame 5 of a 4 x 2 grid is
    // column 1, row 1.
    glm::ivec2 grid;
    int frame;
    bool flipX, flipY, pixelated;
    // Scale in xy and offset in zw. A flip negates the scale and starts from the cell's far edge:
    // frame 1 flipped in x has scale -0.25 and offset 0.5, so u runs from 0.5 back to 0.25.
    glm::vec4 transform;
    // Lowest uv in xy, highest in zw. The order stays the same under a flip, since the cell covers
    // the same area.
    glm::vec4 clamp;
  };
  // The inset keeps linear filtering at a cell's edge from blending in the neighbouring cell. The
  // pixelated case expects the bare cell edges instead.
  const float i = 0.5f / 64.0f;  // half a texel of a 64-pixel sheet
  const Case cases[] = {
      {"4 x 2 at frame 9 shows frame 7",
       {4, 2},
       9,
       false,
       false,
       false,
       {0.25f, 0.5f, 0.75f, 0.5f},
       {0.75f + i, 0.5f + i, 1.0f - i, 1.0f - i}},
      {"first cell", {4, 2}, 0, false, false, false, {0.25f, 0.5f, 0.0f, 0.0f}, {i, i, 0.25f - i, 0.5f - i}},
      {"negative frame", {4, 2}, -3, false, false, false, {0.25f, 0.5f, 0.0f, 0.0f}, {i, i, 0.25f - i, 0.5f - i}},
      {"flip x mirrors inside the cell",
       {4, 2},
       1,
       true,
       false,
       false,
       {-0.25f, 0.5f, 0.5f, 0.0f},
       {0.25f + i, i, 0.5f - i, 0.5f - i}},
      {"flip y", {4, 2}, 5, false, true, false, {0.25f, -0.5f, 0.25f, 1.0f}, {0.25f + i, 0.5f + i, 0.5f - i, 1.0f - i}},
      {"a grid of 0 at frame 99 is the whole image",
       {0, 0},
       99,
       false,
       false,
       false,
       {1.0f, 1.0f, 0.0f, 0.0f},
       {i, i, 1.0f - i, 1.0f - i}},
      {"pixelated: no inset", {2, 1}, 1, false, false, true, {0.5f, 1.0f, 0.5f, 0.0f}, {0.5f, 0.0f, 1.0f, 1.0f}},
  };
  for (const Case& c : cases) {
    const FlipbookFrame cell = SpriteFrame(c.grid, c.frame, c.flipX, c.flipY, {64, 64}, c.pixelated);
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(cell.uvTransform[k], c.transform[k], 1e-6f) << c.what << " transform " << k;
      EXPECT_NEAR(cell.uvClamp[k], c.clamp[k], 1e-6f) << c.what << " clamp " << k;
    }
  }
}

// One scene, camera and list live through a whole test, so successive Build calls act as
// successive frames and the list's history carries over between them.
class SpriteListTest : public ::testing::Test {
 protected:
  Entity Add(const char* name, glm::vec3 position, Sprite sprite = {}) {
    const Entity e = scene.CreateEntity(name, Transform{position});
    scene.registry.Emplace<Sprite>(e, sprite);
    return e;
  }
  const std::vector<SpriteDraw>& Build() {
    // Tests move entities through their local Transform, so world transforms must be refreshed
    // before the list reads them.
    scene.UpdateWorldTransforms();
    camera.position = glm::vec3(0.0f);
    const glm::mat4 viewProj = camera.Projection(1.0f) * camera.View();
    list.Build(scene, FrustumPlanes(viewProj), camera.position, camera.Forward(), ++counter);
    return list.Sprites();
  }
  Scene scene;
  Camera camera;  // looking along -Z
  SpriteList list;
  // Incremented before use, so the first Build is frame 1 and this holds the number of the last
  // frame built.
  uint64_t counter = 0;
};

TEST_F(SpriteListTest, LayerThenOrderThenFarthestFirst) {
  Sprite top;
  top.layer = 1;
  Sprite ground;
  ground.layer = 0;
  // Copied from ground to share layer 0, leaving only the order to place it: it draws after both
  // ground sprites although it is the farthest of all at 40 m.
  Sprite later = ground;
  later.order = 2;
  const Entity farTop = Add("far top", {0, 0, -30}, top);
  const Entity nearGround = Add("near ground", {0, 0, -2}, ground);
  const Entity farGround = Add("far ground", {0, 0, -20}, ground);
  const Entity ordered = Add("ordered", {0, 0, -40}, later);
  const std::vector<SpriteDraw>& drawn = Build();
  ASSERT_EQ(drawn.size(), 4u);
  EXPECT_EQ(drawn[0].entity, farGround);
  EXPECT_EQ(drawn[1].entity, nearGround) << "layer 0 draws before layer 1 even when nearer";
  EXPECT_EQ(drawn[2].entity, ordered);
  EXPECT_EQ(drawn[3].entity, farTop);
  EXPECT_NEAR(drawn[0].depth, 20.0f, 1e-4f);
}

TEST_F(SpriteListTest, HiddenTransparentTemplateNonFiniteAndOutOfViewSpritesAreNotDrawn) {
  Sprite clear;
  clear.color.a = 0.0f;
  Sprite hidden;
  hidden.visible = false;
  Sprite nan;
  // Comparisons with NaN are false, so a plain test for alpha <= 0 would let this sprite through.
  nan.color.a = std::numeric_limits<float>::quiet_NaN();
  Add("clear", {0, 0, -5}, clear);
  Add("hidden", {0, 0, -5}, hidden);
  Add("nan", {0, 0, -5}, nan);
  Add("behind", {0, 0, 5});
  Sprite degenerate;  // right and up along one axis: no facing direction, a NaN matrix
  degenerate.upAxis = degenerate.rightAxis;
  Add("degenerate", {0, 0, -5}, degenerate);
  const Entity templ = Add("template", {0, 0, -5});
  scene.registry.Emplace<Template>(templ);
  // Same place and default sprite as the template entity, so only the Template component can
  // explain why that one is left out.
  const Entity shown = Add("shown", {0, 0, -5});
  const std::vector<SpriteDraw>& drawn = Build();
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn[0].entity, shown);
}

TEST_F(SpriteListTest, ThePreviousMatrixIsLastFramesAndHistoryIsSweptEvery120Frames) {
  Sprite s;
  s.size = {2.0f, 3.0f};
  const Entity a = Add("a", {0, 0, -5}, s);
  const Entity b = Add("b", {1, 0, -5}, s);
  // Records a at x = 0, which the next Build must report as its previous matrix.
  Build();
  scene.registry.Get<Transform>(a).position.x = 0.5f;
  const std::vector<SpriteDraw>& drawn = Build();
  // Both sprites tie on layer, order and depth, so a is looked up by entity, not by index.
  for (const SpriteDraw& d : drawn) {
    if (d.entity != a) continue;
    EXPECT_FLOAT_EQ(d.model[3][0], 0.5f);
    EXPECT_FLOAT_EQ(d.previousModel[3][0], 0.0f);
    EXPECT_FLOAT_EQ(d.model[0][0], 2.0f) << "the right axis times the width";
    EXPECT_FLOAT_EQ(d.model[1][1], 3.0f);
  }
  // From here b is no longer drawn, but its history entry remains. The loop stops one frame short
  // of a multiple of kSweepFrames, so the Build after it is the one that sweeps.
  scene.registry.Get<Sprite>(b).visible = false;
  while (counter % SpriteList::kSweepFrames != SpriteList::kSweepFrames - 1) Build();
  EXPECT_EQ(list.HistorySize(), 2u) << "kept until the sweep";
  Build();
  EXPECT_EQ(list.HistorySize(), 1u);
}

}  // namespace
}  // namespace qv
