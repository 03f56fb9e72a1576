#pragma once
// Where the real-time GI probes stand and how their maps lie in the atlases, and the rotation of
// their rays each frame: CPU maths both renderers share (the OpenGL probes are render/GiProbes.h).
#include <glm/mat3x3.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace qv {

/// Where the probes stand and how their maps are laid out in the atlases.
struct GiProbeLayout {
  /// Rays each probe traces when its turn comes.
  static constexpr int kRaysPerProbe = 128;
  /// Texels per side of a probe's irradiance and distance maps, without their one-texel border.
  static constexpr int kIrradianceRes = 8;
  static constexpr int kDistanceRes = 16;

  glm::vec3 origin{0.0f};
  glm::vec3 spacing{1.0f};
  glm::ivec3 counts{0};
  int total = 0;
  int columns = 1;  // tiles per atlas row, at most 128
  glm::ivec2 irradianceSize{0};
  glm::ivec2 distanceSize{0};

  /// Fits a grid to a box: spacing <= 0 chooses one from the budget (at least 1.5 m); the
  /// spacing grows by 1.1 until the total fits the budget (at least 8). At least 2 probes per
  /// axis, and the grid spans the box exactly. Computed in double with 64-bit counts.
  static GiProbeLayout Fit(glm::vec3 min, glm::vec3 max, float spacing, int budget);
};

/// The rotation applied to every probe's ray directions in that frame: a different one every
/// frame, so the probes see every direction over time.
glm::mat3 GiRayRotation(unsigned frame);

}  // namespace qv
