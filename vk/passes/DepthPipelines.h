#pragma once
// The two pipelines of a depth-only pass (the depth pre-pass, the shadow maps): surfaces that
// cut no holes draw their positions alone; alpha-masked ones run the lit vertex shader and read
// their material's alpha for each fragment. The draw helpers pick one for each draw. Main thread.
#include "vk/Context.h"

namespace qv {

class VkRenderer;

namespace vk {

struct DepthPipelines {
  VkPipeline plain = VK_NULL_HANDLE;
  VkPipeline cutout = VK_NULL_HANDLE;

  /// Both into `depthFormat`, tested and written (less or equal); `depthBias` adds the shadow
  /// maps' bias and clamp. False when either failed.
  bool Create(VkRenderer& renderer, VkFormat depthFormat, bool depthBias);
  void Destroy(Context& ctx);
  VkPipeline For(bool masked) const { return masked ? cutout : plain; }
};

}  // namespace vk
}  // namespace qv
