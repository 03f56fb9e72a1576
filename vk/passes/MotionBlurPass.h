#pragma once
// Camera and object motion blur (motion_blur.frag, shared with OpenGL): the frame's colour
// smeared along the motion vectors, scaled by the shutter and cut at 4 % of the picture's height.
// The frame runs it only with TAA, whose history it blurs.
//
// Reads: the frame's colour, the normal + motion target, the depth.
// Writes: the motion-blur target (output size, RGBA16F), which becomes the frame's colour.
// Owns the pipeline and the target. Main thread.
#include <cstdint>

#include "vk/Context.h"

namespace qv {

class VkRenderer;

namespace vk {

struct MotionBlurInputs {
  const Image& color;
  const Image& normalMotion;
  const Image& depth;
  float shutter = 0.5f;      // the share of a frame the shutter is open
  uint32_t frameNumber = 0;  // 0 to 1023
};

class MotionBlurPass {
 public:
  bool Init(VkRenderer& renderer);
  void Resize(VkRenderer& renderer, VkExtent2D output, VkExtent2D render);
  /// The blurred picture, or null when the pass got no descriptor set.
  const Image* Record(VkRenderer& renderer, VkCommandBuffer cmd, const MotionBlurInputs& in);
  void Shutdown(Context& ctx);
  VkPipeline Pipeline() const { return pipeline_; }

 private:
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  Image blurred_;
};

}  // namespace vk
}  // namespace qv
