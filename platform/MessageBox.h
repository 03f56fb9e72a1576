#pragma once
// Modal error message for the player. The text always goes to standard error; with a display
// it is also shown in a dialog box (zenity, else xmessage) that blocks until it is closed.
#include <functional>
#include <string>

namespace qv::platform {

void ShowErrorBox(const std::string& caption, const std::string& text);

/// Tests replace the dialog with a capture: while a hook is set, ShowErrorBox calls only it.
using ErrorBoxHook = std::function<void(const std::string& caption, const std::string& text)>;
void SetErrorBoxHook(ErrorBoxHook hook);

}  // namespace qv::platform
