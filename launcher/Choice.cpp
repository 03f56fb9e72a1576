/*
 * Turns settings, environment text and frame numbers into plain answers for the launcher, without
 * keeping state. The strings from ModeName serve both as the saved mode and as the scripted button
 * names, so ReadSavedChoice, RowPressed and PressProblem must all change with them.
 */
#include "launcher/Choice.h"

#include <cmath>
#include <cstdlib>

#include "app/core/Json.h"
#include "app/core/Log.h"

namespace qv::launcher {

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::Vulkan: return "vulkan";
    case Mode::Vr: return "vr";
    default: return "normal";
  }
}

SavedChoice ReadSavedChoice(const nlohmann::json& settings, bool vrFlag, bool vrOffered) {
  const nlohmann::json* launcher = json::Member(settings, "launcher");
  // Static, because the pointer set below must stay valid while the members are read.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (!launcher || !launcher->is_object()) launcher = &kEmpty;
  SavedChoice choice;
  const nlohmann::json* mode = json::Member(*launcher, "mode");
  if (mode && mode->is_string()) {
    const auto& name = mode->get_ref<const std::string&>();
    // An unknown string means Normal even with the vr flag set; the flag counts only when no
    // string is saved.
    choice.mode = name == "vulkan" ? Mode::Vulkan : name == "vr" ? Mode::Vr : Mode::Normal;
  } else {
    choice.mode = vrFlag ? Mode::Vr : Mode::Normal;
  }
  // Runs after both branches, so neither a saved "vr" nor the flag can select VR when it is not
  // offered.
  if (choice.mode == Mode::Vr && !vrOffered) choice.mode = Mode::Normal;
  choice.remember = json::ReadBool(*launcher, "remember", false);
  return choice;
}

void WriteChoice(nlohmann::json& settings, Mode mode, bool remember) {
  // Assigning by key throws on JSON values such as arrays, so anything but an object is replaced
  // first.
  if (!settings.is_object()) settings = nlohmann::json::object();
  settings["launcher"] = {{"mode", ModeName(mode)}, {"remember", remember}};
}

bool RowPressed(bool clicked, int frame, const std::string& press, Mode row, bool enabled) {
  if (clicked) return true;
  // The exact frame match makes the scripted press fire once. A real click has already returned
  // above, without looking at `enabled`.
  if (frame != kPressFrame || !enabled) return false;
  return press == ModeName(row) || (press == "play" && row == Mode::Normal);
}

bool UpdatePressed(bool clicked, int frame, const std::string& press) {
  return clicked || (press == "update" && frame > kPressFrame);
}

// The names accepted here must match those RowPressed acts on, or a run would wait for a press
// that never happens.
std::string PressProblem(const std::string& press, int frame, const PressView& view) {
  if (press.empty()) return {};
  const std::string named = "QV_LAUNCHER_PRESS=" + press;
  if (press == "update") {
    if (frame <= kPressFrame) return {};
    // Failure is tested first, so its own error text is reported rather than a missing offer.
    if (view.failed) return named + ", but the update failed (" + view.error + ")";
    if (view.checkEnded && !view.offered) return named + ", but no update is offered";
    return {};
  }
  if (frame != kPressFrame) return {};
  if (press == "vr" && !view.vrOffered) return named + ", but \"Play in VR\" is disabled (no VR software found)";
  if (press != "play" && press != "normal" && press != "vulkan" && press != "vr") return named + " names no button";
  return {};
}

std::optional<double> LauncherTimeout(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(text->c_str(), &end);
  // Rejects text without a number, trailing characters ("5s" stops at the s), and infinity.
  // Writing !(seconds > 0.0) also catches NaN, which `seconds <= 0.0` would let through.
  if (end == text->c_str() || *end != '\0' || !(seconds > 0.0) || !std::isfinite(seconds)) {
    Log(kLogWarn, "Launcher: QV_LAUNCHER_TIMEOUT=%s is not a number of seconds above 0; ignored", text->c_str());
    return std::nullopt;
  }
  return seconds;
}

const char* ProgressLabel(float progress) { return progress < 0.9f ? "Downloading..." : "Checking..."; }

}  // namespace qv::launcher
