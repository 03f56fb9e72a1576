#pragma once
// The sky's maths both renderers share (any thread): the procedural gradient, the projection of a
// radiance map onto spherical harmonics, the map's directions, the sun's transmittance through
// the physical atmosphere and the key that decides when a map is rebuilt. The OpenGL map itself
// is render/Environment.h.
#include <cstdint>
#include <string>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace qv {

struct WorldSettings;

struct EnvironmentMath {
  /// Width and height of the procedural sky image.
  static constexpr int kProceduralWidth = 256;
  static constexpr int kProceduralHeight = 128;
  /// The atmosphere's map, and the level read back for its harmonics.
  static constexpr int kAtmosphereWidth = 512;
  static constexpr int kAtmosphereHeight = 256;
  static constexpr int kAtmosphereShLevel = 3;  // 64 x 32

  /// The gradient sky's colour in a direction; only its y component matters.
  static glm::vec3 ProceduralColor(const WorldSettings& world, glm::vec3 direction);
  /// Projects w x h RGB floats (rows from the top, equirectangular) onto 27 floats, sampling every
  /// (w / 256)-th row and column. Channels are clamped at 64 so a sun in the image does not swamp
  /// the harmonics; a NaN or infinite channel counts as 0 (one bad texel would otherwise make
  /// every coefficient NaN and blacken all ambient light).
  static void ProjectSH(const float* rgb, int width, int height, float out[27]);
  /// The map's direction (engine frame, Y up) of a texture coordinate, and back.
  static glm::vec3 UVToDir(glm::vec2 uv);
  static glm::vec2 DirToUV(glm::vec3 direction);
  /// Fraction of sunlight per channel that reaches the camera's altitude (at least 1 m) through
  /// the atmosphere of these settings; black when the planet is in the way.
  static glm::vec3 SunTransmittance(const WorldSettings& world, glm::vec3 toSun);
  /// The text that decides whether the map must be rebuilt. `fileTime` is the sky file's
  /// last-write time (0 when it cannot be read).
  static std::string Key(const WorldSettings& world, glm::vec3 toSun, glm::vec3 sunIlluminance, int64_t fileTime);
  /// The sky file's last-write time as an integer, 0 when it cannot be read.
  static int64_t FileTime(const std::string& path);
};

}  // namespace qv
