/*
 * Tells whether Shift is down from one key-map snapshot over a short-lived X connection, unless a
 * hook, guarded by the mutex, answers instead.
 */
#include "platform/Keyboard.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <mutex>

#include "platform/Environment.h"

namespace qv::platform {
namespace {

std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}

ShiftHeldHook& Hook() {
  static ShiftHeldHook hook;
  return hook;
}

bool KeyDown(Display* display, const char* keys, KeySym symbol) {
  KeyCode code = XKeysymToKeycode(display, symbol);
  // The map has one bit per key code: code 50 is bit 2 of byte 6. Code 0 means no key carries the
  // symbol.
  return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
}

}  // namespace

void SetShiftHeldHook(ShiftHeldHook hook) {
  std::lock_guard lock(HookMutex());
  Hook() = std::move(hook);
}

bool ShiftHeld() {
  ShiftHeldHook hook;
  {
    std::lock_guard lock(HookMutex());
    // Copied so the hook runs unlocked and may itself call SetShiftHeldHook.
    hook = Hook();
  }
  if (hook) return hook();
  auto name = GetEnv("DISPLAY");
  if (!name || name->empty()) return false;
  Display* display = XOpenDisplay(name->c_str());
  if (!display) return false;
  char keys[32] = {};
  XQueryKeymap(display, keys);
  bool held = KeyDown(display, keys, XK_Shift_L) || KeyDown(display, keys, XK_Shift_R);
  XCloseDisplay(display);
  return held;
}

}  // namespace qv::platform
