/*
 * Turns keyboard, mouse, gamepad and VR state into held actions, a movement vector and a look
 * delta, and lets actions be rebound. Update drives it and has to run each frame before the
 * queries: it polls the gamepad, serves a pending rebind, then keeps the old action states and
 * samples the bindings anew. Bindings start from a table of defaults, are replaced by LoadBindings
 * or a captured press, and leave as JSON through SaveBindings. Keyboard and gamepad labels are
 * built from the same bindings and so follow a rebind, while the VR names are fixed.
 */
#include "app/Input.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/core/Json.h"
#include "app/Window.h"

namespace qv {
namespace {

// One row of the table: key, second key, mouse button and gamepad control, with -1 for an empty
// slot, then the VR control's name for labels.
struct ActionInfo {
  ActionBinding defaults;
  const char* vrControl;
};

// Indexed by InputAction. Key codes are GLFW's.
constexpr ActionInfo kActions[kInputActionCount] = {
    {{87, 265, -1, -1}, "Left Stick"},                    // forward
    {{83, 264, -1, -1}, "Left Stick"},                    // back
    {{65, 263, -1, -1}, "Left Stick"},                    // left
    {{68, 262, -1, -1}, "Left Stick"},                    // right
    {{32, -1, -1, 0}, "A"},                               // jump
    {{340, -1, -1, 9}, "Left Stick Click"},               // sprint
    {{69, -1, -1, 2}, "Right Grip"},                      // use
    {{-1, -1, 0, 5}, "Right Trigger"},                    // grab
    {{-1, -1, 1, kGamepadRightTrigger}, "Left Trigger"},  // throw
    {{86, -1, -1, 11}, "-"},                              // fly
    {{69, 32, -1, 0}, "-"},                               // fly_up
    {{81, 341, -1, 1}, "-"},                              // fly_down
    {{82, -1, -1, 6}, "Left Grip"},                       // respawn
    {{256, -1, -1, 7}, "Y"},                              // pause
    {{67, -1, -1, 10}, "-"},                              // view
    {{341, -1, -1, 1}, "B"},                              // crouch
    {{72, -1, -1, 13}, "X"},                              // holster
    {{81, -1, -1, 3}, "Right Stick Click"},               // switch_weapon
};

// Indexed by GLFW's gamepad button number, the index PollGlfwGamepad copies by, so the order must
// not change.
constexpr const char* kGamepadButtonLabels[kGamepadButtonCount] = {
    "A", "B", "X", "Y", "LB", "RB", "Back", "Start", "Guide", "L3", "R3", "D-Up", "D-Right", "D-Down", "D-Left"};

/// Triggers hold an action past this (axis -1 at rest, 1 fully pressed)...
constexpr float kTriggerHoldThreshold = 0.3f;
/// ...and are captured during rebinding only past this, so a resting or brushed trigger is not.
constexpr float kTriggerCaptureThreshold = 0.5f;
/// Stick dead zones as a fraction of full deflection.
constexpr float kMoveDeadZone = 0.2f;
constexpr float kLookDeadZone = 0.15f;
// Left, right and middle, the three buttons KeyboardLabel can name.
constexpr int kMouseButtonsCapturable = 3;
// Updates that pass before a rebind listens, so the press that started it is not captured: with 2,
// the third Update is the first to look.
constexpr int kRebindDelayFrames = 2;

// The first of GLFW's 16 joystick slots that is a gamepad with a readable state.
std::optional<GamepadState> PollGlfwGamepad() {
  if (!Window::GlfwActive()) return std::nullopt;
  for (int id = GLFW_JOYSTICK_1; id <= GLFW_JOYSTICK_LAST; ++id) {
    GLFWgamepadstate state;
    // The state is read only from a joystick with a gamepad mapping, and that read can still fail
    // if the device has just gone; either way the next slot is tried.
    if (glfwJoystickIsGamepad(id) != GLFW_TRUE || glfwGetGamepadState(id, &state) != GLFW_TRUE) continue;
    GamepadState pad;
    for (int b = 0; b < kGamepadButtonCount; ++b) pad.buttons[b] = state.buttons[b] == GLFW_PRESS;
    // GLFW's order: 0 and 1 are the left stick, 2 and 3 the right stick, 4 and 5 the left and
    // right triggers.
    for (int a = 0; a < 6; ++a) pad.axes[a] = state.axes[a];
    return pad;
  }
  return std::nullopt;
}

// Adds a stick's contribution past a dead zone, rescaled linearly so that full deflection
// contributes length 1.
glm::vec2 StickPastDeadZone(glm::vec2 stick, float deadZone) {
  const float length = std::sqrt(stick.x * stick.x + stick.y * stick.y);
  // Also keeps a stick at rest, of length 0, from reaching the division below.
  if (length <= deadZone) return glm::vec2(0.0f);
  // Starts from 0 at the dead zone's edge, so movement does not jump: with a zone of 0.2, a length
  // of 0.6 gives 0.4 / 0.8 = 0.5.
  return stick / length * ((length - deadZone) / (1.0f - deadZone));
}

}  // namespace

const char* VrControlName(InputAction action) { return kActions[static_cast<int>(action)].vrControl; }

std::string KeyName(int key) {
  if (key == -1) return "";
  // Asks GLFW first, so a printable key carries the name it has in the user's keyboard layout.
  // Keys without such a name return null and fall through to the fixed names.
  if (Window::GlfwActive() && key >= Window::kFirstSampledKey && key <= Window::kLastSampledKey) {
    if (const char* name = glfwGetKeyName(key, 0)) {
      std::string text = name;
      for (char& c : text) {
        // Only ASCII letters are raised; the bytes of other UTF-8 characters stay untouched.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return text;
    }
  }
  switch (key) {
    case 32: return "Space";
    case 256: return "Esc";
    case 257: return "Enter";
    case 258: return "Tab";
    case 259: return "Backspace";
    case 262: return "Right";
    case 263: return "Left";
    case 264: return "Down";
    case 265: return "Up";
    case 340: return "Shift";
    case 341: return "Ctrl";
    case 342: return "Alt";
    case 344: return "R-Shift";
    case 345: return "R-Ctrl";
    default: break;
  }
  // F1 is 290, so 290 - 289 gives "F1" and 314 gives "F25".
  if (key >= 290 && key <= 314) return "F" + std::to_string(key - 289);
  return "Key " + std::to_string(key);
}

Input::Input() : gamepadSource_(PollGlfwGamepad) { ResetBindings(); }

void Input::ResetBindings() {
  for (int i = 0; i < kInputActionCount; ++i) bindings_[i] = kActions[i].defaults;
}

// Only records the request; the binding changes once CaptureRebind sees a press. A second call
// replaces a rebind still waiting.
void Input::StartRebind(InputAction action, bool gamepad) {
  rebindAction_ = Index(action);
  rebindGamepad_ = gamepad;
  rebindDelay_ = kRebindDelayFrames;
}

std::optional<InputAction> Input::RebindingAction() const {
  if (rebindAction_ < 0) return std::nullopt;
  return static_cast<InputAction>(rebindAction_);
}

void Input::Update(const Window& window) {
  // Saved before the new poll, so CaptureRebind can tell a fresh press from a button already held.
  previousGamepadButtons_ = gamepad_.buttons;
  // Kept beyond this call: LookDelta reads it later, so the window must outlive those queries.
  window_ = &window;
  const std::optional<GamepadState> pad = gamepadSource_ ? gamepadSource_() : std::nullopt;
  gamepadConnected_ = pad.has_value();
  // Without a gamepad the state is reset, so the buttons of one that was unplugged do not stay
  // pressed.
  gamepad_ = pad.value_or(GamepadState{});

  if (rebindAction_ >= 0) CaptureRebind();

  previous_ = down_;
  for (int i = 0; i < kInputActionCount; ++i) {
    // While a rebind is waiting all actions read as up, so what is pressed in the meantime
    // triggers nothing.
    down_[i] = rebindAction_ < 0 && (BindingHeld(bindings_[i]) || vrActions[i]);
  }
}

void Input::CaptureRebind() {
  if (rebindDelay_ > 0) {
    --rebindDelay_;
    return;
  }
  ActionBinding& binding = bindings_[rebindAction_];
  if (rebindGamepad_) {
    int captured = -1;
    // Takes the lowest-numbered button that has just gone down; one held since before does not
    // count.
    for (int b = 0; b < kGamepadButtonCount && captured < 0; ++b) {
      if (gamepad_.buttons[b] && !previousGamepadButtons_[b]) captured = b;
    }
    if (captured < 0 && gamepad_.axes[5] > kTriggerCaptureThreshold) captured = kGamepadRightTrigger;
    if (captured < 0 && gamepad_.axes[4] > kTriggerCaptureThreshold) captured = kGamepadLeftTrigger;
    // Nothing pressed yet: rebindAction_ stays set and the next Update tries again.
    if (captured < 0) return;
    binding.gamepad = captured;
  } else {
    int key = -1;
    for (int k = Window::kFirstSampledKey; k <= Window::kLastSampledKey && key < 0; ++k) {
      if (window_->KeyPressed(k)) key = k;
    }
    int button = -1;
    // Looked at only when no key was pressed, so a key wins over a click in the same frame.
    for (int b = 0; b < kMouseButtonsCapturable && key < 0 && button < 0; ++b) {
      if (window_->MousePressed(b)) button = b;
    }
    // A key or a click replaces the key, second key and mouse slots together, leaving the gamepad
    // slot alone. Other actions are not checked for the same key; the defaults already share some,
    // such as 69 for use and fly_up.
    if (key >= 0) {
      binding.key = key;
      binding.secondKey = -1;
      binding.mouseButton = -1;
    } else if (button >= 0) {
      binding.key = -1;
      binding.secondKey = -1;
      binding.mouseButton = button;
    } else {
      return;
    }
  }
  rebindAction_ = -1;
}

bool Input::BindingHeld(const ActionBinding& binding) const {
  // No window is known before the first Update, so nothing is held.
  if (!window_) return false;
  if (binding.key >= 0 && window_->KeyDown(binding.key)) return true;
  if (binding.secondKey >= 0 && window_->KeyDown(binding.secondKey)) return true;
  if (binding.mouseButton >= 0 && window_->MouseDown(binding.mouseButton)) return true;
  if (!gamepadConnected_) return false;
  // The trigger codes must lie outside the button range, or they would be read here as buttons.
  // Any other code, as a settings file may hold, ends in false.
  if (binding.gamepad >= 0 && binding.gamepad < kGamepadButtonCount) return gamepad_.buttons[binding.gamepad];
  // A trigger's axis runs from -1 to 1, so 0.3 is reached at 65% of its travel.
  if (binding.gamepad == kGamepadLeftTrigger) return gamepad_.axes[4] > kTriggerHoldThreshold;
  if (binding.gamepad == kGamepadRightTrigger) return gamepad_.axes[5] > kTriggerHoldThreshold;
  return false;
}

glm::vec2 Input::MoveVector() const {
  auto held = [&](InputAction action) { return IsDown(action) ? 1.0f : 0.0f; };
  glm::vec2 move(held(InputAction::Right) - held(InputAction::Left),
                 held(InputAction::Forward) - held(InputAction::Back));
  // GLFW's stick y is negative when pushed up, so it is negated to make forward positive.
  if (gamepadConnected_) move += StickPastDeadZone({gamepad_.axes[0], -gamepad_.axes[1]}, kMoveDeadZone);
  move += StickPastDeadZone(vrStick, kMoveDeadZone);
  const float length = std::sqrt(move.x * move.x + move.y * move.y);
  // Caps the sum of keys and sticks: forward plus right is (1, 1) and becomes about (0.71, 0.71),
  // no faster than straight ahead. Shorter vectors keep their length for slow walking.
  return length > 1.0f ? move / length : move;
}

glm::vec2 Input::LookDelta(float dt) const {
  glm::vec2 look(0.0f);
  // A cursor delta is already a distance for the frame, so unlike the stick's turning rate below
  // it is not multiplied by dt.
  if (window_ && mouseLook) look = window_->CursorDelta() * mouseSensitivity;
  if (gamepadConnected_) {
    const glm::vec2 stick(gamepad_.axes[2], gamepad_.axes[3]);
    const float length = std::sqrt(stick.x * stick.x + stick.y * stick.y);
    if (length > kLookDeadZone) {
      // A squared response past the dead zone: fine aim near the centre, fast turns at the edge.
      const float m = (length - kLookDeadZone) / (1.0f - kLookDeadZone);
      // stick / length is the bare direction, scaled by m squared: a length of 0.575 gives m = 0.5
      // and a quarter of the full turning speed.
      look += stick / length * m * m * stickSensitivity * dt;
    }
  }
  if (invertY) look.y = -look.y;
  return look;
}

// Each value that is missing keeps its present setting, so a partial object changes only what it
// names.
void Input::LoadBindings(const nlohmann::json& input) {
  if (!input.is_object()) return;
  mouseSensitivity = static_cast<float>(json::ReadNumber(input, "mouse_sensitivity", mouseSensitivity));
  stickSensitivity = static_cast<float>(json::ReadNumber(input, "stick_sensitivity", stickSensitivity));
  invertY = json::ReadBool(input, "invert_y", invertY);

  const nlohmann::json* bindings = json::Member(input, "bindings");
  if (!bindings || !bindings->is_object()) return;
  for (int i = 0; i < kInputActionCount; ++i) {
    const nlohmann::json* entry = json::Member(*bindings, InputActionName(static_cast<InputAction>(i)));
    // The four slots are key, second key, mouse button and gamepad, in the order SaveBindings
    // writes. An entry of another shape leaves that action's binding as it was.
    if (!entry || !entry->is_array() || entry->size() != 4) continue;
    std::array<int, 4> values;
    bool valid = true;
    // Stops at the first slot that does not convert, leaving the later ones unset, so values may
    // be used only when valid is true.
    for (size_t slot = 0; slot < 4 && valid; ++slot) {
      const std::optional<int> value = json::ToInt((*entry)[slot]);
      valid = value.has_value();
      values[slot] = value.value_or(-1);
    }
    // An array holding anything but numbers is treated as absent, like any value of the wrong kind.
    if (valid) bindings_[i] = ActionBinding{values[0], values[1], values[2], values[3]};
  }
}

nlohmann::json Input::SaveBindings() const {
  nlohmann::json bindings = nlohmann::json::object();
  for (int i = 0; i < kInputActionCount; ++i) {
    const ActionBinding& b = bindings_[i];
    // Four plain numbers in braces become a JSON array: forward's defaults are written as [87,
    // 265, -1, -1].
    bindings[InputActionName(static_cast<InputAction>(i))] = {b.key, b.secondKey, b.mouseButton, b.gamepad};
  }
  // Pairs that each begin with a string make nlohmann::json build an object here, not an array.
  return {{"mouse_sensitivity", mouseSensitivity},
          {"stick_sensitivity", stickSensitivity},
          {"invert_y", invertY},
          {"bindings", bindings}};
}

std::string Input::KeyboardLabel(InputAction action) const {
  const ActionBinding& b = Binding(action);
  // A mouse button takes the label alone, even if a loaded binding also holds keys.
  if (b.mouseButton >= 0) {
    return b.mouseButton == 0 ? "Left Mouse" : b.mouseButton == 1 ? "Right Mouse" : "Middle Mouse";
  }
  std::string label = KeyName(b.key);
  // Both keys are shown when set, as in "Space / Ctrl"; with neither, the label is "-".
  if (b.secondKey != -1) {
    if (!label.empty()) label += " / ";
    label += KeyName(b.secondKey);
  }
  return label.empty() ? "-" : label;
}

std::string Input::GamepadLabel(InputAction action) const {
  const int gamepad = Binding(action).gamepad;
  if (gamepad == kGamepadLeftTrigger) return "LT";
  if (gamepad == kGamepadRightTrigger) return "RT";
  if (gamepad >= 0 && gamepad < kGamepadButtonCount) return kGamepadButtonLabels[gamepad];
  return "-";
}

std::string Input::ActionLabel(InputAction action, bool vr) const {
  // VR comes first, then a connected gamepad, then keyboard and mouse, so plugging in a gamepad
  // changes the labels at the next Update.
  if (vr) return VrControlName(action);
  return gamepadConnected_ ? GamepadLabel(action) : KeyboardLabel(action);
}

}  // namespace qv
