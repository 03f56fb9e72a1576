#pragma once
// The input service and the window answering the scripts' questions about the player's devices.
#include "app/Input.h"
#include "app/Window.h"
#include "script/ScriptDevices.h"

namespace qv {

class Xr;

class ScriptDeviceBridge final : public ScriptDevices {
 public:
  /// All three must outlive the bridge; VR decides which labels actions get.
  ScriptDeviceBridge(Input& input, Window& window, const Xr& xr) : input_(input), window_(window), xr_(xr) {}

  bool ActionDown(InputAction action) const override { return input_.IsDown(action); }
  bool ActionPressed(InputAction action) const override { return input_.WasPressed(action); }
  glm::vec2 MoveVector() const override { return input_.MoveVector(); }
  bool GamepadConnected() const override { return input_.GamepadConnected(); }
  std::string ActionLabel(InputAction action) const override;

  bool KeyDown(int key) const override { return window_.KeyDown(key); }
  bool KeyPressed(int key) const override { return window_.KeyPressed(key); }
  bool MouseDown(int button) const override { return window_.MouseDown(button); }
  bool MousePressed(int button) const override { return window_.MousePressed(button); }

  glm::ivec2 FramebufferSize() const override { return window_.FramebufferSize(); }

  void SetVsync(bool on) override { window_.SetVsync(on); }

 private:
  Input& input_;
  Window& window_;
  const Xr& xr_;
};

}  // namespace qv
