/*
 * Lays down the scene depth ahead of shading. `Record` moves the depth image to its attachment
 * layout, opens a depth-only rendering, draws the item list and the cluster runs with the pre-pass
 * pipelines, and ends with a barrier for the main pass.
 */
#include "vk/passes/DepthPrepass.h"

#include "vk/VkRenderer.h"
#include "vk/passes/SceneRendering.h"

namespace qv::vk {

bool DepthPrepass::Init(VkRenderer& renderer) { return pipelines_.Create(renderer, kSceneDepthFormat, false); }

void DepthPrepass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const Image& depth, VkExtent2D size,
                          const DrawList& list) {
  VkRenderer& r = renderer;
  DepthToAttachment(cmd, depth.image);
  BeginDepthRendering(cmd, depth.view, size, true);
  SetViewportAndScissor(cmd, {{0, 0}, size}, true);
  // Decides only about drawing. The rendering above is opened and closed even with nothing to
  // draw, so the main pass still finds a prepared depth image.
  const bool items = list.firstRun != list.endRun || list.firstItem != list.endItem;
  // Cluster runs can exist while the list is empty, so either is enough; without a vertex buffer
  // there is nothing valid to bind.
  if ((items || r.passes_.virtualGeometry.Culled()) && r.meshBuffers_.vertices.buffer) {
    const VkDescriptorSet set = r.Current().sceneSets[0];
    // The set and both buffers are bound once here and serve both draw calls below.
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.layouts_.meshPipeline, 0, 1, &set, 0, nullptr);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &r.meshBuffers_.vertices.buffer, &zero);
    vkCmdBindIndexBuffer(cmd, r.meshBuffers_.indices.buffer, 0, VK_INDEX_TYPE_UINT32);
    r.RecordList(cmd, list, 0, VkRenderer::CullFaces::kBack, &pipelines_);
    r.DrawClusterRuns(cmd, 0, 0, false, &pipelines_);
  }
  vkCmdEndRendering(cmd);
  // The main pass loads this depth: its tests wait for the pre-pass's writes.
  ImageBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
               VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
               VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
               VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
               VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
}

void DepthPrepass::Shutdown(Context& ctx) { pipelines_.Destroy(ctx); }

}  // namespace qv::vk
