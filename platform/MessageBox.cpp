/*
 * Hands an error to the hook if one is set, else prints it and then tries a dialog program when
 * there is a display.
 */
#include "platform/MessageBox.h"

#include <cstdio>
#include <mutex>

#include "platform/Environment.h"
#include "platform/Process.h"

namespace qv::platform {
namespace {

std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}

ErrorBoxHook& Hook() {
  static ErrorBoxHook hook;
  return hook;
}

}  // namespace

void SetErrorBoxHook(ErrorBoxHook hook) {
  std::lock_guard lock(HookMutex());
  Hook() = std::move(hook);
}

void ShowErrorBox(const std::string& caption, const std::string& text) {
  ErrorBoxHook hook;
  {
    std::lock_guard lock(HookMutex());
    // The copy is called after the lock is released, so a hook that calls SetErrorBoxHook does not
    // deadlock.
    hook = Hook();
  }
  if (hook) {
    hook(caption, text);
    return;
  }
  // Printed before a dialog can block, and the only report when neither program is found.
  std::fprintf(stderr, "%s\n%s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
  if (!HasDisplay()) return;
  // The text is passed as one argument, never through a shell, so nothing in it is interpreted.
  if (ProgramOnPath("zenity")) {
    // Without --no-markup zenity would parse the text as Pango markup, where a bare "&" or "<" is
    // an error.
    RunProcessAndWait({"zenity", "--error", "--no-markup", "--title=" + caption, "--text=" + text});
  } else if (ProgramOnPath("xmessage")) {
    RunProcessAndWait({"xmessage", "-center", "-title", caption, text});
  }
}

}  // namespace qv::platform
