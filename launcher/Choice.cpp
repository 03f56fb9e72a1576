#include "launcher/Choice.h"

#include "app/core/Json.h"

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
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (!launcher || !launcher->is_object()) launcher = &kEmpty;
  SavedChoice choice;
  const nlohmann::json* mode = json::Member(*launcher, "mode");
  if (mode && mode->is_string()) {
    const auto& name = mode->get_ref<const std::string&>();
    choice.mode = name == "vulkan" ? Mode::Vulkan : name == "vr" ? Mode::Vr : Mode::Normal;
  } else {
    choice.mode = vrFlag ? Mode::Vr : Mode::Normal;
  }
  if (choice.mode == Mode::Vr && !vrOffered) choice.mode = Mode::Normal;
  choice.remember = json::ReadBool(*launcher, "remember", false);
  return choice;
}

void WriteChoice(nlohmann::json& settings, Mode mode, bool remember) {
  if (!settings.is_object()) settings = nlohmann::json::object();
  settings["launcher"] = {{"mode", ModeName(mode)}, {"remember", remember}};
}

bool RowPressed(bool clicked, int frame, const std::string& press, Mode row, bool enabled) {
  if (clicked) return true;
  if (frame != kPressFrame || !enabled) return false;
  return press == ModeName(row) || (press == "play" && row == Mode::Normal);
}

bool UpdatePressed(bool clicked, int frame, const std::string& press) {
  return clicked || (press == "update" && frame > kPressFrame);
}

const char* ProgressLabel(float progress) { return progress < 0.9f ? "Downloading..." : "Checking..."; }

}  // namespace qv::launcher
