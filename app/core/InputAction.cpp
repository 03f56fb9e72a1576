#include "app/core/InputAction.h"

namespace qv {
namespace {

// Indexed by InputAction. Views, so that a lookup compares lengths first and never measures.
constexpr std::string_view kActionNames[kInputActionCount] = {
    "forward", "back",   "left",     "right",   "jump",  "sprint", "use",    "grab",    "throw",
    "fly",     "fly_up", "fly_down", "respawn", "pause", "view",   "crouch", "holster", "switch_weapon",
};

}  // namespace

std::optional<InputAction> FindInputAction(std::string_view name) {
  for (int i = 0; i < kInputActionCount; ++i) {
    if (name == kActionNames[i]) return static_cast<InputAction>(i);
  }
  return std::nullopt;
}

const char* InputActionName(InputAction action) { return kActionNames[static_cast<int>(action)].data(); }

}  // namespace qv
