// Variable-rate shading: before the main pass, a compute pass turns last frame's picture (the
// current TAA history) into one shading rate per 16 x 16 tile, and the savings of this slot's
// previous use are read back. Only devices with fragment shading rates have the pipeline; on
// others nothing here runs and every pass shades every pixel.
#include <cstring>

#include "scene/WorldSettings.h"
#include "vk/VkRenderer.h"

namespace qv {

bool VkRenderer::PrepareVrs(VkCommandBuffer cmd, VkExtent2D extent, const WorldSettings& world) {
  vk::Context& ctx = *ctx_;
  FrameData& frame = Current();
  // 1. What this slot's last rate image saved (its fence has been waited on).
  if (frame.shadingRateTiles != 0 && frame.savingsCounter.mapped) {
    vmaInvalidateAllocation(ctx.allocator, frame.savingsCounter.allocation, 0, VK_WHOLE_SIZE);
    uint32_t saved = 0;
    std::memcpy(&saved, frame.savingsCounter.mapped, sizeof(saved));
    vrsSaved_ = static_cast<float>(saved) / 256.0f / static_cast<float>(frame.shadingRateTiles);
    frame.shadingRateTiles = 0;
  }
  // 2. One texel per tile.
  const uint32_t tx = (extent.width + kShadingRateTile - 1) / kShadingRateTile;
  const uint32_t ty = (extent.height + kShadingRateTile - 1) / kShadingRateTile;
  if (shadingRateImage_.width != tx || shadingRateImage_.height != ty || !shadingRateImage_.image) {
    if (shadingRateImage_.image) {
      vk::Image old = shadingRateImage_;
      ctx.Defer([&ctx, old]() mutable { ctx.DestroyImage(old); });
    }
    shadingRateImage_ = ctx.CreateImage(
        tx, ty, VK_FORMAT_R8_UINT, VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR,
        1, 1, VK_IMAGE_VIEW_TYPE_2D);
  }
  if (!shadingRateImage_.image || !frame.savingsCounter.buffer) return false;
  // 3. The set.
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = frame.transientPool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &vrsSetLayout_;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (!frame.transientPool || vkAllocateDescriptorSets(ctx.device, &alloc, &set) != VK_SUCCESS) return false;
  const VkImageLayout read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  const VkDescriptorType sampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  WriteDescriptor(set, 0, sampled, VK_NULL_HANDLE, taaPass_.History().view, linearClampSampler_, read, 0);
  WriteDescriptor(set, 1, sampled, VK_NULL_HANDLE, targets_.normalMotion.view, nearestClampSampler_, read, 0);
  WriteDescriptor(set, 2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, shadingRateImage_.view, VK_NULL_HANDLE,
                  VK_IMAGE_LAYOUT_GENERAL, 0);
  WriteDescriptor(set, 3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, frame.savingsCounter.buffer, VK_NULL_HANDLE,
                  VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, 0);
  WriteDescriptor(set, 4, sampled, VK_NULL_HANDLE, exposurePass_.Current().view, nearestClampSampler_, read, 0);
  // 4. The counter starts at 0.
  vkCmdFillBuffer(cmd, frame.savingsCounter.buffer, 0, 4, 0);
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                    VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  // 5 and 6. The rates.
  vk::ImageBarrier(cmd, shadingRateImage_.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR, VK_ACCESS_2_NONE,
                   VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
  struct {
    float size[2];
    float exposure;
    float threshold;
    int32_t autoExposure;
  } push{{static_cast<float>(extent.width), static_cast<float>(extent.height)},
         world.exposure,
         settings.vrs_threshold,
         world.autoExposure ? 1 : 0};
  static_assert(sizeof(push) == 20);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, vrsPipeline_);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, vrsLayout_, 0, 1, &set, 0, nullptr);
  vkCmdPushConstants(cmd, vrsLayout_, kPushStages, 0, sizeof(push), &push);
  vkCmdDispatch(cmd, tx, ty, 1);
  // 7. For the main pass, and the counter for the host.
  vk::ImageBarrier(cmd, shadingRateImage_.image, VK_IMAGE_LAYOUT_GENERAL,
                   VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                   VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR,
                   VK_ACCESS_2_FRAGMENT_SHADING_RATE_ATTACHMENT_READ_BIT_KHR, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
  // 8.
  frame.shadingRateTiles = tx * ty;
  report_.stats.vrs_saved = vrsSaved_;
  return true;
}

}  // namespace qv
