// The last stage of a frame: exposure, bloom and tone mapping into the acquired swapchain image,
// and the two helpers every full-screen pass uses. Auto exposure, bloom and the grading table
// come with their own work: until then the exposure is 1, no bloom is added and no table is read,
// and their timestamps still close their (empty) sections.
#include "render/frame/ColorBalance.h"
#include "scene/WorldSettings.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

/// The tone-mapping push block (56 bytes).
struct TonemapPush {
  glm::vec3 whiteBalance;
  float exposure;
  float saturation, contrast, vignette, filmic;
  glm::vec2 texel;
  float bloomStrength;
  float autoExposure;
  float sharpen;
  float tablePresent;
};
static_assert(sizeof(TonemapPush) == 56);

}  // namespace

void VkRenderer::PostPass(VkCommandBuffer cmd, VkPipeline pipeline, VkImageView target, VkExtent2D extent,
                          VkDescriptorSet set, const void* push, uint32_t pushBytes, bool load) {
  VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  color.imageView = target;
  color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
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
  const VkDescriptorSet sets[2] = {set, Current().sceneSets[0]};
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, postPipelineLayout_, 0, 2, sets, 0, nullptr);
  if (pushBytes > 0) vkCmdPushConstants(cmd, postPipelineLayout_, kPushStages, 0, pushBytes, push);
  vkCmdDraw(cmd, 3, 1, 0, 0);
  vkCmdEndRendering(cmd);
}

VkDescriptorSet VkRenderer::PostInputs(const std::vector<std::pair<VkImageView, VkImageLayout>>& images, bool nearest) {
  FrameData& frame = Current();
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = frame.transientPool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &postLayout_;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (!frame.transientPool || vkAllocateDescriptorSets(ctx_->device, &alloc, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
  for (size_t i = 0; i < images.size() && i < 4; ++i) {
    const auto& [view, layout] = images[i];
    const bool point = nearest || layout == VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
    WriteDescriptor(set, static_cast<uint32_t>(i), VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, view,
                    point ? nearestClampSampler_ : linearClampSampler_, layout, 0);
  }
  return set;
}

void VkRenderer::PostProcess(VkCommandBuffer cmd, const vk::Image& picture, const WorldSettings& world, float,
                             float sharpen) {
  vk::Context& ctx = *ctx_;
  // 1. Auto exposure is measured by its own pass (not built yet): the picture is exposed by the
  // level's exposure alone.
  adaptFrames_ = 0;
  exposure_ = 1.0f;
  ctx.Timestamp("exposure");
  // 3. Bloom: its chain comes with the bloom pass.
  ctx.Timestamp("bloom");

  // 5. Tone mapping into the swapchain image.
  vk::ImageBarrier(cmd, ctx.CurrentImage(), VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_NONE,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
  const VkImageLayout read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  const vk::Image& exposure = targets_.exposure[0];
  const VkDescriptorSet set =
      PostInputs({{picture.view, read}, {picture.view, read}, {exposure.view, read}, {picture.view, read}}, false);
  TonemapPush push{};
  push.whiteBalance = WhiteBalance(world.temperature, world.tint);
  push.exposure = world.exposure;
  push.saturation = world.saturation;
  push.contrast = world.contrast;
  push.vignette = world.vignette;
  push.filmic = world.filmicToneMapping ? 1.0f : 0.0f;
  push.texel = {1.0f / static_cast<float>(std::max(ctx.extent.width, 1u)),
                1.0f / static_cast<float>(std::max(ctx.extent.height, 1u))};
  push.bloomStrength = 0.0f;
  push.autoExposure = 0.0f;
  push.sharpen = sharpen;
  push.tablePresent = 0.0f;
  if (set) PostPass(cmd, pipelines_[kTonemap], ctx.CurrentView(), ctx.extent, set, &push, sizeof(push), false);
}

}  // namespace qv
