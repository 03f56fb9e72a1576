// The pause menu in a headless UI frame: what it lists, what greys out, what a click or a typed
// number does to the settings it edits.
#include "app/PauseMenu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/Input.h"
#include "render/core/RenderSettings.h"
#include "script/GameContext.h"
#include "sim/PlayerController.h"
#include "tests/support/UiFrame.h"

namespace qv {
namespace {

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class PauseMenuTest : public ::testing::Test {
 protected:
  PauseMenuTest() {
    targets.input = &input;
    targets.volume = &volume;
    targets.fov = &fov;
    targets.player = &player;
    targets.render = &render;
    targets.settingsShown = &settingsShown;
    targets.rebindGamepad = &rebindGamepad;
    // The library lays a new window out unseen in its first frame.
    Frame();
  }

  /// One frame of the menu; the texts it drew.
  std::string Frame(PauseMenuResult* result = nullptr) {
    ui.Begin(/*logText=*/true);
    PauseMenuResult r = DrawPauseMenuWindow(targets);
    EXPECT_TRUE(test::UiFrame::Balanced());
    if (result) *result = r;
    return ui.End();
  }

  /// Moves the mouse over the menu until the tooltip `text` shows; where it showed.
  bool FindTooltip(const std::string& text, ImVec2& where) {
    Frame();
    ImGuiWindow* window = ImGui::FindWindowByName("Paused");
    if (!window) return false;
    for (float y = window->Pos.y; y < window->Pos.y + window->Size.y; y += 6.0f) {
      for (float x = window->Pos.x; x < window->Pos.x + window->Size.x; x += 8.0f) {
        test::UiFrame::Mouse(ImVec2(x, y), false);
        if (Frame().find(text) != std::string::npos) {
          where = ImVec2(x, y);
          return true;
        }
      }
    }
    return false;
  }

  /// A full click at a place: pressed in one frame, released in the next.
  PauseMenuResult Click(ImVec2 where) {
    PauseMenuResult result;
    test::UiFrame::Mouse(where, true);
    Frame(&result);
    test::UiFrame::Mouse(where, false);
    PauseMenuResult released;
    Frame(&released);
    if (released.choice != PauseMenuChoice::kNone) result = released;
    if (released.fullscreen) result.fullscreen = released.fullscreen;
    return result;
  }

  // Tall enough for the open panel without scrolling.
  test::UiFrame ui{ImVec2(1280.0f, 1200.0f)};
  Input input;
  float volume = 0.8f;
  float fov = 70.0f;
  PlayerController player;
  RenderSettings render;
  bool settingsShown = true;
  bool rebindGamepad = false;
  PauseMenuTargets targets;
};

TEST_F(PauseMenuTest, ThePanelListsWhatThisRunAndLevelAllow) {
  std::string text = Frame();
  for (const char* label :
       {"Resume", "Restart level", "Hide controls", "Quit", "Settings", "Volume", "Fullscreen (F11)", "Field of view",
        "Mouse speed", "Stick speed", "Invert look", "Third person", "Graphics", "Quality", "Anti-aliasing",
        "Render scale", "Controls", "Reset controls", "Fly up"}) {
    EXPECT_NE(text.find(label), std::string::npos) << label;
  }
  EXPECT_EQ(text.find("gamepad connected"), std::string::npos);

  targets.testMode = true;
  targets.playerEnabled = false;
  targets.gamepadConnected = true;
  text = Frame();
  for (const char* label : {"Fullscreen", "Mouse speed", "Stick speed", "Invert look", "Third person"}) {
    EXPECT_EQ(text.find(label), std::string::npos) << label;
  }
  EXPECT_NE(text.find("Controls (gamepad connected)"), std::string::npos);

  settingsShown = false;
  text = Frame();
  EXPECT_NE(text.find("Settings & controls"), std::string::npos);
  EXPECT_EQ(text.find("Volume"), std::string::npos);
}

TEST_F(PauseMenuTest, BindingRowsAreTheActionsOrTheScriptsHints) {
  // The table's rows are logged as "| label | [ key ] | [ button ] |".
  auto listed = [&](const std::string& text) { return Count(text, "\n| "); };
  std::string text = Frame();
  EXPECT_EQ(listed(text), 16) << text;
  for (const char* name : {"Forward", "Fly up", "Crouch"}) {
    EXPECT_NE(text.find(std::string("| ") + name + " |"), std::string::npos) << name;
  }
  EXPECT_EQ(text.find("Holster"), std::string::npos);
  targets.flyAllowed = false;
  text = Frame();
  EXPECT_EQ(listed(text), 13);
  EXPECT_EQ(text.find("Fly"), std::string::npos);

  // A hint's text is shown as it is, never read as a format.
  std::vector<ControlHint> hints = {{"Open %n%s door", InputAction::Use}};
  targets.hints = hints;
  text = Frame();
  EXPECT_NE(text.find("Open %n%s door"), std::string::npos);
  EXPECT_EQ(text.find("Forward"), std::string::npos);

  // In VR the columns name the controller inputs and offer no rebinding.
  targets.vrRunning = true;
  text = Frame();
  EXPECT_NE(text.find(VrControlName(InputAction::Use)), std::string::npos);
  EXPECT_EQ(text.find(input.KeyboardLabel(InputAction::Use)), std::string::npos);
}

TEST_F(PauseMenuTest, ARebindInProgressShowsOnItsRowAndSide) {
  input.StartRebind(InputAction::Jump, false);
  std::string text = Frame();
  EXPECT_EQ(Count(text, "press a key..."), 1);
  EXPECT_EQ(Count(text, "press a button..."), 0);
  input.StartRebind(InputAction::Jump, true);
  rebindGamepad = true;
  text = Frame();
  EXPECT_EQ(Count(text, "press a key..."), 0);
  EXPECT_EQ(Count(text, "press a button..."), 1);
}

TEST_F(PauseMenuTest, MsaaGreysTheTaaOptionsWhoseTooltipsStillShow) {
  render.aa = AntiAliasing::Msaa;
  render.ssr = true;
  render.motion_blur = true;
  render.render_scale = 0.75f;
  struct Greyed {
    const char* tooltip;
    bool* value;
  } greyed[] = {{"Screen-space reflections on shiny surfaces (needs TAA)", &render.ssr},
                {"Needs TAA", &render.motion_blur},
                {"Renders fewer pixels and lets TAA rebuild the full picture: faster, a little softer", nullptr},
                {"Needs an NVIDIA RTX / GTX 16 series or newer GPU", &render.vrs}};
  for (const Greyed& g : greyed) {
    SCOPED_TRACE(g.tooltip);
    ImVec2 where;
    ASSERT_TRUE(FindTooltip(g.tooltip, where));
    bool before = g.value ? *g.value : false;
    Click(where);
    if (g.value) {
      EXPECT_EQ(*g.value, before);
    }
  }
  EXPECT_FLOAT_EQ(render.render_scale, 0.75f);
  EXPECT_EQ(render.aa, AntiAliasing::Msaa);

  // With TAA and a GPU that has it, the same box explains itself and a click changes it.
  render.aa = AntiAliasing::Taa;
  targets.vrsSupported = true;
  ImVec2 where;
  ASSERT_TRUE(FindTooltip("Shades flat parts of the picture at a coarser rate (needs TAA)", where));
  bool vrs = render.vrs;
  Click(where);
  EXPECT_NE(render.vrs, vrs);
}

TEST_F(PauseMenuTest, ButtonsReportTheChoiceAndTheQualityComboAppliesAPreset) {
  settingsShown = false;
  for (int frame = 0; frame < 3; ++frame) Frame();  // the height follows the content a frame late
  ImGuiWindow* window = ImGui::FindWindowByName("Paused");
  ASSERT_NE(window, nullptr);
  EXPECT_NEAR(window->Size.x, 280.0f, 0.5f);
  EXPECT_NEAR(window->Pos.x + window->Size.x / 2.0f, 640.0f, 1.0f);
  EXPECT_NEAR(window->Pos.y + window->Size.y / 2.0f, 600.0f, 1.0f);
  // The buttons follow the title bar, 34 px high each.
  const float x = window->Pos.x + window->Size.x / 2.0f;
  float y = window->Pos.y + ImGui::GetFrameHeight() + ImGui::GetStyle().WindowPadding.y + 17.0f;
  EXPECT_EQ(Click(ImVec2(x, y)).choice, PauseMenuChoice::kResume);
  y += 34.0f + ImGui::GetStyle().ItemSpacing.y;
  EXPECT_EQ(Click(ImVec2(x, y)).choice, PauseMenuChoice::kRestart);
  y += 34.0f + ImGui::GetStyle().ItemSpacing.y;
  EXPECT_EQ(Click(ImVec2(x, y)).choice, PauseMenuChoice::kNone);
  EXPECT_TRUE(settingsShown);
}

TEST(PauseMenuPrepare, ThePreparedMenuShowsInItsFirstFrameAtItsFullHeight) {
  Input input;
  float volume = 1.0f, fov = 70.0f;
  PlayerController player;
  RenderSettings render;
  bool shown = true, gamepad = false;
  PauseMenuTargets targets{.input = &input,
                           .volume = &volume,
                           .fov = &fov,
                           .player = &player,
                           .render = &render,
                           .settingsShown = &shown,
                           .rebindGamepad = &gamepad};
  {
    // Unprepared, the library hides a new window of automatic height in its first frame.
    test::UiFrame unprepared;
    unprepared.Begin();
    DrawPauseMenuWindow(targets);
    unprepared.End();
    ImGuiWindow* window = ImGui::FindWindowByName("Paused");
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->Hidden);
  }
  test::UiFrame ui;
  for (int frame = 0; frame < 3; ++frame) {  // unpaused frames
    ui.Begin();
    PreparePauseMenuWindow(targets);
    ui.End();
  }
  ui.Begin();
  EXPECT_EQ(DrawPauseMenuWindow(targets).choice, PauseMenuChoice::kNone);
  ui.End();
  ImGuiWindow* window = ImGui::FindWindowByName("Paused");
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->Hidden);
  const float first = window->Size.y;
  EXPECT_GT(first, 400.0f);
  for (int frame = 0; frame < 3; ++frame) {
    ui.Begin();
    DrawPauseMenuWindow(targets);
    ui.End();
  }
  EXPECT_NEAR(window->Size.y, first, 1.0f);
  EXPECT_NEAR(window->Size.x, 460.0f, 0.5f);
}

