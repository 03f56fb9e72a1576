#pragma once
// What the renderer in use tells the rest of the runtime about its last frame: statistics, GPU
// time per pass, the exposure it applied and the sky's ambient light. A plain value the renderer
// fills at the end of each frame and `app` (the stats overlay, scripts, audio's ambience) reads;
// whichever renderer draws, the readers see the same fields.
#include <array>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "render/frame/RenderStats.h"

namespace qv {

struct GpuPassTime {
  std::string label;
  float ms = 0.0f;  // smoothed GPU milliseconds
};

/// The sky as ambient light: nine RGB spherical-harmonics coefficients (irradiance / pi, the
/// basis of render/frame/ShadingMath.h) and the sky-light intensity they are scaled by.
struct SkyHarmonics {
  std::array<float, 27> coefficients{};
  float intensity = 1.0f;
};

struct FrameReport {
  RenderStats stats;
  /// Smoothed, in the order each pass was first timed.
  std::vector<GpuPassTime> passTimes;
  /// The exposure the frame was tone mapped with: 1 without auto exposure.
  float exposure = 1.0f;
  SkyHarmonics sky;
};

/// Ambient irradiance / pi from the sky in a direction (any length; zero means up), times the
/// sky-light intensity; each channel at least 0.
glm::vec3 AmbientAt(const SkyHarmonics& sky, glm::vec3 direction);

}  // namespace qv
