#pragma once
// The keyboard's state outside any window, for choices made before a window exists.
#include <functional>

namespace qv::platform {

/// True while a Shift key is held down at this moment (asked of the X server's key map). False
/// without a display. Tests cannot hold a key under Xvfb, so the hook stands in for it.
bool ShiftHeld();

/// While a hook is set, ShiftHeld returns its answer and asks nothing of the display.
using ShiftHeldHook = std::function<bool()>;
void SetShiftHeldHook(ShiftHeldHook hook);

}  // namespace qv::platform
