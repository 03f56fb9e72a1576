/*
 * Draws the reflected view into the renderer's mirror targets, in one rendering that OpenScene
 * begins and this code ends. The targets go from attachment layouts to readable ones around it, so
 * later passes can sample them.
 */
#include "vk/passes/MirrorPass.h"

#include "vk/VkRenderer.h"
#include "vk/passes/SceneRendering.h"

namespace qv::vk {

void MirrorPass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const DrawList& list, VkPipeline sky,
                        VkPipeline opaque) {
  VkRenderer& r = renderer;
  VkRenderer::Targets& t = r.targets_;
  for (const Image* image : {&t.mirrorColor, &t.mirrorNormal}) ToColorAttachment(cmd, image->image);
  DepthToAttachment(cmd, t.mirrorDepth.image);
  // Two colour views and two empty ones, which must agree with the set `kTargets` names.
  const SceneAttachments a{{t.mirrorColor.view, t.mirrorNormal.view, VK_NULL_HANDLE, VK_NULL_HANDLE},
                           t.mirrorDepth.view,
                           {t.mirrorColor.width, t.mirrorColor.height},
                           VK_NULL_HANDLE,
                           kTargets};
  r.SetShadingRate(cmd, false);
  OpenScene(cmd, a,
            {r.layouts_.meshPipeline, r.Current().sceneSets[1], r.meshBuffers_.vertices.buffer,
             r.meshBuffers_.indices.buffer},
            false, false, sky);
  // With an empty list the rendering is still opened and closed, so the targets end in their
  // readable layouts.
  const bool items = list.firstRun != list.endRun || list.firstItem != list.endItem;
  if (items && r.meshBuffers_.vertices.buffer) {
    // Depth writes are on, as no pre-pass filled the mirror's depth.
    BindLitPipeline(cmd, opaque, true);
    r.RecordList(cmd, list, 0, VkRenderer::CullFaces::kFront);
    // Single items count once and runs by their instances: 3 items with runs of 4 and 10 add 17.
    uint64_t drawn = list.endItem - list.firstItem;
    for (uint64_t k = list.firstRun; k < list.endRun; ++k) drawn += r.frame_.lists.Runs()[k].instanceCount;
    r.frame_.counts.mirrorItems += static_cast<uint32_t>(drawn);
  }
  vkCmdEndRendering(cmd);
  for (const Image* image : {&t.mirrorColor, &t.mirrorNormal}) ToShaderRead(cmd, image->image);
  ImageBarrier(cmd, t.mirrorDepth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
               VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
               VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
               VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
}

}  // namespace qv::vk
