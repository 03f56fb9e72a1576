// The shading-rate compute shader alone, on a storage-only R8_UINT image: lavapipe has no
// fragment shading rates, so the attachment path never runs here, but the rates and the savings
// the shader computes can be read back. A flat picture is coarse everywhere; a tile crossed by a
// thin line keeps full rate even when its mean difference is below the threshold.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "tests/vk/gpu/VkTestSupport.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

// Checks one compute pipeline end to end: the tests paint a small picture, Run feeds it through
// the shader, and the per-tile rates and the summed saving come back for comparison with exact
// values. Each Run call creates its own images, buffers, pipeline and descriptors and destroys
// them before returning, so calls share only the fixture's context and renderer. Inside Run the
// order matters: upload the inputs and zero the counter, write the descriptors, submit the
// dispatch and copy, then invalidate the mapped memory and read it.
class ShadingRates : public test::VulkanRendererTest {
 protected:
  struct Result {
    std::array<uint8_t, 4> rates{};  // tiles (0, 0), (1, 0), (0, 1), (1, 1)
    // One unit is one pixel's shading, as a tile has 16 x 16 = 256 pixels. A 2 x 2 rate shades 64
    // of them and saves 192; a 1 x 2 rate shades 128 and saves 128.
    uint32_t saved = 0;              // 1/256 of a tile
  };

