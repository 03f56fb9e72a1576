#pragma once
// The one record of graphics options, the four quality presets on top of it, and the choice of a
// preset from the GPU's name on a first run.
//
// Field names double as the keys under which settings.json ("graphics") and the scripts'
// graphics{...} call name a field, so they keep the file's spelling.
#include <cstdint>
#include <string_view>

namespace qv {

/// The anti-aliasing method; the values are the ones settings have always stored.
enum class AntiAliasing : int32_t { Off = 0, Msaa = 1, Taa = 2 };

struct RenderSettings {
  AntiAliasing aa = AntiAliasing::Taa;  // "taa", "msaa" or "off" in files and scripts.
  int32_t msaa_samples = 4;             // Samples of the MSAA colour and depth targets.
  float taa_sharpen = 0.25f;            // Sharpening after TAA, added to 0.6 x (1 - render scale), at most 0.6.
  bool ssr = true;                      // Screen-space reflections.
  bool mirrors = false;                 // Planar mirrors even with ssr off (VR play sets it).
  bool volumetrics = true;              // Volumetric fog.
  bool motion_blur = true;
  float shutter = 0.5f;              // Motion-blur shutter fraction.
  bool dof = true;                   // Depth of field, where the level enables it.
  bool occlusion = true;             // Software occlusion culling of draw items.
  bool lods = true;                  // Level-of-detail switching of mesh parts.
  bool virtual_geometry = true;      // Meshes with clusters draw through their cluster hierarchy.
  float vg_error = 1.0f;             // Virtual-geometry error threshold, pixels (culling uses >= 0.05).
  bool light_probes = true;          // The level's baked light probes, when loaded.
  bool vrs = true;                   // Variable-rate shading, where the GPU supports it.
  float vrs_threshold = 0.01f;       // Luminance contrast below which shading goes coarse.
  float render_scale = 1.0f;         // Internal resolution factor; only with TAA, clamped to 0.5..1.
  uint32_t output_framebuffer = 0;   // GL framebuffer receiving the final image; 0 is the window.
  bool path_tracing = false;         // The path tracer replaces the raster frame.
  bool gi = false;                   // Real-time GI probes.
  bool gi_relocation = true;         // GI probes move out of walls.
  int32_t path_bounces = 4;          // Path-tracing bounces, used clamped to 1..16.
  int32_t debug_view = 0;            // 0 none, 1 "ao", 2 "albedo", 3 "lighting", 4 "normals".
  bool contact_shadows = false;      // Short screen-space shadow rays.
  bool fast_shadows = false;         // One filtered shadow lookup instead of the soft filter.
  float light_cutoff = 0.003f;       // A rangeless light reaches clamp(sqrt(m / light_cutoff), 1, 150) m.
  float lod_bias = 1.0f;             // The gather's screen-size factor is 2 / max(0.01, lod_bias).
  int32_t shadow_resolution = 2048;  // Sun shadow cascade size, texels.
  float shadow_distance = 120.0f;    // Metres covered by the sun's cascades.
  bool ssao = true;                  // Screen-space ambient occlusion.
  float ssao_radius = 0.6f;          // Ambient-occlusion sample radius, metres.
  float ssao_intensity = 1.4f;
  bool bloom = true;
  bool shadows = true;  // All shadows.
  bool sun_shadows = true;
  bool shadow_cache = true;  // Shadow maps are kept and reused while unchanged (local lights; OpenGL: the sun too).
};

/// The values are stored in files and passed by the pause menu as 0..4.
enum class QualityPreset : int { kLow = 0, kMedium = 1, kHigh = 2, kUltra = 3, kCustom = 4 };

/// Copies the preset's row (twelve values) and sets TAA, bloom and sun shadows; every other field
/// keeps its value. Custom changes nothing.
void ApplyPreset(RenderSettings& settings, QualityPreset preset);

/// The first of low, medium, high, ultra whose row the settings equal (render scale within
/// 0.005, TAA, bloom and sun shadows on), else custom.
QualityPreset CurrentPreset(const RenderSettings& settings);

/// "low", "medium", "high", "ultra"; any other value "custom".
const char* QualityPresetName(QualityPreset preset);

/// "low", "medium", "high" or "ultra" in any ASCII letter case; anything else (including
/// "custom") returns false and leaves preset unchanged.
bool ParseQualityPreset(std::string_view text, QualityPreset& preset);

/// The preset for a first run on this GPU, from the renderer and vendor names (OpenGL's
/// GL_RENDERER and GL_VENDOR, or Vulkan's device and vendor names): software rasterisers low,
/// then Intel, AMD and the rest by model. Never custom.
QualityPreset QualityForGpu(std::string_view renderer, std::string_view vendor);

/// The anti-aliasing mode of a text: "msaa" 1, "off" 0, any other text 2 (TAA). Exact case.
AntiAliasing ParseAntiAliasing(std::string_view text);
/// "taa" for 2, "msaa" for 1, "off" for anything else.
const char* AntiAliasingName(AntiAliasing aa);

}  // namespace qv
