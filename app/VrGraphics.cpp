/*
 * Swaps the live render settings for a VR set and back again. The caller saves the desktop values
 * first, because applying overwrites the live settings and takes its shadow limits from that saved
 * copy; restoring writes the copy back. No state is kept here.
 */
#include "app/VrGraphics.h"

#include <algorithm>

namespace qv {

DesktopGraphics SaveDesktopGraphics(const RenderSettings& s) {
  DesktopGraphics d;
  d.aa = s.aa;
  d.render_scale = s.render_scale;
  d.ssr = s.ssr;
  d.motion_blur = s.motion_blur;
  d.dof = s.dof;
  d.vrs = s.vrs;
  d.occlusion = s.occlusion;
  d.volumetrics = s.volumetrics;
  d.gi = s.gi;
  d.contact_shadows = s.contact_shadows;
  d.ssao = s.ssao;
  d.shadow_resolution = s.shadow_resolution;
  d.shadow_distance = s.shadow_distance;
  return d;
}

void ApplyVrGraphics(RenderSettings& s, const DesktopGraphics& desktop, bool light) {
  // TAA smears under head motion and the screen-space effects differ between the eyes.
  s.aa = AntiAliasing::Msaa;
  s.render_scale = 1.0f;
  s.vrs = false;
  s.dof = false;
  s.occlusion = false;
  s.motion_blur = false;
  s.ssr = false;
  s.mirrors = true;
  // The full set ends here, so SSAO, GI, volumetrics and the shadow fields stay as they already
  // are in s.
  if (!light) return;
  s.ssao = false;
  s.contact_shadows = false;
  s.fast_shadows = true;
  s.gi = false;
  s.volumetrics = false;
  // Capped from the saved value and not from s, so a repeated call gives the same result and a
  // lower desktop choice survives: 2048 becomes 1024, 512 stays 512.
  s.shadow_resolution = std::min(desktop.shadow_resolution, 1024);
  s.shadow_distance = std::min(desktop.shadow_distance, 60.0f);
  s.light_cutoff = 0.03f;
}

void RestoreDesktopGraphics(RenderSettings& s, const DesktopGraphics& d) {
  s.aa = d.aa;
  s.render_scale = d.render_scale;
  s.ssr = d.ssr;
  s.motion_blur = d.motion_blur;
  s.dof = d.dof;
  s.vrs = d.vrs;
  s.occlusion = d.occlusion;
  s.volumetrics = d.volumetrics;
  s.gi = d.gi;
  s.contact_shadows = d.contact_shadows;
  s.ssao = d.ssao;
  s.shadow_resolution = d.shadow_resolution;
  s.shadow_distance = d.shadow_distance;
  // DesktopGraphics has no fields for these three, so they come from a freshly built
  // RenderSettings.
  const RenderSettings defaults;
  s.mirrors = defaults.mirrors;
  s.fast_shadows = defaults.fast_shadows;
  s.light_cutoff = defaults.light_cutoff;
}

std::string VrGraphicsLine(AntiAliasing desktopAa, bool light) {
  const char* aa = desktopAa == AntiAliasing::Taa ? "TAA" : desktopAa == AntiAliasing::Msaa ? "MSAA" : "no AA";
  return std::string("VR: drawn with MSAA (the desktop's ") + aa +
         " kept for later), without reflections, motion blur, depth of field, shading rates or occlusion culling" +
         (light ? "; light: no fog volumes, GI, contact shadows or SSAO (--vr-graphics full for all)" : "");
}

}  // namespace qv
