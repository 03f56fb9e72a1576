// The last stage of a frame: exposure, bloom and tone mapping into the acquired swapchain image,
// and the helpers every full-screen pass uses.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/frame/ColorBalance.h"
#include "scene/WorldSettings.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

/// The tone-mapping push block (56 bytes): tonemap.frag's loose uniforms in their order.
struct TonemapPush {
  glm::vec3 whiteBalance;
  float exposure;
  float saturation, contrast, vignette;
  int32_t filmic;
  glm::vec2 texel;
  float bloomStrength;
  float sharpen;
  int32_t useTable;
  float tableSide;
};
static_assert(sizeof(TonemapPush) == 56);

struct AdaptPush {
  float dt, bias, range;
  int32_t reset;
};

struct BloomDownPush {
  glm::vec2 texel;
  int32_t first;
};

glm::vec2 TexelOf(const vk::Image& image) {
  return {1.0f / static_cast<float>(std::max(image.width, 1u)), 1.0f / static_cast<float>(std::max(image.height, 1u))};
}

}  // namespace

namespace vk {

void ToColorAttachment(VkCommandBuffer cmd, VkImage image) {
  ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
               VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
               VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
               VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
}

void ToShaderRead(VkCommandBuffer cmd, VkImage image) {
  ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
               VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
               0, 1, 0, 1);
}

void BeginDepthRendering(VkCommandBuffer cmd, VkImageView view, VkExtent2D extent, bool clear) {
  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  depth.imageView = view;
  depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
  depth.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
  depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  depth.clearValue.depthStencil = {1.0f, 0};
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, extent};
  info.layerCount = 1;
  info.pDepthAttachment = &depth;
  vkCmdBeginRendering(cmd, &info);
}

bool UsableExposure(float value) { return std::isfinite(value) && value > 0.0f; }

}  // namespace vk

bool VkRenderer::Pass(VkCommandBuffer cmd, int pipeline, const vk::Image& target,
                      const std::vector<std::pair<VkImageView, VkImageLayout>>& inputs, bool nearest, const void* push,
                      uint32_t pushBytes) {
  const VkDescriptorSet set = PostInputs(inputs, nearest);
  // Without a set the pass is left out, never bound with a null set.
  if (!set || !target.image) return false;
  vk::ToColorAttachment(cmd, target.image);
  PostPass(cmd, pipelines_[pipeline], target.view, {target.width, target.height}, set, push, pushBytes, false);
  vk::ToShaderRead(cmd, target.image);
  ++counts_.postPasses;
  return true;
}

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

