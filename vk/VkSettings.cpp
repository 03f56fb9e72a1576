/*
 * Each call overwrites the Vulkan settings block from the shared settings: switches and integers
 * pass straight through, and floats first go through a finiteness filter. The filter keeps its
 * memory in the caller's mask, so the same variable has to be passed on each call for warnings to
 * stay single.
 */
#include "vk/VkSettings.h"

#include <cmath>

#include "app/core/Log.h"

namespace qv {
namespace {

// A NaN render scale would give a NaN render size, a NaN shadow distance NaN cascades: the
// default is the safe value until the setting is sane again.
float Finite(float value, float fallback, const char* name, uint32_t bit, uint32_t& warned) {
  // Infinities are refused like NaN, but a finite value passes unclamped. Clearing the bit re-arms
  // the warning: NaN, NaN, 50, NaN logs on the first and the last call only.
  if (std::isfinite(value)) {
    warned &= ~bit;
    return value;
  }
  if (!(warned & bit)) Log(kLogWarn, "Vulkan: graphics setting %s is not a number; using %g", name, fallback);
  warned |= bit;
  return fallback;
}

}  // namespace

void CopyVkSettings(const RenderSettings& from, VkRenderer::Settings& to, uint32_t& warned) {
  const VkRenderer::Settings defaults;
  to.sunShadows = from.sun_shadows;
  to.shadows = from.shadows;
  to.ambientOcclusion = from.ssao;
  to.bloom = from.bloom;
  to.taa = from.aa == AntiAliasing::Taa;
  to.ssr = from.ssr;
  to.volumetricFog = from.volumetrics;
  to.depthOfField = from.dof;
  to.lightProbes = from.light_probes;
  // Each float field needs a bit of its own; with a shared one, a finite value in one field would
  // re-arm the other's warning.
  to.shadowDistance = Finite(from.shadow_distance, defaults.shadowDistance, "shadow_distance", 1u << 0, warned);
  to.aoRadius = Finite(from.ssao_radius, defaults.aoRadius, "ssao_radius", 1u << 1, warned);
  to.aoIntensity = Finite(from.ssao_intensity, defaults.aoIntensity, "ssao_intensity", 1u << 2, warned);
  to.virtualGeometry = from.virtual_geometry;
  to.vgError = Finite(from.vg_error, defaults.vgError, "vg_error", 1u << 3, warned);
  to.debugView = from.debug_view;
  to.motionBlur = from.motion_blur;
  to.shutter = Finite(from.shutter, defaults.shutter, "shutter", 1u << 4, warned);
  to.renderScale = Finite(from.render_scale, defaults.renderScale, "render_scale", 1u << 5, warned);
  to.taaSharpen = Finite(from.taa_sharpen, defaults.taaSharpen, "taa_sharpen", 1u << 6, warned);
  to.pathTracing = from.path_tracing;
  to.pathBounces = from.path_bounces;
  to.gi = from.gi;
  to.giRelocation = from.gi_relocation;
  to.lods = from.lods;
  to.shadowCache = from.shadow_cache;
  to.occlusionCulling = from.occlusion;
  to.contactShadows = from.contact_shadows;
  to.vrs = from.vrs;
  to.vrsThreshold = Finite(from.vrs_threshold, defaults.vrsThreshold, "vrs_threshold", 1u << 7, warned);
}

}  // namespace qv
