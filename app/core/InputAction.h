#pragma once
// The 18 named input actions. Their names are what settings.json, the pause menu and scripts use,
// so the table sits below both the input service and the scripts.
#include <optional>
#include <string_view>

namespace qv {

/// Index 0-17, in this fixed order.
enum class InputAction : int {
  Forward,
  Back,
  Left,
  Right,
  Jump,
  Sprint,
  Use,
  Grab,
  Throw,
  Fly,
  FlyUp,
  FlyDown,
  Respawn,
  Pause,
  View,
  Crouch,
  Holster,
  SwitchWeapon,
};
inline constexpr int kInputActionCount = 18;

/// Exact, case-sensitive match against the 18 names.
std::optional<InputAction> FindInputAction(std::string_view name);
/// "forward", "back", ... "switch_weapon".
const char* InputActionName(InputAction action);

}  // namespace qv
