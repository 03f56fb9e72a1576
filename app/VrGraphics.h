#pragma once
// The graphics options VR play uses instead of the desktop's: the desktop values are kept while
// VR runs and put back when it stops (and are what settings.json receives meanwhile).
#include <string>

#include "render/core/RenderSettings.h"

namespace qv {

/// The desktop values of the fields VR play changes.
struct DesktopGraphics {
  AntiAliasing aa = AntiAliasing::Off;
  float render_scale = 0.0f;
  bool ssr = false, motion_blur = false, dof = false, vrs = false, occlusion = false, volumetrics = false, gi = false,
       contact_shadows = false, ssao = false;
  int32_t shadow_resolution = 0;
  float shadow_distance = 0.0f;
};

DesktopGraphics SaveDesktopGraphics(const RenderSettings& settings);

/// MSAA at full resolution without reflections, motion blur, depth of field, shading rates or
/// occlusion culling, with planar mirrors; `light` also drops SSAO, contact shadows, GI and fog
/// volumes and caps the shadows at 1024 texels and 60 m of the saved desktop values.
void ApplyVrGraphics(RenderSettings& settings, const DesktopGraphics& desktop, bool light);

/// The saved fields back; mirrors and fast shadows off and the light cut-off at its default.
void RestoreDesktopGraphics(RenderSettings& settings, const DesktopGraphics& desktop);

/// The start line: "VR: drawn with MSAA (the desktop's <aa> kept for later), ...".
std::string VrGraphicsLine(AntiAliasing desktopAa, bool light);

}  // namespace qv
