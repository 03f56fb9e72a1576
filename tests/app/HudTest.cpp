// The HUD layer and the overlay's lines, drawn into a headless UI frame and read back from the
// draw list by colour and position.
#include "app/Hud.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <string>
#include <vector>

#include "script/GameContext.h"
#include "sim/Navigation.h"
#include "tests/support/UiFrame.h"

namespace qv {
namespace {

constexpr ImU32 kWhiteCrosshair = IM_COL32(255, 255, 255, 160);
constexpr ImU32 kYellowCrosshair = IM_COL32(255, 220, 120, 230);
constexpr ImU32 kErrorRed = IM_COL32(255, 90, 90, 255);
constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);
constexpr ImU32 kBarBack = IM_COL32(0, 0, 0, 150);

class HudTest : public ::testing::Test {
 protected:
  HudTest() {
    view.display = {1280.0f, 720.0f};
    ui.Begin();
  }
  ~HudTest() override { ui.End(); }

  test::TestDrawList Draw() {
    test::TestDrawList list;
    DrawHudLayer(*list, hud, view);
    return list;
  }

  test::UiFrame ui;
  HudState hud;
  HudView view;
};

TEST_F(HudTest, CrosshairAndPromptFollowWhatThePlayerSeesAndControls) {
  hud.prompt = "[E] Open";
  struct Case {
    const char* name;
    HudView view;
    ImU32 crosshair;  // 0: none
    bool prompt;
  };
  HudView base = view;
  auto with = [&](auto change) {
    HudView v = base;
    change(v);
    return v;
  };
  const Case cases[] = {
      {"free look", base, kWhiteCrosshair, true},
      {"looking at a crate", with([](HudView& v) { v.lookingAt = true; }), kYellowCrosshair, true},
      {"VR: prompt only", with([](HudView& v) { v.vrRunning = true; }), 0, true},
      {"paused", with([](HudView& v) { v.paused = true; }), 0, false},
      {"camera held", with([](HudView& v) { v.cameraHeld = true; }), 0, false},
      {"script cursor", with([](HudView& v) { v.cursorVisible = true; }), 0, false},
      {"controls off", with([](HudView& v) { v.controlsEnabled = false; }), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view = c.view;
    test::TestDrawList list = Draw();
    ImVec2 min, max;
    EXPECT_EQ(list.Has(kWhiteCrosshair), c.crosshair == kWhiteCrosshair);
    EXPECT_EQ(list.Has(kYellowCrosshair), c.crosshair == kYellowCrosshair);
    if (c.crosshair != 0 && list.Bounds(c.crosshair, min, max)) {
      EXPECT_NEAR((min.x + max.x) / 2.0f, 640.0f, 0.5f);
      EXPECT_NEAR((min.y + max.y) / 2.0f, 360.0f, 0.5f);
      EXPECT_NEAR(max.x - min.x, 5.0f, 1.5f);  // the anti-aliased edge lies half a pixel in
    }
    // The prompt's text sits below the centre, centred.
    ASSERT_EQ(list.Bounds(kWhite, min, max), c.prompt);
    if (c.prompt) {
      EXPECT_GE(min.y, 384.0f);
      EXPECT_NEAR((min.x + max.x) / 2.0f, 640.0f, 2.0f);
    }
  }
}

TEST_F(HudTest, AMessageFadesFromItsLastSecondAndIsDrawnAsText) {
  // 0.4 s left: 40 % opacity from the first frame; 2 s left: opaque.
  hud.message = "Door opens %s%n%d";  // a format directive is text here
  hud.messageTime = 0.4f;
  view.paused = true;  // no crosshair or prompt in the way
  test::TestDrawList faded = Draw();
  ImVec2 min, max;
  ASSERT_TRUE(faded.Bounds(IM_COL32(255, 255, 255, 102), min, max));
  EXPECT_NEAR(min.y, 0.22f * 720.0f, 6.0f);  // glyphs start a little below the line's top
  EXPECT_NEAR((min.x + max.x) / 2.0f, 640.0f, 3.0f);
  // Scaled 1.6: taller than the default font.
  EXPECT_GT(max.y - min.y, ImGui::GetFontSize() * 1.2f);

  hud.messageTime = 2.0f;
  EXPECT_TRUE(Draw().Has(kWhite));
  hud.messageTime = 0.0f;
  EXPECT_FALSE(Draw().Has(kWhite));
}

TEST_F(HudTest, BarsStackUpInNameOrderAndTextsDownTheRight) {
  hud.bars["health"] = {0.5f, {1.0f, 0.0f, 0.0f}};
  hud.bars["ammo"] = {1.0f, {1.0f, 1.0f, 0.0f}};
  hud.values["a"] = "Score 10";
  hud.values["b"] = "Lives 3";
  view.paused = true;
  test::TestDrawList list = Draw();

  ImVec2 healthMin, healthMax, ammoMin, ammoMax;
  ASSERT_TRUE(list.Bounds(IM_COL32(255, 0, 0, 230), healthMin, healthMax));
  ASSERT_TRUE(list.Bounds(IM_COL32(255, 255, 0, 230), ammoMin, ammoMax));
  // Ammo is first by name: the bottom bar, at H - 34; health 26 px above it, half full.
  EXPECT_NEAR(ammoMin.y, 720.0f - 34.0f, 0.5f);
  EXPECT_NEAR(healthMin.y, 720.0f - 60.0f, 0.5f);
  EXPECT_NEAR(ammoMax.x, 24.0f + 260.0f, 1.0f);
  EXPECT_NEAR(healthMax.x, 24.0f + 130.0f, 1.0f);

  ImVec2 textMin, textMax;
  ASSERT_TRUE(list.Bounds(kWhite, textMin, textMax));
  EXPECT_NEAR(textMax.x, 1280.0f - 16.0f, 1.0f);
  EXPECT_GE(textMin.y, 12.0f);
  EXPECT_LT(textMax.y, 12.0f + 2.0f * (ImGui::GetFontSize() + 10.0f));
}

TEST_F(HudTest, NothingIsDrawnBeyondTheScreensEdge) {
  // About 27 bars and 25 texts fit on a 720 px display: 500 or 5000 draw no more than 40 do.
  view.paused = true;
  auto bars = [&](int count) {
    hud.bars.clear();
    for (int i = 0; i < count; ++i) hud.bars["bar" + std::to_string(1000 + i)] = {0.5f, {2.0f, -1.0f, 0.5f}};
    return Draw();
  };
  const int forty = bars(40).VertexCount();
  test::TestDrawList many = bars(500);
  EXPECT_LE(many.VertexCount(), forty);
  EXPECT_TRUE(many.Has(IM_COL32(255, 0, 128, 230)));  // colour components saturate

  hud.bars.clear();
  auto texts = [&](int count) {
    hud.values.clear();
    for (int i = 0; i < count; ++i) hud.values["k" + std::to_string(10000 + i)] = "value";
    return Draw().VertexCount();
  };
  const int fortyTexts = texts(40);
  EXPECT_LE(texts(5000), fortyTexts);
}

TEST_F(HudTest, TitleCardWithShadowAndSubtitle) {
  hud.titleText = "Level 1";
  hud.subtitleText = "The caves";
  hud.titleTime = 0.5f;
  view.paused = true;
  test::TestDrawList list = Draw();
  ImVec2 titleMin, titleMax, shadowMin, shadowMax, subMin, subMax;
  ASSERT_TRUE(list.Bounds(IM_COL32(255, 236, 200, 128), titleMin, titleMax));
  ASSERT_TRUE(list.Bounds(IM_COL32(0, 0, 0, 80), shadowMin, shadowMax));
  ASSERT_TRUE(list.Bounds(IM_COL32(230, 230, 230, 115), subMin, subMax));
  EXPECT_NEAR(shadowMin.x - titleMin.x, 2.0f, 0.01f);
  EXPECT_NEAR(shadowMin.y - titleMin.y, 3.0f, 0.01f);
  EXPECT_GE(titleMin.y, 0.3f * 720.0f);
  EXPECT_GT(subMin.y, titleMax.y);
  EXPECT_NEAR((subMin.x + subMax.x) / 2.0f, 640.0f, 3.0f);
}

TEST_F(HudTest, ScriptErrorsNewestAtTheBottomOnlyInDevelopmentRuns) {
  hud.errors = {"old.lua: first", "new.lua: second"};
  view.paused = true;
  ImVec2 min, max;
  test::TestDrawList development = Draw();
  ASSERT_TRUE(development.Bounds(kErrorRed, min, max));
  EXPECT_NEAR(min.x, 12.0f, 2.0f);
  EXPECT_GE(min.y, 720.0f - 20.0f - 18.0f);  // two lines: the older one 18 px up
  EXPECT_LT(min.y, 720.0f - 20.0f);

  view.packaged = true;
  EXPECT_FALSE(Draw().Has(kErrorRed));
}

TEST_F(HudTest, FadeCoversTheDisplayOnlyAboveItsThreshold) {
  view.paused = true;
  hud.fade = 0.0005f;
  EXPECT_EQ(Draw().VertexCount(), 0);
  hud.fade = 1.0f;
  test::TestDrawList list = Draw();
  ImVec2 min, max;
  ASSERT_TRUE(list.Bounds(IM_COL32(0, 0, 0, 255), min, max));
  EXPECT_EQ(min.x, 0.0f);
  EXPECT_EQ(min.y, 0.0f);
  EXPECT_EQ(max.x, 1280.0f);
  EXPECT_EQ(max.y, 720.0f);
}

TEST_F(HudTest, VrPointerOnThePanel) {
  view.vrRunning = true;
  view.vrPanelPointed = true;
  view.pointer = {300.0f, 200.0f};
  ImVec2 min, max;
  test::TestDrawList list = Draw();
  ASSERT_TRUE(list.Bounds(IM_COL32(40, 120, 255, 230), min, max));
  EXPECT_NEAR((min.x + max.x) / 2.0f, 300.0f, 0.5f);
  EXPECT_NEAR(max.x - min.x, 2.0f * 9.0f + 2.5f, 2.5f);
  view.vrPanelPointed = false;
  EXPECT_FALSE(Draw().Has(IM_COL32(40, 120, 255, 230)));
}

TEST_F(HudTest, BadTextsKeepTheFrameGoing) {
  hud.message = std::string(10000, 'w');
  hud.messageTime = 3.0f;
  hud.prompt = "\xff\xfe broken \xc3";
  hud.values["bad"] = "\xe2\x82";
  hud.titleText = "%s%s%s%n";
  hud.titleTime = 1.0f;
  test::TestDrawList list = Draw();
  EXPECT_GT(list.VertexCount(), 0);
  EXPECT_TRUE(list.Has(kWhite));
}

TEST(HudLines, HelpItemsJoinIntoLinesOfSixtyCharacters) {
  const std::string item25(25, 'a');
  std::vector<std::string> eight(8, item25);
  std::vector<std::string> lines = JoinHelpLines(eight);
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) EXPECT_EQ(line, item25 + "  " + item25);

  // An item longer than a line starts the first line, never after an empty one.
  std::vector<std::string> long_first = {std::string(70, 'b'), "c"};
  lines = JoinHelpLines(long_first);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(70, 'b'));
  EXPECT_EQ(lines[1], "c");
  EXPECT_TRUE(JoinHelpLines({}).empty());

