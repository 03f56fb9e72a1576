// Window logic that needs no display: monitor placement against fake monitor lists, and the
// per-frame sampling of keys, buttons and the cursor fed through the sampling seam.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/Window.h"

namespace qv {
namespace {

// Placement tests fill only the work area and leave videoMode at its default, while the fullscreen
// test passes an empty work area and fills only videoMode.
MonitorInfo Monitor(std::string adapter, ScreenRect workArea, ScreenRect videoMode = {}) {
  return MonitorInfo{std::move(adapter), workArea, videoMode};
}

// The value is tried as an adapter name first and as a one-based list position second. The window
// is then centred in the chosen work area, with an overflowing side pinned to the area's edge. "2"
// at 1600x900 gives x = 1920 + (2560 - 1600) / 2 = 2400 and y = (1400 - 900) / 2 = 250.
TEST(WindowPlacement, QvMonitorPicksAMonitorByAdapterNameThenByIndex) {
  // The second adapter is listed first, as Windows may do.
  const std::vector<MonitorInfo> monitors = {
      Monitor("\\\\.\\DISPLAY2", {1920, 0, 2560, 1400}),
      Monitor("\\\\.\\DISPLAY1", {0, 0, 1920, 1040}),
      Monitor("", {-1280, 100, 1280, 720}),
  };
  // An empty value stands for an unset option; an empty position means that no monitor was chosen,
  // so the caller gets nothing to place the window by.
  struct Case {
    std::optional<std::string> value;
    int width, height;
    std::optional<glm::ivec2> position;
  };
  // "2" and "1" tell the two lookups apart: taken as list positions they would swap monitors. "3"
  // has no matching adapter, so it falls back to the third entry, whose area starts at a negative
  // x.
  const Case cases[] = {
      {std::nullopt, 1600, 900, std::nullopt},
      {"0", 1600, 900, std::nullopt},
      {"-2", 1600, 900, std::nullopt},
      {"two", 1600, 900, std::nullopt},
      {"4", 1600, 900, std::nullopt},                     // beyond the list, no such adapter
      {"2", 1600, 900, glm::ivec2(1920 + 480, 0 + 250)},  // by adapter name, not list position
      {"1", 1600, 900, glm::ivec2(0 + 160, 0 + 70)},
      {"3", 1600, 900, glm::ivec2(-1280, 100)},        // by index; larger than the area
      {"3", 1000, 900, glm::ivec2(-1280 + 140, 100)},  // only the height overflows
  };
  for (const Case& c : cases) {
    // The width is part of the trace because two rows share the value "3".
    SCOPED_TRACE(c.value.value_or("(unset)") + " " + std::to_string(c.width));
    EXPECT_EQ(Window::ChooseMonitor(monitors, c.value, c.width, c.height), c.position);
  }
}

// The work areas stay empty here, so the choice can rest only on the video mode rectangles. The
// second argument is the primary monitor's index, returned when no rectangle holds the window's
// centre.
TEST(WindowPlacement, FullscreenGoesToTheLastMonitorUnderTheWindowCentre) {
  const std::vector<MonitorInfo> monitors = {
      Monitor("", {}, {0, 0, 1920, 1080}), Monitor("", {}, {1920, 0, 1920, 1080}),
      Monitor("", {}, {1920, 0, 1280, 720}),  // overlaps the second; listed later, so it wins
  };
  // The centre is (900, 550), inside the first monitor alone.
  EXPECT_EQ(Window::FullscreenMonitor(monitors, 0, {100, 100, 1600, 900}), 0);
  // The centre (2200, 250) lies in both the second and the third rectangle, and the later entry is
  // taken.
  EXPECT_EQ(Window::FullscreenMonitor(monitors, 0, {2000, 100, 400, 300}), 2);
  // The centre drops to y = 750, below the third rectangle's 720 rows, so only the second still
  // holds it.
  EXPECT_EQ(Window::FullscreenMonitor(monitors, 0, {2000, 600, 400, 300}), 1);
  // The centre on a right edge is outside that monitor; off every monitor: the primary.
  EXPECT_EQ(Window::FullscreenMonitor(monitors, 0, {1820, 800, 200, 100}), 1);
  // The primary is 1 here, so a fallback fixed at index 0 would fail.
  EXPECT_EQ(Window::FullscreenMonitor(monitors, 1, {-5000, 0, 100, 100}), 1);
}

// Builds one frame's raw input. The codes index the sample's arrays directly, so they must lie
// within them, even those that the window then ignores.
WindowSample Sample(std::initializer_list<int> keys, double x = 0, double y = 0,
                    std::initializer_list<int> buttons = {}) {
  WindowSample sample;
  for (int key : keys) sample.keys[key] = 1;
  for (int button : buttons) sample.buttons[button] = 1;
  sample.cursorX = x;
  sample.cursorY = y;
  return sample;
}

// Pressed is the change from up to down between two samples, so a held key or button reports it
// once.
TEST(WindowSampling, AKeyIsPressedForExactlyOneFrameOfItsPress) {
  Window window;
  window.ApplySample(Sample({87}, 0, 0, {1}));
  EXPECT_TRUE(window.KeyDown(87));
  EXPECT_TRUE(window.KeyPressed(87));
  EXPECT_TRUE(window.MousePressed(1));
  window.ApplySample(Sample({87}, 0, 0, {1}));
  EXPECT_TRUE(window.KeyDown(87));
  EXPECT_FALSE(window.KeyPressed(87));
  EXPECT_TRUE(window.MouseDown(1));
  EXPECT_FALSE(window.MousePressed(1));
  // The sample with the key up is needed: without it the next one would count as the same hold.
  window.ApplySample(Sample({}));
  window.ApplySample(Sample({87}));
  EXPECT_TRUE(window.KeyPressed(87));
}

// What each frame reads for one key after the given presses (GLFW's callbacks) and held states.
std::string Frames(Window& window, int key, const std::vector<std::pair<int, bool>>& frames) {
  std::string seen;
  // Presses are recorded before the sample of their frame, so a tap that is already over by then
  // has held = false and is known only from its recorded press.
  for (const auto& [presses, held] : frames) {
    for (int i = 0; i < presses; ++i) window.RecordKeyPress(key);
    window.ApplySample(held ? Sample({key}) : Sample({}));
    // Pressed is asked first because a key is also down in the frame of its press; asking in the
    // other order would never show a P for it.
    seen += window.KeyPressed(key) ? 'P' : window.KeyDown(key) ? 'D' : '-';
  }
  return seen;
}

// Presses that can't be shown at once wait for later frames, with an up frame between two of them
// so that each is a new press. Two taps in one frame therefore read P, up, P, up. The waiting
// presses are limited: ten in one frame come out as four.
TEST(WindowSampling, PressesBetweenTwoFramesAreNeverLost) {
  // (presses since the last frame, held at the sample) per frame -> pressed, down or up.
  struct Row {
    const char* what;
    std::vector<std::pair<int, bool>> frames;
    const char* seen;
  } rows[] = {
      {"a tap within one frame", {{1, false}, {0, false}, {0, false}}, "P--"},
      {"a press held across frames", {{1, true}, {0, true}, {0, false}}, "PD-"},
      {"taps in three frames in a row",
       {{1, false}, {1, false}, {1, false}, {0, false}, {0, false}, {0, false}},
       "P-P-P-"},
      {"two taps within one frame", {{2, false}, {0, false}, {0, false}, {0, false}}, "P-P-"},
      {"let go and pressed again within a frame", {{1, true}, {0, true}, {1, true}, {0, true}, {0, true}}, "PD-PD"},
      {"a burst during a stall acts a few times",
       {{10, false},
        {0, false},
        {0, false},
        {0, false},
        {0, false},
        {0, false},
        {0, false},
        {0, false},
        {0, false},
        {0, false}},
       "P-P-P-P---"},
  };
  for (const Row& row : rows) {
    // A new window for each row keeps presses still waiting in one row out of the next.
    Window window;
    EXPECT_EQ(Frames(window, 256, row.frames), row.seen) << row.what;
  }
}

// The button is up again when the sample is taken, so only the recorded press can make it read as
// pressed.
TEST(WindowSampling, AMouseClickWithinOneFrameIsPressedOnce) {
  Window window;
  window.RecordMousePress(0);
  window.ApplySample(Sample({}));
  EXPECT_TRUE(window.MousePressed(0));
  window.ApplySample(Sample({}));
  EXPECT_FALSE(window.MouseDown(0));
  // Codes GLFW may report that are not sampled change nothing.
  for (int key : {-1, 0, 31, 349, 511, 512}) window.RecordKeyPress(key);
  for (int button : {-1, 8, 100}) window.RecordMousePress(button);
  window.ApplySample(Sample({}));
  // The whole range is checked, so a press stored under a wrong code would show up too.
  for (int key = 0; key < Window::kKeyCount; ++key) EXPECT_FALSE(window.KeyDown(key)) << key;
  for (int button = 0; button < Window::kMouseButtonCount; ++button) EXPECT_FALSE(window.MouseDown(button));
}

// Codes 0, 31, 349 and 511 are set in the raw sample and must still read as up, since GLFW's keys
// run from 32 to 348. The codes -1, 512 and 100000 check that a query outside the array is
// answered with false.
TEST(WindowSampling, CodesOutsideTheSampledRangesNeverReadDown) {
  Window window;
  window.ApplySample(Sample({0, 31, 349, 511}));
  for (int key : {-1, 0, 31, 349, 511, 512, 100000}) {
    EXPECT_FALSE(window.KeyDown(key)) << key;
    EXPECT_FALSE(window.KeyPressed(key)) << key;
  }
  for (int button : {-1, 8, 9}) EXPECT_FALSE(window.MouseDown(button)) << button;
}

// A delta needs an earlier sample taken under the same capture; until there is one it is zero.
TEST(WindowSampling, CursorMotionCountsOnlyWhileCapturedAndNeverOnTheFirstSample) {
  Window window;
  window.ApplySample(Sample({}, 10, 10));
  window.ApplySample(Sample({}, 50, 70));
  EXPECT_EQ(window.CursorDelta(), glm::vec2(0, 0)) << "not captured";

  window.SetCursorCaptured(true);
  // Measured from the last uncaptured position, this would be a jump of (350, 230).
  window.ApplySample(Sample({}, 400, 300));
  EXPECT_EQ(window.CursorDelta(), glm::vec2(0, 0)) << "first sample after capture";
  // From (400, 300) to (403, 296) the delta is (3, -4).
  window.ApplySample(Sample({}, 403, 296));
  EXPECT_EQ(window.CursorDelta(), glm::vec2(3, -4));
  // The delta belongs to one frame, so an unmoved cursor brings it back to zero.
  window.ApplySample(Sample({}, 403, 296));
  EXPECT_EQ(window.CursorDelta(), glm::vec2(0, 0));

  // Capture was already on, yet the call still drops the reference; otherwise the next delta would
  // be (-403, -296).
  window.SetCursorCaptured(true);  // any change of capture restarts the reference
  window.ApplySample(Sample({}, 0, 0));
  EXPECT_EQ(window.CursorDelta(), glm::vec2(0, 0));
}

// The window is never created, so the calls have to work from the object's own state: the
// fullscreen request has no effect, the framebuffer is 0x0 and the windowed rectangle has its
// default values.
TEST(WindowWithoutNativeWindow, QueriesAnswerSafelyAndTheHookTakesTheVsyncFlag) {
  Window window;
  EXPECT_FALSE(window.IsFullscreen());
  window.SetFullscreen(true);
  EXPECT_FALSE(window.IsFullscreen());
  EXPECT_EQ(window.FramebufferSize(), glm::ivec2(0, 0));
  const ScreenRect windowed = window.WindowedRect();
  EXPECT_EQ(windowed.x, 100);
  EXPECT_EQ(windowed.width, 1600);
  EXPECT_EQ(windowed.height, 900);

  std::vector<bool> flags;
  // The list must end with exactly two flags, so neither setting the hook nor swapping buffers may
  // call it.
  window.SetVsyncHook([&](bool on) { flags.push_back(on); });
  window.SetVsync(false);
  window.SetVsync(true);
  window.SwapBuffers();
  EXPECT_EQ(flags, (std::vector<bool>{false, true}));

  EXPECT_FALSE(window.ShouldClose());
  // Closing is only a request kept in the object, which the owner of the loop reads through
  // ShouldClose.
  window.Close();
  EXPECT_TRUE(window.ShouldClose());
}

}  // namespace
}  // namespace qv