  /// Runs the shader over a 32 x 32 RGBA8 picture (2 x 2 tiles) without motion.
  Result Run(const std::vector<uint8_t>& rgba, float threshold) {
    vk::Context& ctx = *ctx_;
    Result result;
    const VkPipeline pipeline = renderer_->CreateComputePipeline("vk_vrs.comp", false, renderer_->ShadingRateLayout());
    EXPECT_TRUE(pipeline);
    vk::Image picture =
        ctx.CreateImage(32, 32, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                        1, 1, VK_IMAGE_VIEW_TYPE_2D);
    vk::Image motion =
        ctx.CreateImage(32, 32, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                        1, 1, VK_IMAGE_VIEW_TYPE_2D);
    vk::Image exposure =
        ctx.CreateImage(1, 1, VK_FORMAT_R32G32_SFLOAT, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, 1,
                        1, VK_IMAGE_VIEW_TYPE_2D);
    // Gets no upload: the shader writes it through the storage usage, and the transfer usage lets
    // the result be copied out.
    vk::Image rates =
        ctx.CreateImage(2, 2, VK_FORMAT_R8_UINT, VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, 1, 1,
                        VK_IMAGE_VIEW_TYPE_2D);
    vk::Buffer counter = ctx.CreateBuffer(16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    vk::Buffer readback = ctx.CreateBuffer(16, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    const std::vector<uint8_t> still(32 * 32 * 4, 0);
    const float one[2] = {1.0f, 0.0f};
    ctx.UploadImage(picture, {rgba.data()}, {rgba.size()}, false);
    ctx.UploadImage(motion, {still.data()}, {still.size()}, false);
    ctx.UploadImage(exposure, {one}, {sizeof(one)}, false);
    // New buffer memory has undefined contents, and the value read at the end is taken as the
    // whole total, so it must start at zero. The flush makes the write visible to the device where
    // the memory is not host-coherent.
    std::memset(counter.mapped, 0, 16);
    vmaFlushAllocation(ctx.allocator, counter.allocation, 0, VK_WHOLE_SIZE);

    VkSamplerCreateInfo samplerInfo{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // Nearest filtering hands the shader exact texel values, so a one-pixel line is not blended
    // with its neighbours.
    samplerInfo.magFilter = samplerInfo.minFilter = VK_FILTER_NEAREST;
    samplerInfo.addressModeU = samplerInfo.addressModeV = samplerInfo.addressModeW =
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    VkSampler sampler = VK_NULL_HANDLE;
    vkCreateSampler(ctx.device, &samplerInfo, nullptr, &sampler);
    // Sized for exactly one set: the picture, motion and exposure samplers (bindings 0, 1 and 4),
    // the rates image (2) and the counter (3).
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    poolInfo.maxSets = 1;
    poolInfo.poolSizeCount = 3;
    poolInfo.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    vkCreateDescriptorPool(ctx.device, &poolInfo, nullptr, &pool);
    const VkDescriptorSetLayout setLayout = renderer_->ShadingRateSetLayout();
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &setLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    EXPECT_EQ(vkAllocateDescriptorSets(ctx.device, &alloc, &set), VK_SUCCESS);
    const VkImageLayout read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    // The sampled images must already be in this layout after their uploads, since the commands
    // below record no barrier for them.
    renderer_->WriteDescriptor(set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, picture.view, sampler,
                               read, 0);
    renderer_->WriteDescriptor(set, 1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, motion.view, sampler,
                               read, 0);
    renderer_->WriteDescriptor(set, 2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, rates.view, VK_NULL_HANDLE,
                               VK_IMAGE_LAYOUT_GENERAL, 0);
    renderer_->WriteDescriptor(set, 3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, counter.buffer, VK_NULL_HANDLE,
                               VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, 0);
    renderer_->WriteDescriptor(set, 4, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, exposure.view,
                               sampler, read, 0);

    // Copied byte for byte into the push constants: five 4-byte values, 20 bytes without padding.
    // Order and types must stay in step with the shader's block.
    struct {
      float size[2] = {32.0f, 32.0f};
      float exposure = 1.0f;
      float threshold = 0.0f;
      int32_t autoExposure = 0;
    } push;
    push.threshold = threshold;
    // The host reads the results and destroys the objects right after this call, so the work must
    // have finished when it returns.
    ctx.SubmitNow([&](VkCommandBuffer cmd) {
      // Starting from UNDEFINED discards the old contents, which is fine for an image that is only
      // written here. GENERAL is the layout its descriptor names.
      vk::ImageBarrier(cmd, rates.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE,
                       VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                       VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, renderer_->ShadingRateLayout(), 0, 1, &set, 0,
                              nullptr);
      vkCmdPushConstants(cmd, renderer_->ShadingRateLayout(), VkRenderer::kPushStages, 0, sizeof(push), &push);
      // Two groups on each axis, matching the 2 x 2 tiles: 32 / 16 = 2.
      vkCmdDispatch(cmd, 2, 2, 1);
      vk::ImageBarrier(cmd, rates.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1,
                       0, 1);
      // A row length left at zero means tightly packed rows, so the four one-byte texels land in
      // bytes 0 to 3, row by row, in the order Result::rates lists them.
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {2, 2, 1};
      vkCmdCopyImageToBuffer(cmd, rates.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &region);
      // Covers two writers, the copy into the readback buffer and the shader's writes to the
      // counter, so a transfer-only source stage would miss the second.
      vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                        VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    });
    vmaInvalidateAllocation(ctx.allocator, readback.allocation, 0, VK_WHOLE_SIZE);
    vmaInvalidateAllocation(ctx.allocator, counter.allocation, 0, VK_WHOLE_SIZE);
    std::memcpy(result.rates.data(), readback.mapped, 4);
    std::memcpy(&result.saved, counter.mapped, 4);

    // Destroying the pool also frees the set allocated from it.
    vkDestroyDescriptorPool(ctx.device, pool, nullptr);
    vkDestroySampler(ctx.device, sampler, nullptr);
    vkDestroyPipeline(ctx.device, pipeline, nullptr);
    for (vk::Image* image : {&picture, &motion, &exposure, &rates}) ctx.DestroyImage(*image);
    ctx.DestroyBuffer(counter);
    ctx.DestroyBuffer(readback);
    return result;
  }
};

TEST_F(ShadingRates, AFlatPictureIsShadedTwoByTwoEverywhereAndSavesThreeQuarters) {
  std::vector<uint8_t> grey(32 * 32 * 4, 128);
  const Result flat = Run(grey, 0.01f);
  // The rate packs log2 of the width above two bits of log2 of the height: 2 x 2 gives (1 << 2) |
  // 1 = 5.
  EXPECT_EQ(flat.rates, (std::array<uint8_t, 4>{5, 5, 5, 5}));
  EXPECT_EQ(flat.saved, 4u * 192u);
  EXPECT_FLOAT_EQ(flat.saved / 256.0f / 4.0f, 0.75f);
}

TEST_F(ShadingRates, ATileCrossedByAThinLineKeepsFullRateAndAStripeHalvesOneAxis) {
  // A diagonal line through the first tile: small mean differences, but many visible edges.
  std::vector<uint8_t> line(32 * 32 * 4, 0);
  // Stopping at 16 keeps the line inside tile (0, 0), where it touches one pixel per row, 16 of
  // 256. The other tiles stay black and flat.
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 3; ++c) line[(i * 32 + i) * 4 + c] = 255;
  }
  const Result diagonal = Run(line, 0.1f);
  EXPECT_EQ(diagonal.rates, (std::array<uint8_t, 4>{0, 5, 5, 5}));
  EXPECT_EQ(diagonal.saved, 3u * 192u);

  // A vertical line: edges across x only, so only y may be coarse (1 x 2, encoded 1).
  std::vector<uint8_t> vertical(32 * 32 * 4, 0);
  // Column 5 lies inside the first tile, so both sides of the line fall within it.
  for (int y = 0; y < 16; ++y) {
    for (int c = 0; c < 3; ++c) vertical[(y * 32 + 5) * 4 + c] = 255;
  }
  const Result stripe = Run(vertical, 0.1f);
  EXPECT_EQ(stripe.rates, (std::array<uint8_t, 4>{1, 5, 5, 5}));
  // The striped tile saves half its 256 pixels and the three flat ones 192 each: 128 + 576 = 704.
  EXPECT_EQ(stripe.saved, 128u + 3u * 192u);
}

}  // namespace
}  // namespace qv
