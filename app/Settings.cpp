#include "app/Settings.h"

#include <charconv>
#include <cstdlib>

#include "app/Input.h"
#include "app/core/Json.h"
#include "app/core/Log.h"
#include "app/core/UserData.h"
#include "platform/Environment.h"
#include "render/RenderSettings.h"

namespace qv {
namespace {

/// A float as the JSON number with the fewest digits that reads back as the same float, so the
/// file says 0.8 where the player chose 0.8 (not 0.800000011920929).
nlohmann::json FloatJson(float value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof(text), value);
  if (ec != std::errc()) return static_cast<double>(value);
  double shortest = 0.0;
  std::from_chars(text, end, shortest);
  return shortest;
}

float ReadFloat(const nlohmann::json& object, const char* key, float fallback) {
  return static_cast<float>(json::ReadNumber(object, key, fallback));
}

}  // namespace

bool KeepsWindowMode(const AppOptions& options) {
  const bool testMode = options.timeout > 0.0f && !options.scripts.empty();
  return testMode || !options.screenshotPath.empty();
}

bool ApplyFirstRunPreset(const nlohmann::json& document, RenderSettings& render, QualityPreset gpuTier,
                         const std::string& gpuName) {
  if (document.is_object() && document.contains("graphics")) return false;
  ApplyPreset(render, gpuTier);
  Log(kLogInfo, "Graphics quality: %s (first run on %s)", QualityPresetName(gpuTier), gpuName.c_str());
  return true;
}

std::optional<bool> ReadSettingsDocument(const nlohmann::json& document, bool keepWindowMode,
                                         const SettingsTargets& t) {
  // A document that is not an object holds none of the keys; Member() answers nothing for it.
  const nlohmann::json* input = json::Member(document, "input");
  if (!input) {
    t.input->LoadBindings(nlohmann::json::object());
  } else if (input->is_object()) {
    t.input->LoadBindings(*input);
  }

  std::optional<bool> fullscreen;
  const nlohmann::json* stored = json::Member(document, "fullscreen");
  if (stored && stored->is_boolean() && !keepWindowMode) fullscreen = stored->get<bool>();

  *t.volume = ReadFloat(document, "volume", 1.0f);
  *t.fov = ReadFloat(document, "fov", *t.fov);

  const nlohmann::json* graphics = json::Member(document, "graphics");
  if (!graphics || !graphics->is_object()) return fullscreen;
  const nlohmann::json& g = *graphics;
  RenderSettings& r = *t.render;
  r.ssao = json::ReadBool(g, "ssao", r.ssao);
  r.bloom = json::ReadBool(g, "bloom", r.bloom);
  r.shadows = json::ReadBool(g, "shadows", r.shadows);
  r.ssr = json::ReadBool(g, "ssr", r.ssr);
  r.volumetrics = json::ReadBool(g, "volumetrics", r.volumetrics);
  r.motion_blur = json::ReadBool(g, "motion_blur", r.motion_blur);
  r.dof = json::ReadBool(g, "dof", r.dof);
  r.vrs = json::ReadBool(g, "vrs", r.vrs);
  r.render_scale = ReadFloat(g, "render_scale", r.render_scale);
  r.shadow_resolution = json::ReadInt(g, "shadow_resolution", r.shadow_resolution);
  r.shadow_distance = ReadFloat(g, "shadow_distance", r.shadow_distance);
  r.contact_shadows = json::ReadBool(g, "contact_shadows", r.contact_shadows);
  r.gi = json::ReadBool(g, "gi", r.gi);
  *t.vrScale = ReadFloat(g, "vr_scale", *t.vrScale);
  *t.vrFullGraphics = json::ReadString(g, "vr_graphics", "light") == "full";
  // The preset is named before "aa" is read, so the line reflects the stored switches and sizes.
  Log(kLogInfo, "Graphics quality: %s (saved settings)", QualityPresetName(CurrentPreset(r)));
  r.aa = ParseAntiAliasing(json::ReadString(g, "aa", "taa"));
  return fullscreen;
}

void ApplySettingsOverrides(const AppOptions& options, RenderSettings& render, float& vrScale, bool& vrFullGraphics) {
  if (!options.antiAliasing.empty()) render.aa = ParseAntiAliasing(options.antiAliasing);
  if (auto vrs = platform::GetEnv("QV_VRS")) render.vrs = *vrs != "0";
  if (auto scale = platform::GetEnv("QV_RENDER_SCALE")) {
    render.render_scale = static_cast<float>(std::atof(scale->c_str()));
  }
  if (options.reflections >= 0) render.ssr = options.reflections == 1;
  if (options.vrScale > 0.0f) vrScale = options.vrScale;
  if (!options.vrGraphics.empty()) vrFullGraphics = options.vrGraphics == "full";
}

bool SettingsSaveSkipped(const AppOptions& options) {
  return !options.scripts.empty() || options.benchmark || !options.antiAliasing.empty() || options.reflections >= 0 ||
         platform::GetEnv("QV_VRS").has_value() || platform::GetEnv("QV_RENDER_SCALE").has_value();
}

bool WriteSettingsFile(const std::filesystem::path& path, const SettingsTargets& t, std::optional<bool> fullscreen) {
  nlohmann::json document = ReadJsonFile(path);
  if (!document.is_object()) document = nlohmann::json::object();

  document["input"] = t.input->SaveBindings();
  document["volume"] = FloatJson(*t.volume);
  if (fullscreen) document["fullscreen"] = *fullscreen;
  document["fov"] = FloatJson(*t.fov);

  const RenderSettings& r = *t.render;
  document["graphics"] = {
      {"ssao", r.ssao},
      {"bloom", r.bloom},
      {"shadows", r.shadows},
      {"ssr", r.ssr},
      {"aa", AntiAliasingName(r.aa)},
      {"volumetrics", r.volumetrics},
      {"motion_blur", r.motion_blur},
      {"dof", r.dof},
      {"vrs", r.vrs},
      {"render_scale", FloatJson(r.render_scale)},
      {"shadow_resolution", r.shadow_resolution},
      {"shadow_distance", FloatJson(r.shadow_distance)},
      {"contact_shadows", r.contact_shadows},
      {"gi", r.gi},
      {"vr_scale", FloatJson(*t.vrScale)},
      {"vr_graphics", *t.vrFullGraphics ? "full" : "light"},
      {"preset", QualityPresetName(CurrentPreset(r))},
  };
  return SaveJsonAtomic(path, document);
}

}  // namespace qv
