#pragma once
// The HDR scene colour to display colours: the level's exposure, saturation, contrast, filmic or
// clipped tone mapping, vignette, sharpening and gamma (tonemap.frag).
//
// Reads: the post chain's colour texture, the level's WorldSettings, the sharpening, the exposure
// texture of auto exposure and the bloom image (neutral white and black textures stand in when
// they did not run), the level's colour-grading table when it has one. Writes: the output
// framebuffer, at the output size.
//
// Owns the tone-mapping program, the two neutral textures and the empty vertex array its
// full-screen triangle is drawn with. Main thread, GL context current.
#include <cstdint>
#include <memory>

#include <glm/vec2.hpp>

namespace qv {

class Shader;
class Texture;
struct WorldSettings;

struct TonemapPassInputs {
  uint32_t color = 0;
  const WorldSettings& world;
  /// 0 without TAA.
  float sharpen = 0.0f;
  /// 0: auto exposure off (x 1).
  uint32_t exposure = 0;
  /// 0: no bloom this frame.
  uint32_t bloom = 0;
  /// The level's grading table (an N x N x N 3D texture) and N; 0 and 0: no grading.
  uint32_t colorLut = 0;
  int colorLutSide = 0;
};

struct TonemapPassTargets {
  uint32_t framebuffer = 0;
  glm::ivec2 size{0};
};

class TonemapPass {
 public:
  TonemapPass();
  ~TonemapPass();
  TonemapPass(const TonemapPass&) = delete;
  TonemapPass& operator=(const TonemapPass&) = delete;

  bool Init();
  /// No target of its own.
  void Resize(glm::ivec2 /*output*/, glm::ivec2 /*internal*/) {}
  void Execute(const TonemapPassInputs& in, const TonemapPassTargets& out);
  void Shutdown();

 private:
  std::unique_ptr<Shader> tonemap_;
  std::shared_ptr<Texture> black_, white_;
  uint32_t emptyVao_ = 0;
};

}  // namespace qv
