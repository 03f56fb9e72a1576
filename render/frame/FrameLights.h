#pragma once
// The lights of a frame as every pass sees them: the first sun of the scene, how many point,
// spot and area lights reach the view, and the sky's lighting intensities. The clustered light
// list that draws the local lights is not built yet; until then they are only counted.
#include <cstdint>

#include <glm/vec3.hpp>

#include "render/frame/FrameView.h"

namespace qv {

class Scene;

/// The first sun of the frame.
struct FrameSun {
  bool present = false;
  glm::vec3 direction{0.0f, -1.0f, 0.0f};  // the way the light travels
  glm::vec3 color{0.0f};                   // colour x intensity
  float angle = 0.0f;                      // angular diameter of the disk, radians
  bool castsShadows = false;
};

struct FrameLights {
  FrameSun sun;
  /// Lights in the frame: local lights whose range box meets the view, plus the sun.
  uint32_t count = 0;
  /// Sky light on lit surfaces and fog: max(0.2, ambient) x 1.2.
  float skyIntensity = 1.0f;
  /// Image-based reflections: the level's ambient as it stands.
  float iblIntensity = 1.0f;
};

/// Reads the scene's Light + WorldTransform view and its WorldSettings. A local light without a
/// range reaches sqrt(brightest radiant channel / lightCutoff) metres, clamped to 1..150.
FrameLights GatherFrameLights(const Scene& scene, const FrustumPlaneSet& planes, float lightCutoff);

}  // namespace qv
