// The depth copy contact shadows march through, made right after the depth pre-pass (the
// ambient occlusion beside it is vk/passes/AmbientOcclusionPass).
#include <cstddef>
#include <cstring>

#include "vk/VkRenderer.h"

namespace qv {

// Records the copy of the depth attachment into a second image, so fragment shaders can sample
// depth while the original goes back to being tested and written. Both images move to transfer
// layouts, the copy runs, then each moves to the layout of its next use. It must be recorded
// outside a rendering, where Vulkan allows no image copy. Once the copy is recorded, a flag in
// this frame's uniforms and one in the frame state announce it; if either image is missing,
// neither is touched.
void VkRenderer::CopyDepthForContactShadows(VkCommandBuffer cmd) {
  Targets& t = targets_;
  if (!t.depth.image || !t.depthCopy.image) return;
  // Depth writes can land as late as the late fragment tests, so the copy waits for them. The
  // fragment shader stage has no access beside it because earlier reads only need to finish before
  // the layout changes.
  vk::ImageBarrier(cmd, t.depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                   VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
  // Last frame's copy is not needed: its contents are dropped.
  vk::ImageBarrier(cmd, t.depthCopy.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
  VkImageCopy region{};
  region.srcSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
  region.dstSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
  // The extent comes from the source, so the copy must be at least as large.
  region.extent = {t.depth.width, t.depth.height, 1};
  vkCmdCopyImage(cmd, t.depth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.depthCopy.image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  vk::ImageBarrier(cmd, t.depth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                   VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                   VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
  // Makes the copied texels visible to sampling; descriptors naming this image must use the same
  // read-only layout.
  vk::ImageBarrier(cmd, t.depthCopy.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
  // Only the camera's view reads it (the mirror's Frame block keeps w = 0).
  FrameData& frame = Current();
  if (frame.uniforms.mapped) {
    const float on = 1.0f;
    // Three floats in is byte 12 of cameraForward, its w; x, y and z keep their values.
    std::memcpy(static_cast<char*>(frame.uniforms.mapped) + offsetof(vk::FrameBlock, cameraForward) + 3 * sizeof(float),
                &on, sizeof(on));
  }
  frame_.contactShadowsRan = true;
}

}  // namespace qv
