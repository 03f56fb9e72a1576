// The helpers every full-screen pass uses: its draw, its set of inputs from the frame's
// transient pool, and the layout changes of its target.
#include <cmath>

#include "vk/VkRenderer.h"

namespace qv {
namespace vk {

// Records full-screen passes into colour images. Pass takes a descriptor set from PostInputs,
// moves its target from sampled to attachment layout, lets PostPass draw, and moves it back, so a
// target rests in the shader-read layout between passes and must be in it on entry. The sets come
// from the current frame's transient pool and are not freed one by one; they last until that pool
// is reset. A depth-only rendering start and a check on exposure values complete the helpers.
void ToColorAttachment(VkCommandBuffer cmd, VkImage image) {
  // Naming the real old layout instead of UNDEFINED keeps the contents, which a pass that loads
  // and blends needs.
  ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
               VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
               VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
               VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
}

// Makes the writes visible to fragment shaders only; a compute shader reading the image needs a
// barrier of its own.
void ToShaderRead(VkCommandBuffer cmd, VkImage image) {
  ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
               VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
               0, 1, 0, 1);
}

// The image must already be in the depth attachment layout, and the caller ends the rendering.
void BeginDepthRendering(VkCommandBuffer cmd, VkImageView view, VkExtent2D extent, bool clear) {
  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  depth.imageView = view;
  depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
  depth.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
  depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  // 1.0 is the farthest depth, so under a less-or-equal test the first surface drawn passes.
  // Ignored when the contents are loaded.
  depth.clearValue.depthStencil = {1.0f, 0};
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, extent};
  info.layerCount = 1;
  info.pDepthAttachment = &depth;
  vkCmdBeginRendering(cmd, &info);
}

// Rejects NaN, infinities, zero and negative values.
bool UsableExposure(float value) { return std::isfinite(value) && value > 0.0f; }

}  // namespace vk

// On false nothing was recorded and the target keeps its layout and contents.
bool VkRenderer::Pass(VkCommandBuffer cmd, VkPipeline pipeline, const vk::Image& target,
                      const std::vector<std::pair<VkImageView, VkImageLayout>>& inputs, bool nearest, const void* push,
                      uint32_t pushBytes, bool load) {
  // Taken before the first barrier, so a failure cannot leave the target in the attachment layout.
  const VkDescriptorSet set = PostInputs(inputs, nearest);
  // Without a set the pass is left out, never bound with a null set.
  if (!set || !target.image) return false;
  vk::ToColorAttachment(cmd, target.image);
  PostPass(cmd, pipeline, target.view, {target.width, target.height}, set, push, pushBytes, load);
  vk::ToShaderRead(cmd, target.image);
  ++frame_.counts.postPasses;
  return true;
}

// Issues no barriers: the target must already be a colour attachment.
void VkRenderer::PostPass(VkCommandBuffer cmd, VkPipeline pipeline, VkImageView target, VkExtent2D extent,
                          VkDescriptorSet set, const void* push, uint32_t pushBytes, bool load) {
  VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  color.imageView = target;
  color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // Old contents may be dropped when the draw covers the whole target; a blending pipeline needs
  // load.
  color.loadOp = load ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, extent};
  info.layerCount = 1;
  info.colorAttachmentCount = 1;
  info.pColorAttachments = &color;
  vkCmdBeginRendering(cmd, &info);
  SetViewportAndScissor(cmd, {{0, 0}, extent}, false);
  vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  // Set 0 holds the pass's inputs, set 1 the frame's shared scene data.
  const VkDescriptorSet sets[2] = {set, Current().sceneSets[0]};
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts_.postPipeline, 0, 2, sets, 0, nullptr);
  if (pushBytes > 0) vkCmdPushConstants(cmd, layouts_.postPipeline, kPushStages, 0, pushBytes, push);
  // One triangle, with no vertex buffer bound.
  vkCmdDraw(cmd, 3, 1, 0, 0);
  vkCmdEndRendering(cmd);
}

// Image i goes to binding i, so the order of the list must match the shader.
VkDescriptorSet VkRenderer::PostInputs(const std::vector<std::pair<VkImageView, VkImageLayout>>& images, bool nearest) {
  FrameData& frame = Current();
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = frame.transientPool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &layouts_.post;
  VkDescriptorSet set = VK_NULL_HANDLE;
  // An exhausted pool also ends here, and Pass then skips its draw.
  if (!frame.transientPool || vkAllocateDescriptorSets(ctx_->device, &alloc, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
  // Inputs past the fourth are ignored, and bindings without an image stay unwritten.
  for (size_t i = 0; i < images.size() && i < 4; ++i) {
    const auto& [view, layout] = images[i];
    // Depth is never filtered: averaging 0.2 and 0.8 across an edge would give 0.5, where no
    // surface lies.
    const bool point = nearest || layout == VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
    WriteDescriptor(set, static_cast<uint32_t>(i), VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, view,
                    point ? samplers_.pixel : samplers_.linearLevel0, layout, 0);
  }
  return set;
}

}  // namespace qv
