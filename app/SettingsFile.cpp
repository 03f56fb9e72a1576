// settings.json at shutdown and after pause or fullscreen changes.
#include "app/Application.h"
#include "app/core/UserData.h"

namespace qv {

SettingsTargets Application::Targets() {
  return {&input_, &audio_.volume, &camera_.fov, &renderer_.settings, &vrScale_, &vrFullGraphics_};
}

void Application::ReadSettingsFile(QualityPreset gpuTier, const std::string& gpuName) {
  nlohmann::json document = ReadJsonObjectFile(settingsPath_);
  ApplyFirstRunPreset(document, renderer_.settings, gpuTier, gpuName);
  if (auto fullscreen = ReadSettingsDocument(document, KeepsWindowMode(options_), Targets())) {
    window_.SetFullscreen(*fullscreen);
  }
  ApplySettingsOverrides(options_, renderer_.settings, vrScale_, vrFullGraphics_);
}

void Application::SaveSettings() {
  if (SettingsSaveSkipped(options_)) return;
  std::optional<bool> fullscreen;
  if (!KeepsWindowMode(options_)) fullscreen = window_.IsFullscreen();
  SettingsTargets targets = Targets();
  // VR's lighter graphics are not the player's choice: the file keeps the desktop's.
  RenderSettings desktop = renderer_.settings;
  if (xr_.HasSession()) {
    qv::RestoreDesktopGraphics(desktop, savedDesktopGraphics_);
    targets.render = &desktop;
  }
  WriteSettingsFile(settingsPath_, targets, fullscreen);
}

}  // namespace qv
