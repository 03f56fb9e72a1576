#pragma once
// The level's sky as lighting: an equirectangular radiance map (row 0 the zenith) that the sky
// pass draws and lit surfaces reflect, and its projection onto nine spherical-harmonics
// coefficients (irradiance / pi, render/frame/ShadingMath.h) that give them their ambient light.
//
// The map comes from one of three sources, chosen from the level's WorldSettings: a sky image file
// (wins over the others), the physical atmosphere rendered on the GPU (atmosphere.frag with the
// shared atmosphere_body.glsl), or the procedural three-colour gradient. A text key records the
// inputs of the current map; it is rebuilt only when the key changes.
//
// The static functions are CPU maths shared by both renderers (render/core/EnvironmentMath.h); the
// map is an OpenGL texture (main thread, context current). With GL objects off (headless) Update makes the
// harmonics of the procedural and file skies only.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "render/core/EnvironmentMath.h"

namespace qv {

class Shader;
struct WorldSettings;

class Environment : public EnvironmentMath {
 public:
  Environment();
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  /// Links the atmosphere program; false when it fails (logged by the shader library).
  bool Compile();
  /// Rebuilds the map and the harmonics when the key changed or no map exists; true when it
  /// rebuilt. `toSun` is unit, `sunIlluminance` the sun's colour x intensity.
  bool Update(const WorldSettings& world, glm::vec3 toSun, glm::vec3 sunIlluminance);
  /// Deletes the map and its framebuffer and forgets the key; the program stays.
  void Release();

  uint32_t Texture() const { return texture_; }
  /// Highest mip level of the map.
  float MaxLod() const { return maxLod_; }
  /// 27 floats: nine RGB coefficients.
  const std::array<float, 27>& SH() const { return sh_; }
  bool FromFile() const { return fromFile_; }
  /// The map is the rendered atmosphere.
  bool Physical() const { return physical_; }
  /// The largest texture the driver makes; a larger sky image is refused.
  void SetMaxTextureSize(int size) { maxTextureSize_ = size; }

 private:
  /// RGB16F level 0 from w x h RGB floats, full mip chain.
  void UploadHdri(const float* rgb, int width, int height);
  void RenderAtmosphere(const WorldSettings& world, glm::vec3 toSun, glm::vec3 sunIlluminance);
  bool LoadFile(const std::string& path);
  void BuildProcedural(const WorldSettings& world);

  uint32_t texture_ = 0;
  uint32_t framebuffer_ = 0;
  uint32_t emptyVao_ = 0;
  std::unique_ptr<Shader> atmosphere_;
  float maxLod_ = 0.0f;
  std::array<float, 27> sh_{};
  bool fromFile_ = false;
  bool physical_ = false;
  bool built_ = false;
  std::string key_;
  int maxTextureSize_ = 16384;
};

}  // namespace qv
