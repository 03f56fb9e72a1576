#pragma once
// The launcher's decisions that need no window: the saved choice in settings.json, and which
// button a scripted run (QV_LAUNCHER_PRESS) presses at which frame.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "launcher/Launcher.h"

namespace qv::launcher {

/// The frame at which QV_LAUNCHER_PRESS presses a mode button (and after which it presses
/// "Update now"), and the frame QV_LAUNCHER_SCREENSHOT is taken at.
inline constexpr int kPressFrame = 100;
inline constexpr int kScreenshotFrame = 90;

/// "vulkan" for Vulkan, "vr" for Vr, "normal" for every other value.
const char* ModeName(Mode mode);

/// The choice settings.json remembers. A "launcher" value or members of the wrong kind count as
/// absent: the mode defaults to Vr when the game's vr flag is set, else Normal; remember to false.
struct SavedChoice {
  Mode mode = Mode::Normal;
  bool remember = false;
};
SavedChoice ReadSavedChoice(const nlohmann::json& settings, bool vrFlag, bool vrOffered);

/// Replaces the settings' whole "launcher" value with {"mode", "remember"}; other keys stay.
void WriteChoice(nlohmann::json& settings, Mode mode, bool remember);

/// Whether a mode row counts as pressed this frame: clicked, or the scripted press names it (its
/// saved name, or "play" for Normal) at exactly kPressFrame, and the row is enabled.
bool RowPressed(bool clicked, int frame, const std::string& press, Mode row, bool enabled);

/// Whether "Update now" counts as pressed: clicked, or the scripted press is "update" after
/// kPressFrame.
bool UpdatePressed(bool clicked, int frame, const std::string& press);

/// What a scripted run's press is waiting on, for PressProblem.
struct PressView {
  bool vrOffered = false;
  bool checkEnded = false;  // the feed check is over, or there was none to make
  bool offered = false;     // the feed offers a newer version
  bool failed = false;      // the pressed update failed
  std::string error;        // and why
};

/// Why the scripted press can never be carried out, empty while it still may be: at kPressFrame
/// a name that is no button, or a button that is disabled; after it, "update" once the check
/// ended without offering one, or once the update failed. A scripted run ends on it rather than
/// waiting for a press that will not come.
std::string PressProblem(const std::string& press, int frame, const PressView& view);

/// The value of QV_LAUNCHER_TIMEOUT in seconds: nothing when unset; a warning and nothing when it
/// is not a number of seconds above 0.
std::optional<double> LauncherTimeout(const std::optional<std::string>& text);

/// The download bar's label: "Downloading..." below 0.9, "Checking..." from 0.9 on.
const char* ProgressLabel(float progress);

}  // namespace qv::launcher
