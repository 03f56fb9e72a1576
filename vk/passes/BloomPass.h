#pragma once
// Bloom: the picture downsampled through the levels `vk::BloomLevels` gives for the output (the
// first at half its size, firefly weights on the first step; bloom_down.frag), then upsampled back
// with each coarser level's tent added onto the finer one by additive blending (bloom_up.frag;
// both shared with OpenGL, which builds its chain the same way). The result is level 0, which the
// tone map mixes in. An output under 16 x 16 has no levels and no bloom.
//
// Reads: the frame's picture.
// Writes: every level.
// Owns the two pipelines and the levels (RGBA16F) 0 to n-1. Main thread.
#include <array>
#include <vector>

#include "vk/Context.h"

namespace qv {

class VkRenderer;

namespace vk {

class BloomPass {
 public:
  bool Init(VkRenderer& renderer);
  void Resize(VkRenderer& renderer, VkExtent2D output, VkExtent2D render);
  /// False when there are no levels or a step got no descriptor set: no bloom this frame.
  bool Record(VkRenderer& renderer, VkCommandBuffer cmd, const Image& picture);
  void Shutdown(Context& ctx);

  const std::array<VkPipeline, 2>& Pipelines() const { return pipelines_; }
  /// The finest level of the last `Record` that returned true.
  const Image& Result() const { return down_[0]; }
  const std::vector<Image>& Down() const { return down_; }

 private:
  enum : int { kDown, kUp };
  void DestroyTargets(Context& ctx);
  std::array<VkPipeline, 2> pipelines_{};
  std::vector<Image> down_;
};

}  // namespace vk
}  // namespace qv