  // Characters, not bytes: thirty two-byte letters and thirty one-byte ones fill one line.
  std::string wide;
  for (int i = 0; i < 30; ++i) wide += "\xc3\xa9";
  std::vector<std::string> mixed = {wide, std::string(30, 'x')};
  EXPECT_EQ(JoinHelpLines(mixed).size(), 1u);
}

TEST(HudLines, PositionInBlenderAxesWithTheMovementState) {
  EXPECT_EQ(PositionLine({1.0f, 2.0f, 3.0f}, false, true), "Pos 1.0 -3.0 2.0  [ground]");
  EXPECT_EQ(PositionLine({1.0f, 2.0f, 3.0f}, false, false), "Pos 1.0 -3.0 2.0  [air]");
  EXPECT_EQ(PositionLine({-0.04f, 0.0f, -12.26f}, true, true), "Pos -0.0 12.3 0.0  [FLY]");
}

TEST_F(HudTest, NavmeshLinesNearTheCameraInFrontOfIt) {
  // Camera at the origin looking down -Z.
  glm::mat4 viewProjection = glm::perspective(glm::radians(70.0f), 1280.0f / 720.0f, 0.05f, 1000.0f) *
                             glm::lookAt(glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -1.0f), glm::vec3(0.0f, 1.0f, 0.0f));
  const std::vector<NavDebugLine> lines = {
      {{-1.0f, -1.0f, -10.0f}, {1.0f, -1.0f, -10.0f}, 1},   // open, in view
      {{-1.0f, -1.0f, -5.0f}, {1.0f, -1.0f, -5.0f}, 2},     // closed door, in view
      {{-1.0f, -1.0f, -61.0f}, {1.0f, -1.0f, -61.0f}, 1},   // beyond 60 m
      {{-1.0f, -1.0f, 10.0f}, {1.0f, -1.0f, 10.0f}, 1},     // behind
      {{-1.0f, -1.0f, -10.0f}, {80.0f, -1.0f, -10.0f}, 1},  // one end far outside the view
  };
  test::TestDrawList list;
  DrawNavmeshLines(*list, lines, viewProjection, glm::vec3(0.0f), view.display,
                   [](std::uint64_t polygon) { return polygon == 2; });
  ImVec2 min, max;
  ASSERT_TRUE(list.Bounds(IM_COL32(40, 220, 255, 140), min, max));
  EXPECT_NEAR(min.y, max.y, 4.0f);  // only the open line at 10 m: one horizontal segment
  EXPECT_GT(min.y, 360.0f);
  ImVec2 redMin, redMax;
  ASSERT_TRUE(list.Bounds(IM_COL32(255, 60, 40, 220), redMin, redMax));
  EXPECT_GT(redMin.y, max.y);            // nearer, so lower on screen
  EXPECT_GT(redMax.y - redMin.y, 1.5f);  // 2 px thick
  EXPECT_GT(max.x - min.x, 50.0f);
  EXPECT_LT(max.x - min.x, 400.0f);  // the 80 m line is not drawn
}

}  // namespace
}  // namespace qv
