#include "app/Settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "app/Input.h"
#include "app/core/Json.h"
#include "app/core/Log.h"
#include "app/core/UserData.h"
#include "platform/Environment.h"
#include "render/core/RenderSettings.h"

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

// A hand-edited or damaged file must not hand the renderer a value it cannot take (a zero
// field of view, a render scale of 1000, a 100000-texel shadow map): numbers are clamped to
// these ranges as they are read. A value at or below a range that must stay above 0 counts as
// absent.
constexpr float kMinFov = 1.0f, kMaxFov = 179.0f;                         // degrees
constexpr float kMaxRenderScale = 2.0f;                                   // above 0
constexpr float kMaxVrScale = 2.0f;                                       // above 0
constexpr int kMinShadowResolution = 512, kMaxShadowResolution = 4096;    // texels
constexpr float kMinShadowDistance = 1.0f, kMaxShadowDistance = 1000.0f;  // metres

float ReadClamped(const nlohmann::json& object, const char* key, float fallback, float low, float high) {
  return std::clamp(ReadFloat(object, key, fallback), low, high);
}

float ReadPositive(const nlohmann::json& object, const char* key, float fallback, float high) {
  const float value = ReadFloat(object, key, fallback);
  return value > 0.0f ? std::min(value, high) : fallback;
}

/// Sets the member to the float unless it is not finite (JSON would write null): the stored
/// value then stays.
void SetFloat(nlohmann::json& object, const char* key, float value) {
  if (std::isfinite(value)) object[key] = FloatJson(value);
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

  *t.volume = ReadClamped(document, "volume", 1.0f, 0.0f, 1.0f);
  *t.fov = ReadClamped(document, "fov", *t.fov, kMinFov, kMaxFov);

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
  r.render_scale = ReadPositive(g, "render_scale", r.render_scale, kMaxRenderScale);
  r.shadow_resolution = std::clamp(json::ReadInt(g, "shadow_resolution", r.shadow_resolution), kMinShadowResolution,
                                   kMaxShadowResolution);
  r.shadow_distance = ReadClamped(g, "shadow_distance", r.shadow_distance, kMinShadowDistance, kMaxShadowDistance);
  r.contact_shadows = json::ReadBool(g, "contact_shadows", r.contact_shadows);
  r.gi = json::ReadBool(g, "gi", r.gi);
  *t.vrScale = ReadPositive(g, "vr_scale", *t.vrScale, kMaxVrScale);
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
  nlohmann::json document = ReadJsonObjectFile(path);
  if (!document.is_object()) document = nlohmann::json::object();

  document["input"] = t.input->SaveBindings();
  SetFloat(document, "volume", *t.volume);
  if (fullscreen) document["fullscreen"] = *fullscreen;
  SetFloat(document, "fov", *t.fov);

  // Keys of "graphics" that this version does not know (a newer one wrote them) stay.
  nlohmann::json& g = document["graphics"];
  if (!g.is_object()) g = nlohmann::json::object();
  const RenderSettings& r = *t.render;
  g["ssao"] = r.ssao;
  g["bloom"] = r.bloom;
  g["shadows"] = r.shadows;
  g["ssr"] = r.ssr;
  g["aa"] = AntiAliasingName(r.aa);
  g["volumetrics"] = r.volumetrics;
  g["motion_blur"] = r.motion_blur;
  g["dof"] = r.dof;
  g["vrs"] = r.vrs;
  SetFloat(g, "render_scale", r.render_scale);
  g["shadow_resolution"] = r.shadow_resolution;
  SetFloat(g, "shadow_distance", r.shadow_distance);
  g["contact_shadows"] = r.contact_shadows;
  g["gi"] = r.gi;
  SetFloat(g, "vr_scale", *t.vrScale);
  g["vr_graphics"] = *t.vrFullGraphics ? "full" : "light";
  g["preset"] = QualityPresetName(CurrentPreset(r));
  return SaveJsonAtomic(path, document);
}

}  // namespace qv
