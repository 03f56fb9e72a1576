// The `ui` table: the HUD record scripts write, the control hints, and the immediate widgets,
// drawn here into a Dear ImGui frame without a window.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>

#include "app/core/Utf8.h"
#include "tests/script/ScriptFixture.h"

namespace qv {
namespace {

using test::ScriptFixture;

// Runs short Lua snippets on the started script fixture and then reads the C++ side: the HUD
// record and hint list in context.level, the widget text in Impl(), and ErrorLines. RunLua gives
// back an error only when the snippet raised one, so ASSERT_FALSE means the call was accepted, and
// a value that was merely refused is found in ErrorLines instead. Widget tests put their snippets
// between BeginUiFrame and EndUiFrame, which keep context.inUiFrame in step with a real ImGui
// frame. The destructor drops the ImGui context, so no window or style state reaches the next
// test.
class LuaUiTest : public ::testing::Test, public ScriptFixture {
 protected:
  /// A UI frame like the application's, without a window behind it.
  void BeginUiFrame() {
    // A test may open several frames, so the context is set up once. ImGui needs a display size
    // and a built font atlas before NewFrame; asking for the texture data builds the atlas, and
    // the pixels are not used.
    if (!ImGui::GetCurrentContext()) {
      ImGui::CreateContext();
      ImGuiIO& io = ImGui::GetIO();
      io.DisplaySize = ImVec2(1280.0f, 720.0f);
      // Without a file name ImGui neither loads nor saves window settings, so runs do not affect
      // each other.
      io.IniFilename = nullptr;
      unsigned char* pixels = nullptr;
      int width = 0, height = 0;
      io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    context.inUiFrame = true;
  }
  void EndUiFrame() {
    // Cleared before Render, as it is set after NewFrame: the flag is true only while ImGui
    // accepts widgets.
    context.inUiFrame = false;
    ImGui::Render();
  }
  ~LuaUiTest() override {
    if (ImGui::GetCurrentContext()) ImGui::DestroyContext();
  }
};

TEST_F(LuaUiTest, HudRecordRules) {
  Start();
  HudState& hud = context.level.hud;
  // The empty text takes 'score' out of the map instead of storing a blank, which leaves 'lives'
  // as the one value.
  ASSERT_FALSE(RunLua("ui.message('Hello') ui.set('score', '10') ui.set('lives', '3') ui.set('score', '')"));
  EXPECT_EQ(hud.message, "Hello");
  EXPECT_EQ(hud.messageTime, 3.0f);
  EXPECT_EQ(hud.values.size(), 1u);
  EXPECT_EQ(hud.values["lives"], "3");
  // A number in the text's place counts as no text and removes the entry; removing a name that was
  // never set is no error.
  ASSERT_FALSE(RunLua("ui.set('lives', 5) ui.set('never')"));
  EXPECT_TRUE(hud.values.empty());

  // The 3 takes the subtitle's place, so the card keeps its default time.
  ASSERT_FALSE(RunLua("ui.title('Level 1', 3)"));
  EXPECT_EQ(hud.titleText, "Level 1");
  EXPECT_EQ(hud.subtitleText, "");
  EXPECT_EQ(hud.titleTime, 4.0f);
  ASSERT_FALSE(RunLua("ui.title('Level 2', 'The caves', 2)"));
  EXPECT_EQ(hud.subtitleText, "The caves");
  EXPECT_EQ(hud.titleTime, 2.0f);

  ASSERT_FALSE(RunLua("ui.bar('hp', 1.7)"));
  EXPECT_EQ(hud.bars["hp"].fill, 1.0f);
  EXPECT_EQ(hud.bars["hp"].colour, glm::vec3(0.9f, 0.2f, 0.2f));
  // Colour parts default one by one: red 0 and green 1 are given, blue keeps its default 0.2.
  ASSERT_FALSE(RunLua("ui.bar('hp', 0.5, 0, 1)"));
  EXPECT_EQ(hud.bars["hp"].fill, 0.5f);
  EXPECT_EQ(hud.bars["hp"].colour, glm::vec3(0.0f, 1.0f, 0.2f));
  ASSERT_FALSE(RunLua("ui.bar('hp', -2, 2)"));  // colours are not clamped
  EXPECT_EQ(hud.bars["hp"].fill, 0.0f);
  EXPECT_EQ(hud.bars["hp"].colour.r, 2.0f);
  // A fill that is not a number removes the bar.
  ASSERT_FALSE(RunLua("ui.bar('hp', 'full')"));
  EXPECT_TRUE(hud.bars.empty());

  // The speed is one over the seconds: 4 seconds give 0.25, and the default of 2 means half a
  // second. Zero or negative seconds give 1000 rather than a division by zero or a negative speed.
  // The target is clamped to 0..1, so 2 becomes 1.
  struct Fade {
    const char* call;
    float target, speed;
  } fades[] = {{"ui.fade(1)", 1.0f, 2.0f},
               {"ui.fade(0, 0)", 0.0f, 1000.0f},
               {"ui.fade(2, 4)", 1.0f, 0.25f},
               {"ui.fade(-1, -3)", 0.0f, 1000.0f},
               {"ui.fade(0.5, 'slow')", 0.5f, 2.0f}};
  for (const auto& row : fades) {
    ASSERT_FALSE(RunLua(row.call)) << row.call;
    EXPECT_EQ(hud.fadeTarget, row.target) << row.call;
    EXPECT_EQ(hud.fadeSpeed, row.speed) << row.call;
  }
  hud.fade = 1.0f;
  hud.fadeTarget = 0.0f;
  EXPECT_TRUE(Eval<bool>("ui.fading()"));
  // Fading ends within a small tolerance of the target, so 0.0005 away already counts as arrived.
  hud.fade = 0.0005f;
  EXPECT_FALSE(Eval<bool>("ui.fading()"));

  ASSERT_FALSE(RunLua("ui.cursor(true)"));
  EXPECT_TRUE(context.level.cursorVisible);
  // The cursor call wants a real boolean; Lua's truthiness rules do not apply to it.
  EXPECT_TRUE(RunLua("ui.cursor(nil)"));
  EXPECT_TRUE(RunLua("ui.cursor(1)"));
}

TEST_F(LuaUiTest, NonFiniteNumbersChangeNothingAndAreReported) {
  Start();
  HudState& hud = context.level.hud;
  // Values unlike the defaults, so that a reset would show as clearly as a wrong write.
  hud.fadeTarget = 0.25f;
  hud.fadeSpeed = 3.0f;
  // One bad number refuses the whole call: the text given along with an infinite time is not
  // stored either. Each call adds one error line and raises nothing.
  for (const char* call : {"ui.fade(0/0)", "ui.fade(1, 0/0)", "ui.message('x', 1/0)", "ui.title('x', '', -1/0)",
                           "ui.bar('hp', 0/0)", "ui.bar('hp', 0.5, 0/0)", "ui.space(0/0)"}) {
    ASSERT_FALSE(RunLua(call)) << call;
  }
  EXPECT_EQ(hud.fadeTarget, 0.25f);
  EXPECT_EQ(hud.fadeSpeed, 3.0f);
  EXPECT_EQ(hud.message, "");
  EXPECT_EQ(hud.titleText, "");
  EXPECT_TRUE(hud.bars.empty());
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 7u);
  EXPECT_EQ(errors[0], "Script ui.fade: amount and seconds must be a finite number; ignored");
  // A vanishing fade time gives the largest finite speed, never infinity.
  ASSERT_FALSE(RunLua("ui.fade(1, 1e-320)"));
  EXPECT_TRUE(std::isfinite(hud.fadeSpeed));
}

TEST_F(LuaUiTest, ControlsKeepTheGoodEntriesAndReportTheOthers) {
  Start();
  // An earlier hint shows that the call replaces the list instead of adding to it.
  context.level.controlHints.push_back({"Old", InputAction::Use});
  // Of six entries two are kept and three reported. {5, 'use'} is reported for its label although
  // the message names the action, 7 is printed as "?", and the bare string is passed over
  // silently.
  ASSERT_FALSE(RunLua(
      "ui.controls({{'Jump', 'jump'}, {'Fire', 'shoot'}, {5, 'use'}, {'Run', 7}, 'skipped', {'Grab', 'grab'}})"));
  ASSERT_EQ(context.level.controlHints.size(), 2u);
  EXPECT_EQ(context.level.controlHints[0].label, "Jump");
  EXPECT_EQ(context.level.controlHints[0].action, InputAction::Jump);
  EXPECT_EQ(context.level.controlHints[1].action, InputAction::Grab);
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "Script ui.controls: each entry is {\"Label\", \"action\"}; unknown action \"shoot\"");
  EXPECT_EQ(errors[1], "Script ui.controls: each entry is {\"Label\", \"action\"}; unknown action \"use\"");
  EXPECT_EQ(errors[2], "Script ui.controls: each entry is {\"Label\", \"action\"}; unknown action \"?\"");

