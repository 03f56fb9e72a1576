#pragma once
// The level's sky as lighting: an equirectangular radiance map (row 0 the zenith) that lit
// surfaces reflect, and its projection onto nine spherical-harmonics coefficients
// (irradiance / pi, render/frame/ShadingMath.h) that give them their ambient light. The map is the
// procedural three-colour gradient; sky images and the physical atmosphere are not built yet.
//
// The static functions are CPU maths shared by both renderers (any thread); the map is an
// OpenGL texture (main thread, context current).
#include <array>
#include <cstdint>
#include <memory>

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

  Environment() = default;
  ~Environment() = default;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  /// Rebuilds the map and the harmonics when the sky colours changed or no map exists; true
  /// when it rebuilt. With GL objects off only the harmonics are made.
  bool Update(const WorldSettings& world);
  /// Deletes the map; the next Update builds the map again.
  void Release();

  uint32_t Texture() const { return texture_; }
  /// Highest mip level of the map.
  float MaxLod() const { return maxLod_; }
  /// 27 floats: nine RGB coefficients.
  const std::array<float, 27>& SH() const { return sh_; }

 private:
  /// RGB16F level 0 from w x h RGB floats, full mip chain.
  void UploadHdri(const float* rgb, int width, int height);

  uint32_t texture_ = 0;
  float maxLod_ = 0.0f;
  std::array<float, 27> sh_{};
  std::array<glm::vec3, 3> key_{};  // zenith, horizon, ground of the current map
  bool built_ = false;
};

}  // namespace qv
