// Input actions driven through the window's sampling seam and a fake gamepad.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/Input.h"
#include "app/Window.h"

namespace qv {
namespace {

// A window and an input whose gamepad is whatever the test puts in `pad`.
struct InputRig {
  Window window;
  Input input;
  // Empty means no gamepad is connected, so `pad.reset()` acts as pulling the plug.
  std::optional<GamepadState> pad;

  InputRig() {
    // The lambda holds `this`, so a rig must stay where it was built: a copy would go on reading
    // the first rig's `pad`.
    input.SetGamepadSource([this] { return pad; });
  }
  // One frame with these keys and mouse buttons held.
  void Frame(std::initializer_list<int> keys = {}, std::initializer_list<int> buttons = {}) {
    // Each call starts from a fresh sample, so a key held over several frames must be listed in
    // each of them; leaving it out releases it.
    WindowSample sample;
    for (int key : keys) sample.keys[key] = 1;
    for (int button : buttons) sample.buttons[button] = 1;
    window.ApplySample(sample);
    input.Update(window);
  }
  // Connects a gamepad on first use. Changes made through the reference last over later frames
  // until the pad is reset.
  GamepadState& Pad() {
    if (!pad) pad = GamepadState{};
    return *pad;
  }
};

TEST(InputActions, NamesRoundTripExactly) {
  // Going through every action also catches two actions sharing a name, since the lookup could
  // return just one of them.
  for (int i = 0; i < kInputActionCount; ++i) {
    const auto action = static_cast<InputAction>(i);
    EXPECT_EQ(FindInputAction(InputActionName(action)), action);
  }
  EXPECT_STREQ(InputActionName(InputAction::SwitchWeapon), "switch_weapon");
  EXPECT_EQ(FindInputAction("Forward"), std::nullopt);
  EXPECT_EQ(FindInputAction("forward "), std::nullopt);
  EXPECT_EQ(FindInputAction(""), std::nullopt);
}

TEST(InputActions, KeysHoldAndPressActions) {
  InputRig rig;
  rig.Frame({87});
  EXPECT_TRUE(rig.input.IsDown(InputAction::Forward));
  EXPECT_TRUE(rig.input.WasPressed(InputAction::Forward));
  rig.Frame({87});
  EXPECT_TRUE(rig.input.IsDown(InputAction::Forward));
  EXPECT_FALSE(rig.input.WasPressed(InputAction::Forward));
  rig.Frame({265}, {0});  // second key; the left button grabs
  EXPECT_TRUE(rig.input.IsDown(InputAction::Forward));
  EXPECT_TRUE(rig.input.IsDown(InputAction::Grab));
  rig.Frame();
  EXPECT_FALSE(rig.input.IsDown(InputAction::Forward));
  rig.input.vrActions[static_cast<int>(InputAction::Jump)] = true;
  rig.Frame();
  EXPECT_TRUE(rig.input.IsDown(InputAction::Jump));
}

TEST(InputActions, TriggersHoldStrictlyAboveThreshold) {
  InputRig rig;
  // The slots are key, second key, mouse button and gamepad input, with -1 for an unused one. Here
  // the left trigger alone can hold Use.
  rig.input.SetBinding(InputAction::Use, {-1, -1, -1, kGamepadLeftTrigger});
  struct Case {
    float trigger;
    bool down;
  };
  // Holding needs more than 0.3, so 0.3f stays up and 0.31f is down. Capturing a trigger for a
  // rebind takes a firmer pull, above 0.5.
  for (const Case c : {Case{-1.0f, false}, Case{0.3f, false}, Case{0.31f, true}, Case{1.0f, true}}) {
    rig.Pad().axes[4] = c.trigger;
    rig.Frame();
    EXPECT_EQ(rig.input.IsDown(InputAction::Use), c.down) << c.trigger;
  }
  rig.pad.reset();  // unplugged: gamepad bindings are ignored
  rig.Frame();
  EXPECT_FALSE(rig.input.IsDown(InputAction::Use));
  EXPECT_FALSE(rig.input.IsDown(InputAction::Throw));
}

TEST(InputActions, OutOfRangeBindingsNeverHold) {
  InputRig rig;
  rig.input.SetBinding(InputAction::Jump, {600, 10, -7, 55});
  // With all the buttons down, a gamepad index of 55 that was wrapped or clamped into range would
  // hold Jump and fail the test.
  rig.Pad().buttons.fill(true);
  // Key 10 is bound and really down, yet must not count. Key 32 is Jump's default and shows that
  // the old binding is gone.
  rig.Frame({10, 32});
  EXPECT_FALSE(rig.input.IsDown(InputAction::Jump));
}

TEST(InputRebinding, KeyboardCaptureSkipsTwoFramesAndClearsTheOtherSlots) {
  InputRig rig;
  rig.Frame({256});  // the key that opened the menu is still held
  rig.input.StartRebind(InputAction::Forward, false);
  rig.Frame({256});
  rig.Frame({256, 75});  // still inside the two skipped frames: nothing captured
  EXPECT_EQ(rig.input.RebindingAction(), InputAction::Forward);
  // Key 256 is bound to Pause and is down in this sample, so it is the running capture that makes
  // the action read up.
  EXPECT_FALSE(rig.input.IsDown(InputAction::Pause)) << "every action reads up while capturing";
  rig.Frame({256, 75});  // K is held, not newly pressed
  EXPECT_EQ(rig.input.RebindingAction(), InputAction::Forward);
  // 75 went down during the skipped frames and counts as held since then; 80 is the one key that
  // is new in this frame.
  rig.Frame({256, 75, 80});
  EXPECT_EQ(rig.input.RebindingAction(), std::nullopt);
  EXPECT_EQ(rig.input.Binding(InputAction::Forward), (ActionBinding{80, -1, -1, -1}));
  EXPECT_EQ(rig.input.KeyboardLabel(InputAction::Forward), "Key 80");
}

// A slow frame: the key or button went down and up again before the next sample.
TEST(InputTaps, ATapWithinOneFrameActsAndIsCapturedByRebinding) {
  InputRig rig;
  rig.Frame();
  // The recorded press must survive until the next sample, which has no key down. That frame
  // reports the action as pressed, and the one after it as released.
  rig.window.RecordKeyPress(256);
  rig.Frame();
  EXPECT_TRUE(rig.input.WasPressed(InputAction::Pause));
  rig.Frame();
  EXPECT_FALSE(rig.input.IsDown(InputAction::Pause)) << "released in the following frame";
  rig.window.RecordMousePress(0);
  rig.Frame();
  EXPECT_TRUE(rig.input.WasPressed(InputAction::Grab));

  rig.input.StartRebind(InputAction::Jump, false);
  // These two frames use up the ones a rebind skips, so that the tap recorded next falls into the
  // first frame that captures.
  rig.Frame();
  rig.Frame();
  rig.window.RecordKeyPress(75);
  rig.Frame();
  // The last slot is still Jump's default gamepad button 0: a keyboard or mouse capture leaves the
  // gamepad binding alone.
  EXPECT_EQ(rig.input.Binding(InputAction::Jump), (ActionBinding{75, -1, -1, 0}));
  rig.input.StartRebind(InputAction::Use, false);
  rig.Frame();
  rig.Frame();
  rig.window.RecordMousePress(1);
  rig.Frame();
  EXPECT_EQ(rig.input.Binding(InputAction::Use), (ActionBinding{-1, -1, 1, 2}));
}

TEST(InputRebinding, MouseCaptureTakesOnlyTheFirstThreeButtonsAndClearsBothKeys) {
  InputRig rig;
  rig.input.StartRebind(InputAction::Use, false);
  rig.Frame();
  rig.Frame();
  rig.Frame({}, {4});
  EXPECT_EQ(rig.input.RebindingAction(), InputAction::Use);
  // Button 4 is still down but cannot be captured, so the rebind was left waiting and takes button
  // 2 now.
  rig.Frame({}, {4, 2});
  EXPECT_EQ(rig.input.Binding(InputAction::Use), (ActionBinding{-1, -1, 2, 2}));
  EXPECT_EQ(rig.input.KeyboardLabel(InputAction::Use), "Middle Mouse");
}

TEST(InputRebinding, GamepadCaptureTakesNewPressesAndFirmTriggers) {
  InputRig rig;
  rig.Pad().buttons[0] = true;  // held before the rebinding starts
  rig.Frame();
  rig.input.StartRebind(InputAction::Jump, true);
  rig.Frame();
  rig.Frame();
  rig.Pad().axes[5] = 0.5f;  // not above 0.5
  rig.Frame();
  EXPECT_EQ(rig.input.RebindingAction(), InputAction::Jump);
  rig.Pad().buttons[4] = true;  // a new press wins over any trigger
  rig.Pad().axes[5] = 0.9f;
  rig.Frame();
  // A gamepad capture replaces the last slot and keeps key 32.
  EXPECT_EQ(rig.input.Binding(InputAction::Jump), (ActionBinding{32, -1, -1, 4}));

  rig.input.StartRebind(InputAction::Jump, true);
  rig.Frame();
  rig.Frame();
  // Axis 5 is still at 0.9 from the first capture. It is taken all the same, because a trigger
  // needs to be above 0.5 but, unlike a button, not newly pulled. Buttons 0 and 4 are held, not
  // new, so they do not win here.
  rig.Pad().axes[4] = 0.8f;  // both triggers: the right one is tried first
  rig.Frame();
  EXPECT_EQ(rig.input.Binding(InputAction::Jump).gamepad, kGamepadRightTrigger);
  EXPECT_EQ(rig.input.GamepadLabel(InputAction::Jump), "RT");
}

TEST(InputVectors, MoveIsNormalisedAndSticksPassADeadZone) {
  InputRig rig;
  // The two keys give (1, 1), whose length is about 1.414; scaled to length 1, each part is
  // 0.7071.
  rig.Frame({87, 68});
  EXPECT_NEAR(rig.input.MoveVector().x, 0.70710678f, 1e-6f);
  EXPECT_NEAR(rig.input.MoveVector().y, 0.70710678f, 1e-6f);

  struct Case {
    float sx, sy;
    glm::vec2 move;
  };
  // What lies beyond the dead zone is stretched back to the range 0 to 1, so movement starts from
  // nothing instead of jumping to 0.2.
  const Case cases[] = {
      {0.2f, 0.0f, {0.0f, 0.0f}},   // at the dead zone: nothing
      {0.6f, 0.0f, {0.5f, 0.0f}},   // (0.6 - 0.2) / 0.8
      {1.0f, 0.0f, {1.0f, 0.0f}},   // full deflection: length 1
      {0.0f, -1.0f, {0.0f, 1.0f}},  // stick up is forward
  };
  for (const Case& c : cases) {
    rig.Pad().axes[0] = c.sx;
    rig.Pad().axes[1] = c.sy;
    rig.Frame();
    EXPECT_NEAR(rig.input.MoveVector().x, c.move.x, 1e-6f) << c.sx << "," << c.sy;
    EXPECT_NEAR(rig.input.MoveVector().y, c.move.y, 1e-6f) << c.sx << "," << c.sy;
  }
  // The last case left the stick fully forward, which would hide what the key and the VR stick do
  // together.
  rig.pad.reset();
  rig.input.vrStick = {0.0f, 0.6f};
  rig.Frame({87});  // key forward plus the VR stick: capped at length 1
  EXPECT_NEAR(rig.input.MoveVector().y, 1.0f, 1e-6f);
}

TEST(InputVectors, LookCombinesMouseAndStickAndInvertNegatesBoth) {
  InputRig rig;
  rig.window.SetCursorCaptured(true);
  WindowSample sample;
  // Mouse movement is the difference between two samples, so this first one sets the position that
  // (30, -20) is measured from.
  rig.window.ApplySample(sample);
  sample.cursorX = 30;
  sample.cursorY = -20;
  rig.window.ApplySample(sample);
  rig.Pad().axes[2] = 1.0f;  // full right: squared response gives the whole rate
  rig.Pad().axes[3] = 0.1f;  // length stays past the dead zone; direction normalised
  // `Update` is called directly because `Frame` would apply a new sample without this cursor
  // position and so change the movement.
  rig.input.Update(rig.window);

  const glm::vec2 stick = glm::vec2(1.0f, 0.1f) / std::sqrt(1.01f);
  // The stick's length is about 1.005 and is not capped at 1, so m is about 1.006.
  const float m = (std::sqrt(1.01f) - 0.15f) / 0.85f;
  // The mouse part is 30 * 0.1 = 3 and -20 * 0.1 = -2, whatever the frame time; the stick part is
  // a rate and is multiplied by the 0.5 s. Together that is about (83.54, 6.05).
  const glm::vec2 expected = glm::vec2(3.0f, -2.0f) + stick * m * m * 160.0f * 0.5f;
  EXPECT_NEAR(rig.input.LookDelta(0.5f).x, expected.x, 1e-4f);
  EXPECT_NEAR(rig.input.LookDelta(0.5f).y, expected.y, 1e-4f);
  // The switches act on the next `LookDelta` call, with no new frame in between.
  rig.input.invertY = true;
  EXPECT_NEAR(rig.input.LookDelta(0.5f).y, -expected.y, 1e-4f);
  rig.input.mouseLook = false;
  EXPECT_NEAR(rig.input.LookDelta(0.5f).x, expected.x - 3.0f, 1e-4f);
}

TEST(InputLabels, KeyNamesAndActionLabels) {
  EXPECT_EQ(KeyName(-1), "");
  EXPECT_EQ(KeyName(290), "F1");
  // Function keys are numbered on from 290, so 314 is F25. A code without a name falls back to
  // "Key" and its number.
  EXPECT_EQ(KeyName(314), "F25");
  EXPECT_EQ(KeyName(346), "Key 346");
  EXPECT_EQ(KeyName(341), "Ctrl");

  InputRig rig;
  rig.input.SetBinding(InputAction::Forward, {-1, 265, -1, -1});
  EXPECT_EQ(rig.input.KeyboardLabel(InputAction::Forward), "Up");
  rig.input.SetBinding(InputAction::Forward, {256, 265, -1, -1});
  EXPECT_EQ(rig.input.KeyboardLabel(InputAction::Forward), "Esc / Up");
  rig.input.SetBinding(InputAction::Forward, {-1, -1, -1, -1});
  EXPECT_EQ(rig.input.KeyboardLabel(InputAction::Forward), "-");
  EXPECT_EQ(rig.input.KeyboardLabel(InputAction::Throw), "Right Mouse");
  EXPECT_EQ(rig.input.GamepadLabel(InputAction::Forward), "-");
  EXPECT_EQ(rig.input.GamepadLabel(InputAction::Holster), "D-Down");

  EXPECT_EQ(rig.input.ActionLabel(InputAction::Pause, true), "Y");
  EXPECT_EQ(rig.input.ActionLabel(InputAction::Pause, false), "Esc");
  rig.Pad();
  // Without a gamepad the label named the key; once one is connected and a frame has run, it names
  // the gamepad button instead.
  rig.Frame();
  EXPECT_EQ(rig.input.ActionLabel(InputAction::Pause, false), "Start");
}

TEST(InputSettings, SaveThenLoadRestoresEverythingButMouseLook) {
  Input saved;
  saved.mouseSensitivity = 0.25f;
  saved.stickSensitivity = 90.0f;
  saved.invertY = true;
  saved.SetBinding(InputAction::Crouch, {67, 341, 2, kGamepadLeftTrigger});
  const nlohmann::json json = saved.SaveBindings();
  // The trigger is stored as the plain number 100, so changing that constant would change what
  // existing settings files mean.
  EXPECT_EQ(json["bindings"]["crouch"], nlohmann::json({67, 341, 2, 100}));
  EXPECT_EQ(json["bindings"].size(), 18u);
  EXPECT_FALSE(json.contains("mouse_look"));

  Input loaded;
  loaded.LoadBindings(json);
  EXPECT_FLOAT_EQ(loaded.mouseSensitivity, 0.25f);
  EXPECT_FLOAT_EQ(loaded.stickSensitivity, 90.0f);
  EXPECT_TRUE(loaded.invertY);
  for (int i = 0; i < kInputActionCount; ++i) {
    const auto action = static_cast<InputAction>(i);
    EXPECT_EQ(loaded.Binding(action), saved.Binding(action)) << InputActionName(action);
  }
}

TEST(InputSettings, MalformedEntriesKeepTheirBindings) {
  Input input;
  // Every entry is judged by itself: a wrong type, length or range costs that entry alone. "left"
  // is dropped whole, so its valid 70 is not used either, while "back" loads.
  input.LoadBindings(nlohmann::json::parse(R"({
    "mouse_sensitivity": "fast", "invert_y": 1, "stick_sensitivity": 200,
    "bindings": {
      "forward": [1, 2, 3],
      "back": [70, -1, -1, -1],
      "left": [70, "x", -1, -1],
      "right": [1e20, -1, -1, -1],
      "jump": {"key": 1},
      "dance": [1, 2, 3, 4]
    }})"));
  EXPECT_FLOAT_EQ(input.mouseSensitivity, 0.1f);
  EXPECT_FALSE(input.invertY);
  EXPECT_FLOAT_EQ(input.stickSensitivity, 200.0f);
  EXPECT_EQ(input.Binding(InputAction::Forward), (ActionBinding{87, 265, -1, -1}));
  EXPECT_EQ(input.Binding(InputAction::Back), (ActionBinding{70, -1, -1, -1}));
  EXPECT_EQ(input.Binding(InputAction::Left), (ActionBinding{65, 263, -1, -1}));
  EXPECT_EQ(input.Binding(InputAction::Right), (ActionBinding{68, 262, -1, -1}));
  EXPECT_EQ(input.Binding(InputAction::Jump), (ActionBinding{32, -1, -1, 0}));

  // These parse as JSON but have the wrong shape. Loading them must neither throw nor reset what
  // was loaded before, so Back keeps 70.
  for (const char* text : {"[]", "3", "null", R"({"bindings": [1, 2]})"}) {
    input.LoadBindings(nlohmann::json::parse(text));
  }
  EXPECT_EQ(input.Binding(InputAction::Back), (ActionBinding{70, -1, -1, -1}));
  // Resetting covers the bindings alone; the stick speed of 200 loaded above stays.
  input.ResetBindings();
  EXPECT_EQ(input.Binding(InputAction::Back), (ActionBinding{83, 264, -1, -1}));
  EXPECT_FLOAT_EQ(input.stickSensitivity, 200.0f);
}

}  // namespace
}  // namespace qv
