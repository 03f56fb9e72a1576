/*
 * Builds the shading-rate image on the GPU and reports how much shading it saved. Record runs
 * Prepare, which first reads the count left by the frame slot's previous run, then records the
 * compute dispatch and hands the image over as a rate attachment. It must be recorded before the
 * rendering that uses the image and outside any rendering. If a step fails, `Active` is false and
 * the frame goes on without rates.
 */
#include "vk/passes/ShadingRatePass.h"

#include <cstring>

#include "scene/WorldSettings.h"
#include "vk/VkRenderer.h"

namespace qv::vk {

bool ShadingRatePass::Init(VkRenderer& renderer) {
  Context& ctx = *renderer.ctx_;
  // The index is the binding number: 0 history, 1 normal and motion, 2 rate image, 3 savings
  // counter, 4 exposure. The writes in Prepare must keep this order.
  const VkDescriptorType types[] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                    VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                                    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
  VkDescriptorSetLayoutBinding bindings[5];
  for (uint32_t b = 0; b < 5; ++b) bindings[b] = {b, types[b], 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = 5;
  info.pBindings = bindings;
  if (vkCreateDescriptorSetLayout(ctx.device, &info, nullptr, &setLayout_) != VK_SUCCESS) {
    setLayout_ = VK_NULL_HANDLE;
    return false;
  }
  layout_ = ctx.CreatePipelineLayout({setLayout_}, 20);
  for (Buffer& savings : savings_) {
    // The transfer usage is for the fill that zeroes the counter each run; only the first 4 of the
    // 16 bytes are filled and read back.
    savings = ctx.CreateBuffer(16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
  }
  // Optional: without shading-rate support every frame draws at full rate.
  if (ctx.shadingRateSupport) pipeline_ = renderer.CreateComputePipeline("vk_vrs.comp", false, layout_);
  // A missing pipeline is no failure: Record tests for it and returns false.
  return layout_ != VK_NULL_HANDLE;
}

bool ShadingRatePass::Record(VkRenderer& renderer, VkCommandBuffer cmd, bool on, VkExtent2D extent,
                             const WorldSettings& world, VkImageView history, VkImageView normalMotion,
                             VkImageView exposure) {
  // When `on` is false Prepare is skipped, and a pending count waits for the slot's next run.
  active_ = on && pipeline_ && Prepare(renderer, cmd, extent, world, history, normalMotion, exposure);
  return active_;
}

bool ShadingRatePass::Prepare(VkRenderer& renderer, VkCommandBuffer cmd, VkExtent2D extent, const WorldSettings& world,
                              VkImageView history, VkImageView normalMotion, VkImageView exposure) {
  Context& ctx = *renderer.ctx_;
  const int slot = ctx.currentSlot;
  const Buffer& savings = savings_[slot];
  // 1. What this slot's last rate image saved (its fence has been waited on).
  if (tiles_[slot] != 0 && savings.mapped) {
    // Memory that is not host-coherent could otherwise show the CPU an old count.
    vmaInvalidateAllocation(ctx.allocator, savings.allocation, 0, VK_WHOLE_SIZE);
    uint32_t saved = 0;
    std::memcpy(&saved, savings.mapped, sizeof(saved));
    // The counter holds 256 per tile saved: 522240 over 8160 tiles is 2040 tiles, a share of 0.25.
    saved_ = static_cast<float>(saved) / 256.0f / static_cast<float>(tiles_[slot]);
    // Cleared at once, so a run that fails further down does not have the same count read again.
    tiles_[slot] = 0;
  }
  // 2. One texel per tile.
  constexpr uint32_t tile = VkRenderer::kShadingRateTile;
  // Rounded up so that a partial tile at the edge gets a rate too: a height of 1080 gives 68 rows,
  // where plain division gives 67 and leaves 8 pixel rows uncovered.
  const uint32_t tx = (extent.width + tile - 1) / tile;
  const uint32_t ty = (extent.height + tile - 1) / tile;
  if (image_.width != tx || image_.height != ty || !image_.image) {
    if (image_.image) {
      // Copied by value because `image_` is overwritten below while earlier frames may still use
      // the old image.
      Image old = image_;
      ctx.Defer([&ctx, old]() mutable { ctx.DestroyImage(old); });
    }
    image_ = ctx.CreateImage(tx, ty, VK_FORMAT_R8_UINT,
                             VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR, 1, 1,
                             VK_IMAGE_VIEW_TYPE_2D);
  }
  // After a failed creation the null image makes the size test above try again on the next run.
  if (!image_.image || !savings.buffer) return false;
  // 3. The set.
  VkRenderer::FrameData& frame = renderer.Current();
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = frame.transientPool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &setLayout_;
  VkDescriptorSet set = VK_NULL_HANDLE;
  // The last step that can fail. Nothing has been recorded yet, so an early return leaves the
  // command buffer untouched.
  if (!frame.transientPool || vkAllocateDescriptorSets(ctx.device, &alloc, &set) != VK_SUCCESS) return false;
  // No barrier here covers the three sampled images: the caller must have them in this layout
  // already.
  const VkImageLayout read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  const VkDescriptorType sampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  renderer.WriteDescriptor(set, 0, sampled, VK_NULL_HANDLE, history, renderer.samplers_.linearClamp, read, 0);
  renderer.WriteDescriptor(set, 1, sampled, VK_NULL_HANDLE, normalMotion, renderer.samplers_.nearestClamp, read, 0);
  renderer.WriteDescriptor(set, 2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, image_.view, VK_NULL_HANDLE,
                           VK_IMAGE_LAYOUT_GENERAL, 0);
  renderer.WriteDescriptor(set, 3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, savings.buffer, VK_NULL_HANDLE, VK_NULL_HANDLE,
                           VK_IMAGE_LAYOUT_UNDEFINED, 0);
  renderer.WriteDescriptor(set, 4, sampled, VK_NULL_HANDLE, exposure, renderer.samplers_.nearestClamp, read, 0);
  // 4. The counter starts at 0.
  vkCmdFillBuffer(cmd, savings.buffer, 0, 4, 0);
  // Without this wait the shader could count before the fill, which would then wipe its additions.
  MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  // 5 and 6. The rates.
  ImageBarrier(cmd, image_.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
               VK_PIPELINE_STAGE_2_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR, VK_ACCESS_2_NONE,
               VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
               0, 1, 0, 1);
  // Must match the shader's push block. The flag is a 32-bit integer because a C++ bool is usually
  // a single byte.
  struct {
    float size[2];
    float exposure;
    float threshold;
    int32_t autoExposure;
  } push{{static_cast<float>(extent.width), static_cast<float>(extent.height)},
         world.exposure,
         renderer.settings.vrs_threshold,
         world.autoExposure ? 1 : 0};
  // Init reserves the same 20 bytes in `layout_`; change both together.
  static_assert(sizeof(push) == 20);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout_, 0, 1, &set, 0, nullptr);
  vkCmdPushConstants(cmd, layout_, VkRenderer::kPushStages, 0, sizeof(push), &push);
  // One workgroup per texel of the rate image.
  vkCmdDispatch(cmd, tx, ty, 1);
  // 7. For the main pass, and the counter for the host.
  ImageBarrier(cmd, image_.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR,
               VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
               VK_PIPELINE_STAGE_2_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR,
               VK_ACCESS_2_FRAGMENT_SHADING_RATE_ATTACHMENT_READ_BIT_KHR, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
  // Makes the count available to the host; the CPU reads it only when this slot comes round again.
  MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
  // 8.
  tiles_[slot] = tx * ty;
  // This is the share from an earlier run, not from the dispatch just recorded.
  renderer.report_.stats.vrs_saved = saved_;
  return true;
}

void ShadingRatePass::Shutdown(Context& ctx) {
  ctx.DestroyImage(image_);
  for (Buffer& savings : savings_) ctx.DestroyBuffer(savings);
  // Forgets pending counts, so a later Init does not lead to a read of new counters that no
  // dispatch has written.
  tiles_[0] = tiles_[1] = 0;
  ctx.DestroyPipeline(pipeline_, layout_, setLayout_);
  active_ = false;
}

}  // namespace qv::vk