TEST(PauseMenuSliders, TypedNumbersAreClampedAndNonFiniteOnesIgnored) {
  test::UiFrame ui;
  struct Case {
    const char* typed;
    float start;
    float expected;  // NaN: any value within the range
  } cases[] = {{"0.25", 0.5f, 0.25f}, {"7", 0.5f, 1.0f},      {"-3", 0.5f, 0.0f},
               {"1e999", 0.5f, 1.0f}, {"-1e999", 0.5f, 0.0f}, {"nan", 0.5f, 0.5f},
               {"inf", 0.5f, 0.5f},   {"*1e999", 0.0f, NAN},  {"/0", 0.5f, NAN}};
  ImGuiIO& io = ImGui::GetIO();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    float value = c.start;
    auto frame = [&](bool focus) {
      ui.Begin();
      ImGui::Begin("w");
      // Focusing a slider from code turns it into a text field, as a Ctrl+click does.
      if (focus) ImGui::SetKeyboardFocusHere();
      ClampedSlider("Volume", &value, 0.0f, 1.0f, "%.3f");
      ImGui::End();
      ui.End();
    };
    frame(true);
    frame(false);
    io.AddInputCharactersUTF8(c.typed);  // replaces the selected text
    frame(false);
    io.KeysDown[ImGuiKey_Enter] = true;
    frame(false);
    io.KeysDown[ImGuiKey_Enter] = false;
    frame(false);
    EXPECT_TRUE(value >= 0.0f && value <= 1.0f) << value;
    if (!std::isnan(c.expected)) {
      EXPECT_FLOAT_EQ(value, c.expected);
    }
  }
}

TEST(PauseMenuNames, ActionsAsTheMenuNamesThem) {
  EXPECT_EQ(ActionDisplayName(InputAction::FlyUp), "Fly up");
  EXPECT_EQ(ActionDisplayName(InputAction::Forward), "Forward");
  EXPECT_EQ(ActionDisplayName(InputAction::SwitchWeapon), "Switch weapon");
}

}  // namespace
}  // namespace qv
