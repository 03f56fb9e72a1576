/*
 * Labels actions for scripts by the current VR state.
 */
#include "app/ScriptDeviceBridge.h"

#include "xr/Xr.h"

namespace qv {

// Not inline: the call needs Xr's full definition.
std::string ScriptDeviceBridge::ActionLabel(InputAction action) const {
  return input_.ActionLabel(action, xr_.IsRunning());
}

}  // namespace qv
