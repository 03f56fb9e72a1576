#pragma once
// settings.json: the player's choices between runs (input bindings and sensitivities, master
// volume, fullscreen, field of view, graphics). It lies in the game's user data folder and also
// carries keys that belong to others (the launcher's "launcher" object): saving rewrites only the
// engine's keys and keeps every other one.
//
// Precedence of the render settings: the renderer's defaults, the first-run preset (only when the
// file has no "graphics"), the file, then the command line and the environment. A run with such
// overrides, a benchmark or test scripts never saves, so an override never becomes the player's
// choice. Main thread only.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/AppOptions.h"

namespace qv {

class Input;
struct RenderSettings;
enum class QualityPreset : int;

inline constexpr const char* kSettingsFileName = "settings.json";

/// The values the file holds, in the services that own them (the application points these at
/// its members; tests at their own).
struct SettingsTargets {
  Input* input;            // "input": Input::LoadBindings / Input::SaveBindings
  float* volume;           // "volume": AudioSystem::volume (linear gain)
  float* fov;              // "fov": Camera::fov (degrees)
  RenderSettings* render;  // "graphics": the renderer's settings
  float* vrScale;          // "graphics"."vr_scale": the VR render scale
  bool* vrFullGraphics;    // "graphics"."vr_graphics": "full" (true) or "light"
};

/// Test mode (test scripts with a time-out) or a "--screenshot" run: the window mode comes from
/// game.json and the command line only, and "fullscreen" is neither applied nor stored.
bool KeepsWindowMode(const AppOptions& options);

/// First run on this machine: the document is not an object or has no "graphics" key. Then the
/// tier chosen for this GPU (QualityForGpu, computed by the start-up before the renderer starts)
/// is applied and "Graphics quality: %s (first run on %s)" logged with the GPU's name; true when
/// it was.
bool ApplyFirstRunPreset(const nlohmann::json& document, RenderSettings& render, QualityPreset gpuTier,
                         const std::string& gpuName);

/// Reads the document (from ReadJsonFile) into the targets: "input", then "volume" (default 1)
/// and "fov" (default the current value), then the "graphics" keys, each with its current value
/// as default, logging "Graphics quality: %s (saved settings)" before "aa" is read. A value of the
/// wrong kind or a number that is not finite counts as absent; numbers are clamped: volume 0..1,
/// fov 1..179, shadow_resolution 512..4096, shadow_distance 1..1000, render_scale and vr_scale
/// at most 2 (0 or below counts as absent). Returns the "fullscreen" value the window should take, nothing
/// when the file has none or keepWindowMode is set.
std::optional<bool> ReadSettingsDocument(const nlohmann::json& document, bool keepWindowMode,
                                         const SettingsTargets& targets);

/// Applies the run's overrides after ReadSettingsDocument, in order: "--aa", QV_VRS ("0" off,
/// anything else on), QV_RENDER_SCALE (as atof reads it), "--ssr" (when 0 or more: 1 on, else
/// off), "--vr-scale" (when above 0), "--vr-graphics" (any text but "full" is light).
void ApplySettingsOverrides(const AppOptions& options, RenderSettings& render, float& vrScale, bool& vrFullGraphics);

/// The run must not save: test scripts, "--benchmark", "--aa", "--ssr" 0 or more, QV_VRS or
/// QV_RENDER_SCALE set.
bool SettingsSaveSkipped(const AppOptions& options);

/// Rewrites the engine's keys of the file at path and keeps every other key: "input", "volume",
/// "fov", "fullscreen" (only when given; otherwise the stored value stays) and the engine's keys
/// of "graphics" with the current preset's name, keeping its other keys. A number that is not
/// finite is not written (never null); the stored value stays. Written atomically; false (logged there) when it could
/// not be. The caller checks SettingsSaveSkipped first and puts the desktop graphics values back
/// while VR is on.
bool WriteSettingsFile(const std::filesystem::path& path, const SettingsTargets& targets,
                       std::optional<bool> fullscreen);

}  // namespace qv
