#pragma once
// Auto exposure: the picture's log luminance on a 64 x 64 grid (luminance.frag), reduced to 8 x 8
// (vk_reduce.frag) and adapted over time into a 1 x 1 exposure (adapt.frag, from last frame's)
// that the tone map samples. The value is also copied to the slot's read-back buffer and read
// when the slot comes round again: the CPU sees it two frames late. For the first
// `kAdaptResetFrames` frames after it (re)starts the exposure takes 2^bias without adapting.
//
// Reads: the frame's picture, last frame's exposure.
// Writes: the luminance grid, its reduction, the other exposure image (which becomes the current
//         one), the slot's read-back buffer.
// Owns the three pipelines, the four R32F / R32G32F images and the two 8-byte read-back buffers.
// Main thread.
#include <array>
#include <cstdint>

#include "vk/Context.h"

namespace qv {

class VkRenderer;
struct WorldSettings;

namespace vk {

class ExposurePass {
 public:
  /// Frames of auto exposure that only take the reference brightness after it (re)starts.
  static constexpr uint32_t kAdaptResetFrames = 8;

  bool Init(VkRenderer& renderer);
  void Resize(VkRenderer& renderer, VkExtent2D output, VkExtent2D render);
  /// Takes the value the current slot's last measurement left, when there is one and it is
  /// usable; before anything of this frame is recorded.
  void ReadBack(Context& ctx);
  /// Measures and adapts with the level's auto exposure on; without it the exposure is exactly 1
  /// and the next measurement starts over. Steps left out for want of a set leave the exposure.
  void Record(VkRenderer& renderer, VkCommandBuffer cmd, const Image& picture, const WorldSettings& world, float dt);
  /// A new level: the exposure starts over.
  void Restart() { adaptFrames_ = 0; }
  void Shutdown(Context& ctx);

  const std::array<VkPipeline, 3>& Pipelines() const { return pipelines_; }
  /// The exposure image the tone map samples (x: the exposure).
  const Image& Current() const { return exposure_[current_]; }
  /// The last exposure read back; 1 with auto exposure off.
  float Exposure() const { return value_; }
  uint32_t AdaptFrames() const { return adaptFrames_; }

 private:
  enum : int { kLuminance, kReduce, kAdapt };
  void DestroyTargets(Context& ctx);
  std::array<VkPipeline, 3> pipelines_{};
  Image luminance_, reduced_, exposure_[2];
  vk::Buffer readback_[2];  // per frame slot
  bool pending_[2] = {false, false};
  int current_ = 0;
  float value_ = 1.0f;
  uint32_t adaptFrames_ = 0;
};

}  // namespace vk
}  // namespace qv
