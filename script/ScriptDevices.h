#pragma once
// What the scripts ask of the player's input devices and of the window. The input service and
// the window sit above the scripts, so the application answers through this interface (and a
// test through its own fake); the scripts reach it through GameContext.
#include <glm/vec2.hpp>
#include <string>
#include <string_view>

#include "app/core/InputAction.h"

namespace qv {

class ScriptDevices {
 public:
  virtual ~ScriptDevices() = default;

  /// The action is held this frame (any of its bindings).
  virtual bool ActionDown(InputAction action) const = 0;
  /// Down this frame and not the previous one.
  virtual bool ActionPressed(InputAction action) const = 0;
  /// (x right, y forward), length at most 1.
  virtual glm::vec2 MoveVector() const = 0;
  virtual bool GamepadConnected() const = 0;
  /// What the player presses for the action: the VR control while VR runs, else the gamepad's
  /// binding while one is connected, else the keyboard and mouse label.
  virtual std::string ActionLabel(InputAction action) const = 0;

  /// The window's sampled keys (GLFW codes) and mouse buttons (0 left, 1 right); false outside
  /// the sampled range.
  virtual bool KeyDown(int key) const = 0;
  virtual bool KeyPressed(int key) const = 0;
  virtual bool MouseDown(int button) const = 0;
  virtual bool MousePressed(int button) const = 0;

  /// The window's framebuffer in pixels; (0, 0) without one.
  virtual glm::ivec2 FramebufferSize() const = 0;

  /// Vertical sync on or off.
  virtual void SetVsync(bool on) = 0;
};

/// The key code (GLFW's) of a key name in any ASCII letter case: one letter A-Z or digit 0-9
/// (its character code), or SPACE, ENTER, TAB, BACKSPACE, the four arrows RIGHT, LEFT, DOWN, UP,
/// F2-F4, F6-F9, SHIFT, CTRL, ALT (the left-hand modifiers). -1 for anything else: F1, F5 and
/// Escape are the game's own keys and have no name.
int ParseKeyName(std::string_view name);

}  // namespace qv
