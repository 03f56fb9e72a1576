#pragma once
// The 18 named input actions and their bindings. Each action is held down by any of four bindings
// (a key, a second key, a mouse button, a gamepad button or trigger) or by the VR controllers;
// the player rebinds them in the pause menu, scripts query them by name, and settings.json keeps
// them in its "input" object.
//
// Main thread only.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <glm/vec2.hpp>
#include <nlohmann/json_fwd.hpp>

#include "app/core/InputAction.h"

namespace qv {

class Window;

/// Gamepad binding values beyond GLFW's buttons 0-14.
inline constexpr int kGamepadLeftTrigger = 100;
inline constexpr int kGamepadRightTrigger = 101;
inline constexpr int kGamepadButtonCount = 15;

/// Four bindings of one action; -1 is unbound.
struct ActionBinding {
  int key = -1;          // GLFW key code
  int secondKey = -1;    // GLFW key code
  int mouseButton = -1;  // 0 left, 1 right, 2 middle
  int gamepad = -1;      // GLFW gamepad button 0-14, or kGamepadLeftTrigger / kGamepadRightTrigger

  bool operator==(const ActionBinding&) const = default;
};

/// One gamepad's state as GLFW reports it.
struct GamepadState {
  std::array<bool, kGamepadButtonCount> buttons{};
  /// Left x, left y (down positive), right x, right y (down positive), left trigger, right
  /// trigger (triggers rest at -1 and reach 1).
  std::array<float, 6> axes{0.0f, 0.0f, 0.0f, 0.0f, -1.0f, -1.0f};
};

/// Where gamepad state comes from: the first connected gamepad, or nothing when none is.
using GamepadSource = std::function<std::optional<GamepadState>()>;

/// The fixed label of the VR controller input mapped to the action ("-" when none).
const char* VrControlName(InputAction action);
/// A key's label: the keyboard layout's name for printable keys (letters upper-cased), else a
/// fixed English name ("Space", "F1", "Shift", ... or "Key <code>"); empty for -1.
std::string KeyName(int key);

class Input {
 public:
  Input();

  /// Once per frame after `Window::Poll`: reads the gamepad, captures a running rebinding and
  /// computes every action's state.
  void Update(const Window& window);

  bool IsDown(InputAction action) const { return down_[Index(action)]; }
  /// Down this frame and not the previous one.
  bool WasPressed(InputAction action) const { return down_[Index(action)] && !previous_[Index(action)]; }
  /// (x right, y forward) from keys, the left stick and the VR stick; length at most 1.
  glm::vec2 MoveVector() const;
  /// This frame's look change in degrees from the mouse and the right stick. The player adds x to
  /// the camera's yaw and subtracts y from its pitch.
  glm::vec2 LookDelta(float dt) const;

  /// Captures the next key/mouse button (gamepad false) or gamepad input (true) as the action's
  /// binding; the two frames after this call never capture, so the click that started it is not
  /// taken. Every action reads up while it runs.
  void StartRebind(InputAction action, bool gamepad);
  /// The action being captured, or nothing.
  std::optional<InputAction> RebindingAction() const;
  bool RebindingGamepad() const { return rebindGamepad_; }
  /// Restores the default bindings; sensitivities and invert y stay.
  void ResetBindings();

  /// Reads settings.json's "input" object; a value of the wrong kind counts as absent.
  void LoadBindings(const nlohmann::json& input);
  nlohmann::json SaveBindings() const;

  std::string KeyboardLabel(InputAction action) const;
  std::string GamepadLabel(InputAction action) const;
  /// The VR control when vr, else the gamepad's label while one is connected, else the keyboard's.
  std::string ActionLabel(InputAction action, bool vr) const;

  const ActionBinding& Binding(InputAction action) const { return bindings_[Index(action)]; }
  void SetBinding(InputAction action, const ActionBinding& binding) { bindings_[Index(action)] = binding; }
  bool GamepadConnected() const { return gamepadConnected_; }

  /// Replaces where gamepad state comes from (GLFW's joysticks by default); tests drive it.
  void SetGamepadSource(GamepadSource source) { gamepadSource_ = std::move(source); }

  /// Degrees of look change per pixel of cursor motion.
  float mouseSensitivity = 0.1f;
  /// Whether the cursor turns the view; off in test mode.
  bool mouseLook = true;
  /// Degrees of look change per second at full stick deflection.
  float stickSensitivity = 160.0f;
  bool invertY = false;
  /// Written by the VR step every frame: a set flag holds its action down.
  std::array<bool, kInputActionCount> vrActions{};
  /// Written by the VR step: (x right, y forward).
  glm::vec2 vrStick{0.0f};

 private:
  static int Index(InputAction action) { return static_cast<int>(action); }
  void CaptureRebind();
  bool BindingHeld(const ActionBinding& binding) const;

  std::array<ActionBinding, kInputActionCount> bindings_;
  const Window* window_ = nullptr;
  GamepadSource gamepadSource_;
  bool gamepadConnected_ = false;
  GamepadState gamepad_;
  std::array<bool, kGamepadButtonCount> previousGamepadButtons_{};
  std::array<bool, kInputActionCount> down_{};
  std::array<bool, kInputActionCount> previous_{};
  int rebindAction_ = -1;
  bool rebindGamepad_ = false;
  int rebindDelay_ = 0;
};

}  // namespace qv
