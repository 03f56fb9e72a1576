#pragma once
// Settings for picture tests: every screen effect off and a plain look of the world, so that a
// test turns on only what it looks at and colours come out as they are lit.
#include "render/core/RenderSettings.h"
#include "scene/WorldSettings.h"

namespace qv::test {

inline void TurnEffectsOff(RenderSettings& s) {
  s.aa = AntiAliasing::Off;
  s.ssao = s.ssr = s.bloom = s.motion_blur = s.dof = s.volumetrics = s.contact_shadows = false;
  s.shadows = false;
}

/// No fog, no vignette and no filmic curve.
inline void PlainLook(WorldSettings& w) {
  w.fogDensity = 0.0f;
  w.vignette = 0.0f;
  w.filmicToneMapping = false;
}

}  // namespace qv::test