  // A table that hands out its entries through __pairs is read like one.
  ASSERT_FALSE(
      RunLua("ui.controls(setmetatable({}, {__pairs = function(t) return next, {{'Crouch', 'crouch'}}, nil end}))"));
  ASSERT_EQ(context.level.controlHints.size(), 1u);
  EXPECT_EQ(context.level.controlHints[0].action, InputAction::Crouch);
  ASSERT_FALSE(RunLua("ui.controls()"));
  EXPECT_TRUE(context.level.controlHints.empty());
  // An error raised while reading the list is the caller's Lua error.
  EXPECT_TRUE(RunLua("ui.controls(setmetatable({}, {__pairs = function() error('no pairs') end}))"));
}

TEST_F(LuaUiTest, WidgetsDrawOnlyInsideTheUiFrame) {
  Start();
  ASSERT_FALSE(RunLua("called = false ui.menu('Paused', function() called = true end)"));
  EXPECT_FALSE(Global<bool>("called"));
  EXPECT_FALSE(Eval<bool>("ui.button('Go')"));
  // The first default is stored under the id even outside a frame, and later calls read it back.
  EXPECT_EQ(Eval<std::string>("ui.input('name', 'Ann')"), "Ann");
  EXPECT_EQ(Eval<std::string>("ui.input('name', 'Bob')"), "Ann");  // a later default is ignored
  ASSERT_FALSE(RunLua("ui.text('x') ui.space()"));

  BeginUiFrame();
  ASSERT_FALSE(
      RunLua("ui.menu('Paused', function() called = true ui.text('Hello') clicked = ui.button('Resume') "
             "name = ui.input('name') ui.space(4) end)"));
  EXPECT_TRUE(Global<bool>("called"));
  EXPECT_FALSE(Global<bool>("clicked"));
  EXPECT_EQ(Global<std::string>("name"), "Ann");
  EXPECT_EQ(Impl().uiCounter, 1);
  ImGuiWindow* menu = ImGui::FindWindowByName("##menu_Paused");
  ASSERT_NE(menu, nullptr);
  // Masking asks for all the bits of 367 and lets others be set as well.
  EXPECT_EQ(menu->Flags & 367, 367);
  EndUiFrame();
}

TEST_F(LuaUiTest, AnErrorInsideAMenuIsReportedAndTheUiStaysBalanced) {
  Start();
  BeginUiFrame();
  const ImVec2 padding = ImGui::GetStyle().WindowPadding;
  const int windows = GImGui->CurrentWindowStack.Size;
  // The error leaves the body while the menu's window is still open, so ui.menu has to close it
  // and restore the style itself. It also keeps the error from reaching the caller, which is why
  // after_menu gets set.
  ASSERT_FALSE(RunLua("ui.menu('Broken', function() ui.button('One') error('menu failed') end) after_menu = true"));
  EXPECT_TRUE(Global<bool>("after_menu"));
  EXPECT_EQ(GImGui->CurrentWindowStack.Size, windows);
  EXPECT_EQ(ImGui::GetStyle().WindowPadding.x, padding.x);
  EXPECT_EQ(GImGui->StyleVarStack.Size, 0);
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(errors[0].rfind("Script ui.menu: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("menu failed"), std::string::npos) << errors[0];
  EndUiFrame();
}

TEST_F(LuaUiTest, InputTextIsCutOnACharacterBoundary) {
  Start();
  // 254 ASCII bytes and a two-byte character: a cut at 255 bytes would split it.
  const std::string text = std::string(254, 'a') + "\xC3\xA9" + "tail";
  Impl().uiText["long"] = text;
  BeginUiFrame();
  ImGui::Begin("test");
  EXPECT_EQ(Eval<std::string>("ui.input('long')"), text);  // unchanged until the player edits it
  ImGui::End();
  EndUiFrame();
  // The accented character fills bytes 255 and 256; a limit of 255 has room for half of it, so all
  // of it goes and 254 bytes stay.
  EXPECT_EQ(CutUtf8(text, 255), std::string(254, 'a'));
}

TEST_F(LuaUiTest, WrongKindsAreLuaErrors) {
  Start();
  // Numeric strings such as '1' are not converted. With the colon in ui:message('x') the ui table
  // itself lands in the text's place.
  for (const char* call : {"ui.message(5)", "ui.message()", "ui.title(nil)", "ui.set(1, 'x')", "ui.bar()",
                           "ui.fade('1')", "ui.fade()", "ui.menu('x')", "ui.menu(5, print)", "ui.menu('x', 5)",
                           "ui.button()", "ui.button(3)", "ui.input(nil)", "ui.text(5)", "ui:message('x')"}) {
    EXPECT_TRUE(RunLua(call)) << call;
  }
}

}  // namespace
}  // namespace qv
