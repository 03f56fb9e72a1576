#pragma once
// The scene's depth before it is shaded, for ambient occlusion and contact shadows: the camera's
// opaque items but those that cut themselves away near the camera (the shared pre-pass list),
// and the camera's cluster runs. The main pass then loads this depth instead of clearing it.
//
// Reads: the pre-pass draw list and the camera's cluster runs, the shared mesh buffers, the
// camera scene set.
// Writes: the scene depth (cleared, left in DEPTH_ATTACHMENT_OPTIMAL for the main pass).
// Owns the pre-pass pipelines (the shadow maps' without a depth bias). Main thread.
#include "render/frame/DrawLists.h"
#include "vk/Context.h"
#include "vk/passes/DepthPipelines.h"

namespace qv {

class VkRenderer;

namespace vk {

class DepthPrepass {
 public:
  bool Init(VkRenderer& renderer);
  void Record(VkRenderer& renderer, VkCommandBuffer cmd, const Image& depth, VkExtent2D size, const DrawList& list);
  void Shutdown(Context& ctx);
  const DepthPipelines& Pipelines() const { return pipelines_; }

 private:
  DepthPipelines pipelines_;
};

}  // namespace vk
}  // namespace qv
