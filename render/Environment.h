#pragma once
// The level's sky as lighting: the procedural three-colour gradient and the projection of an
// equirectangular radiance image onto nine spherical-harmonics coefficients (irradiance / pi,
// render/ShadingMath.h). CPU maths only, shared by both renderers; any thread.
#include <glm/vec3.hpp>

namespace qv {

struct WorldSettings;

class Environment {
 public:
  /// Width and height of the procedural sky image.
  static constexpr int kProceduralWidth = 256;
  static constexpr int kProceduralHeight = 128;

  /// The gradient sky's colour in a direction; only its y component matters.
  static glm::vec3 ProceduralColor(const WorldSettings& world, glm::vec3 direction);
  /// Projects w x h RGB floats (rows from the top, equirectangular) onto 27 floats; channels
  /// are clamped at 64 so a sun in the image does not swamp the harmonics.
  static void ProjectSH(const float* rgb, int width, int height, float out[27]);
  /// The harmonics of the procedural sky of these settings.
  static void ProceduralSH(const WorldSettings& world, float out[27]);
};

}  // namespace qv