void VkRenderer::AutoExposure(VkCommandBuffer cmd, const vk::Image& picture, const WorldSettings& world, float dt) {
  Targets& t = targets_;
  const VkImageLayout read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  const glm::vec2 cell(1.0f / 64.0f);
  if (!Pass(cmd, kLuminance, t.luminance, {{picture.view, read}}, false, &cell, sizeof(cell))) return;
  if (!Pass(cmd, kLuminanceReduce, t.luminanceReduced, {{t.luminance.view, read}}, true, nullptr, 0)) return;
  const int next = exposureIndex_ ^ 1;
  AdaptPush adapt{};
  adapt.dt = std::isfinite(dt) ? std::clamp(dt, 0.0f, 0.1f) : 0.0f;
  adapt.bias = world.exposureBias;
  adapt.range = std::max(0.0f, world.exposureRange);
  adapt.reset = adaptFrames_ < kAdaptResetFrames ? 1 : 0;
  if (!Pass(cmd, kExposureAdapt, t.exposure[next],
            {{t.luminanceReduced.view, read}, {t.exposure[exposureIndex_].view, read}}, true, &adapt, sizeof(adapt)))
    return;
  // Its one texel goes to this slot's read-back buffer, read when the slot comes round again.
  const vk::Buffer& readback = exposureReadback_[ctx_->currentSlot];
  if (readback.buffer) {
    vk::ImageBarrier(cmd, t.exposure[next].image, read, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1,
                     0, 1);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {1, 1, 1};
    vkCmdCopyImageToBuffer(cmd, t.exposure[next].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1,
                           &region);
    vk::ImageBarrier(cmd, t.exposure[next].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, read,
                     VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    exposurePending_[ctx_->currentSlot] = true;
  }
  exposureIndex_ = next;
  ++adaptFrames_;
}

bool VkRenderer::Bloom(VkCommandBuffer cmd, const vk::Image& picture) {
  Targets& t = targets_;
  const VkImageLayout read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  if (t.bloomDown.empty()) return false;
  for (size_t i = 0; i < t.bloomDown.size(); ++i) {
    const vk::Image& source = i == 0 ? picture : t.bloomDown[i - 1];
    const BloomDownPush push{TexelOf(source), i == 0 ? 1 : 0};
    if (!Pass(cmd, kBloomDown, t.bloomDown[i], {{source.view, read}}, false, &push, sizeof(push))) return false;
  }
  const size_t levels = t.bloomDown.size();
  for (size_t i = t.bloomUp.size(); i-- > 0;) {
    const vk::Image& coarser = i + 1 == t.bloomUp.size() ? t.bloomDown[levels - 1] : t.bloomUp[i + 1];
    const glm::vec2 texel = TexelOf(coarser);
    if (!Pass(cmd, kBloomUp, t.bloomUp[i], {{coarser.view, read}, {t.bloomDown[i].view, read}}, false, &texel,
              sizeof(texel)))
      return false;
  }
  return true;
}

void VkRenderer::PostProcess(VkCommandBuffer cmd, const vk::Image& picture, const WorldSettings& world, float dt,
                             float sharpen) {
  vk::Context& ctx = *ctx_;
  Targets& t = targets_;
  // 1. Auto exposure: measured on the GPU, read back two frames late.
  if (world.autoExposure) {
    AutoExposure(cmd, picture, world, dt);
  } else {
    adaptFrames_ = 0;
    exposure_ = 1.0f;
  }
  ctx.Timestamp("exposure");
  // 3. Bloom.
  bool bloomRan = false;
  if (settings.bloom && world.bloom > 0.0f) bloomRan = Bloom(cmd, picture);
  ctx.Timestamp("bloom");
  const vk::Image& bloom = !bloomRan ? picture : (t.bloomUp.empty() ? t.bloomDown[0] : t.bloomUp[0]);

  // 5. Tone mapping into the swapchain image.
  vk::ImageBarrier(cmd, ctx.CurrentImage(), VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_NONE,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
  const VkImageLayout read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  // Without auto exposure the shader multiplies by the white texture (slot 0), as OpenGL's does;
  // without a table it samples the black 3D placeholder, which it never reads.
  const VkImageView white = textures_.empty() ? VK_NULL_HANDLE : textures_[0].view;
  const VkImageView exposure = world.autoExposure || !white ? t.exposure[exposureIndex_].view : white;
  const bool graded = baked_.colorLut.view != VK_NULL_HANDLE;
  const VkImageView table = graded ? baked_.colorLut.view : probePlaceholder_.view;
  const VkDescriptorSet set =
      PostInputs({{picture.view, read}, {bloom.view, read}, {exposure, read}, {table, read}}, false);
  TonemapPush push{};
  push.whiteBalance = WhiteBalance(world.temperature, world.tint);
  push.exposure = world.exposure;
  push.saturation = world.saturation;
  push.contrast = world.contrast;
  push.vignette = world.vignette;
  push.filmic = world.filmicToneMapping ? 1 : 0;
  push.texel = {1.0f / static_cast<float>(std::max(ctx.extent.width, 1u)),
                1.0f / static_cast<float>(std::max(ctx.extent.height, 1u))};
  push.bloomStrength = bloomRan ? world.bloom * 0.06f : 0.0f;
  push.sharpen = sharpen;
  push.useTable = graded ? 1 : 0;
  push.tableSide = graded ? static_cast<float>(baked_.colorLut.width) : 16.0f;
  if (set) PostPass(cmd, pipelines_[kTonemap], ctx.CurrentView(), ctx.extent, set, &push, sizeof(push), false);
}

}  // namespace qv
