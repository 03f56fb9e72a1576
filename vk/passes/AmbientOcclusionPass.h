#pragma once
// Screen-space ambient occlusion right after the depth pre-pass: ssao.frag samples the depth
// around each pixel at half the render size, then blur.frag smooths it depth-aware. The surface
// shader reads the blurred occlusion (scene binding 9) only in a frame that drew it: the Frame
// block's flag says so.
//
// Reads: the depth (moved to DEPTH_READ_ONLY_OPTIMAL and back to attachment layout).
// Writes: the occlusion and blurred occlusion targets (half the render size, R8), the flag in
// the current record's camera Frame block.
// Owns the occlusion and blur pipelines and both targets. Main thread.
#include <array>

#include <glm/mat4x4.hpp>

#include "vk/Context.h"

namespace qv {

class VkRenderer;

namespace vk {

struct AmbientOcclusionInputs {
  /// In DEPTH_ATTACHMENT_OPTIMAL before and after.
  const Image& depth;
  glm::mat4 projection{1.0f};
  bool orthographic = false;
  VkExtent2D renderSize{0, 0};
  float radius = 0.0f, intensity = 0.0f;
  /// The current record's mapped Frame blocks (null: the flag is not written).
  void* frameUniforms = nullptr;
};

class AmbientOcclusionPass {
 public:
  bool Init(VkRenderer& renderer);
  void Resize(VkRenderer& renderer, VkExtent2D output, VkExtent2D render);
  /// The flag is set only when both draws got their descriptor sets.
  void Record(VkRenderer& renderer, VkCommandBuffer cmd, const AmbientOcclusionInputs& in);
  void Shutdown(Context& ctx);
  const std::array<VkPipeline, 2>& Pipelines() const { return pipelines_; }
  /// What the surface shader samples.
  const Image& Blurred() const { return blurred_; }

 private:
  enum : int { kOcclusion, kBlur };
  std::array<VkPipeline, 2> pipelines_{};
  Image ao_, blurred_;
};

}  // namespace vk
}  // namespace qv
