#pragma once
// Tone mapping into the acquired swapchain image (tonemap.frag, OpenGL's source through the
// dialect route): exposure (the level's, times
// the auto exposure when on), bloom, white balance, saturation, contrast, vignette, the filmic or
// plain curve, the grading table when one is loaded and the TAA sharpening. The swapchain image
// ends in COLOR_ATTACHMENT_OPTIMAL, as `Context::EndFrame` expects.
//
// Reads: the frame's picture, the bloom result, the exposure image, the grading table.
// Writes: the acquired swapchain image.
// Owns its pipeline (the swapchain's format). Not counted in `PassCounts::postPasses`. Main thread.
#include "vk/Context.h"

namespace qv {

class VkRenderer;
struct WorldSettings;

namespace vk {

struct TonemapInputs {
  const Image& picture;
  /// The bloom result, or null when bloom did not run this frame.
  const Image* bloom = nullptr;
  /// The auto-exposure image, or the white texture when auto exposure is off (the shader multiplies
  /// by it either way, as OpenGL's does).
  VkImageView exposure = VK_NULL_HANDLE;
  /// The grading table (an N x N x N volume); an image without a view means none.
  const Image& colorLut;
  /// Bound in the table's place without one: a 3D image the shader never reads then.
  VkImageView tablePlaceholder = VK_NULL_HANDLE;
  const WorldSettings& world;
  float sharpen = 0.0f;  // 0 to 0.6
};

class TonemapPass {
 public:
  bool Init(VkRenderer& renderer);
  /// Nothing is drawn when the pass gets no descriptor set (the image is still made an attachment).
  void Record(VkRenderer& renderer, VkCommandBuffer cmd, const TonemapInputs& in);
  void Shutdown(Context& ctx);
  VkPipeline Pipeline() const { return pipeline_; }

 private:
  VkPipeline pipeline_ = VK_NULL_HANDLE;
};

}  // namespace vk
}  // namespace qv
