#pragma once
// Variable-rate shading on GPUs with shading-rate images (GL_NV_shading_rate_image): before the
// opaque pass "vrs.comp" chooses a rate for every 16 x 16 tile from the previous frame's TAA
// history (flat, low-contrast tiles are shaded at half rate along x, y or both; fast motion
// relaxes the threshold) and counts the pixels it saves, read back a frame or more later. The
// frame then applies the image to the opaque passes; metallic, glossy and mirror materials turn
// it off per draw.
//
// The program is built only where the extension exists; a test links it without (the compute
// shader needs no extension) to check the rates it writes.
//
// Reads: texture unit 0 the TAA history (alpha = luminance), 1 the normal + motion attachment.
// Writes: the R8UI rate image (image unit 0), the saved-pixel counter (storage binding 11).
// Main thread, GL context current from Init to Shutdown.
#include <cstdint>
#include <memory>

#include <glm/vec2.hpp>

namespace qv {

struct GpuReadback;
class Shader;

class ShadingRatePass {
 public:
  static constexpr int kTileSize = 16;
  static constexpr uint32_t kCounterBinding = 11;

  ShadingRatePass();
  ~ShadingRatePass();
  ShadingRatePass(const ShadingRatePass&) = delete;
  ShadingRatePass& operator=(const ShadingRatePass&) = delete;

  /// With shading-rate images: the hardware's texel size (kept when width equals height) and
  /// the program; false when it fails to link. Without them nothing is made and it returns true.
  bool Init();
  void Shutdown();
  /// Drops read-backs in flight (level start).
  void ClearFences();

  /// Rates for an internal size from the history and the normal + motion texture; false
  /// (nothing done) unless the texel size is 16 and the program exists.
  bool Update(glm::ivec2 size, float exposure, float threshold, uint32_t history, uint32_t normalMotion);
  /// Binds the image with the palette and enables shading-rate images, or disables them. Only
  /// where the extension exists.
  void Apply(bool on) const;

  int TexelSize() const { return texelSize_; }
  glm::ivec2 Tiles() const { return tiles_; }
  uint32_t RateImage() const { return image_; }
  /// Share of the pixels shaded coarser, from the last read-back that arrived.
  float SavedShare() const { return savedShare_; }

  /// Links "vrs.comp" and sets the texel size, with or without the extension.
  bool LinkForTests(int texelSize);

 private:
  std::unique_ptr<Shader> program_;
  int texelSize_ = 0;
  uint32_t image_ = 0;
  glm::ivec2 tiles_{0};
  std::unique_ptr<GpuReadback> saved_;
  uint32_t scratch_ = 0;
  float savedShare_ = 0.0f;
};

}  // namespace qv
