#pragma once
// Input devices and a window for script tests: what is held and what went down this frame is
// set by hand, and the vsync switch is recorded.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "script/ScriptDevices.h"

namespace qv::test {

class FakeDevices : public ScriptDevices {
 public:
  bool ActionDown(InputAction action) const override { return actionsDown.count(action) > 0; }
  bool ActionPressed(InputAction action) const override { return actionsPressed.count(action) > 0; }
  glm::vec2 MoveVector() const override { return move; }
  bool GamepadConnected() const override { return gamepad; }
  std::string ActionLabel(InputAction action) const override { return std::string("label:") + InputActionName(action); }
  bool KeyDown(int key) const override { return keysDown.count(key) > 0; }
  bool KeyPressed(int key) const override { return keysPressed.count(key) > 0; }
  bool MouseDown(int button) const override { return buttonsDown.count(button) > 0; }
  bool MousePressed(int button) const override { return buttonsPressed.count(button) > 0; }
  glm::ivec2 FramebufferSize() const override { return framebuffer; }
  void SetVsync(bool on) override { vsync = on; }

  std::set<InputAction> actionsDown, actionsPressed;
  std::set<int> keysDown, keysPressed, buttonsDown, buttonsPressed;
  glm::vec2 move{0.0f};
  bool gamepad = false;
  glm::ivec2 framebuffer{1600, 900};
  std::optional<bool> vsync;
};

}  // namespace qv::test
