/*
 * Boils the frame's picture down to one exposure value with three full-screen draws, each sampling
 * the target the one before it drew, and copies that value to a host-readable buffer per frame
 * slot. The two 1 x 1 images take turns: `current_` names the one to sample, and the next value is
 * drawn from it into the other. `Resize` has to make the targets before `Record`, and `ReadBack`
 * has to run before `Record` refills the same slot's buffer.
 */
#include "vk/passes/ExposurePass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <glm/vec2.hpp>

#include "scene/WorldSettings.h"
#include "vk/VkRenderer.h"
#include "vk/passes/FullscreenPass.h"

namespace qv::vk {
namespace {

// One R32G32F texel: two 4-byte floats, of which `ReadBack` takes the first.
constexpr VkDeviceSize kReadbackBytes = 8;

/// adapt.frag's loose uniforms in their order.
struct AdaptPush {
  float dt, bias, range;
  int32_t reset;
};

}  // namespace

bool ExposurePass::Init(VkRenderer& renderer) {
  pipelines_[kLuminance] = renderer.CreatePostPipeline("luminance.frag", VK_FORMAT_R32_SFLOAT, BlendMode::None, true);
  pipelines_[kReduce] = renderer.CreatePostPipeline("vk_reduce.frag", VK_FORMAT_R32_SFLOAT, BlendMode::None, false);
  pipelines_[kAdapt] = renderer.CreatePostPipeline("adapt.frag", VK_FORMAT_R32G32_SFLOAT, BlendMode::None, true);
  // Pipelines that were made stay in the array for `Shutdown` to destroy.
  if (!AllMade(pipelines_)) return false;
  Context& ctx = *renderer.Ctx();
  for (Buffer& readback : readback_)
    readback = ctx.CreateBuffer(kReadbackBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
  return true;
}

void ExposurePass::Resize(VkRenderer& renderer, VkExtent2D output, VkExtent2D render) {
  Context& ctx = *renderer.Ctx();
  DestroyTargets(ctx);
  // The sizes are fixed, so neither extent matters here; `Record`'s cell size relies on the 64.
  luminance_ = ctx.CreateImage(64, 64, VK_FORMAT_R32_SFLOAT, kTargetUsage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  reduced_ = ctx.CreateImage(8, 8, VK_FORMAT_R32_SFLOAT, kTargetUsage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  for (Image& exposure : exposure_) {
    exposure = ctx.CreateImage(1, 1, VK_FORMAT_R32G32_SFLOAT, kTargetUsage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, 1, 1,
                               VK_IMAGE_VIEW_TYPE_2D);
  }
  StartSampled(ctx, {&luminance_, &reduced_, &exposure_[0], &exposure_[1]});
}

void ExposurePass::ReadBack(Context& ctx) {
  const void* bytes = TakeReadback(ctx, readback_, pending_);
  // With nothing to take, `value_` keeps the last exposure.
  if (!bytes) return;
  float value = 0.0f;
  std::memcpy(&value, bytes, sizeof(float));
  // One broken picture must not hand NaN to the tone map's callers for the rest of the level.
  if (UsableExposure(value)) value_ = value;
}

void ExposurePass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const Image& picture, const WorldSettings& world,
                          float dt) {
  // A copy still pending from before the switch can put an old exposure into `value_` in
  // `ReadBack`; setting 1 on each call undoes that.
  if (!world.autoExposure) {
    adaptFrames_ = 0;
    value_ = 1.0f;
    return;
  }
  const VkImageLayout read = kShaderRead;
  // One texel of the luminance grid in texture coordinates, 0.015625.
  const glm::vec2 cell(1.0f / 64.0f);
  if (!renderer.Pass(cmd, pipelines_[kLuminance], luminance_, {{picture.view, read}}, false, &cell, sizeof(cell)))
    return;
  if (!renderer.Pass(cmd, pipelines_[kReduce], reduced_, {{luminance_.view, read}}, true, nullptr, 0)) return;
  // Flips 0 and 1, so the draw never targets the image it samples. A failed draw returns before
  // `current_` changes, which keeps the old exposure in use.
  const int next = current_ ^ 1;
  AdaptPush adapt{};
  // A 0.25 s hitch counts as 0.1 s. The finite test comes first because clamping NaN would give
  // NaN back.
  adapt.dt = std::isfinite(dt) ? std::clamp(dt, 0.0f, 0.1f) : 0.0f;
  adapt.bias = world.exposureBias;
  adapt.range = std::max(0.0f, world.exposureRange);
  // Counts 0 to 7 reset; from 8 on the exposure adapts.
  adapt.reset = adaptFrames_ < kAdaptResetFrames ? 1 : 0;
  if (!renderer.Pass(cmd, pipelines_[kAdapt], exposure_[next],
                     {{reduced_.view, read}, {exposure_[current_].view, read}}, true, &adapt, sizeof(adapt)))
    return;
  // Its one texel goes to this slot's read-back buffer, read when the slot comes round again.
  const int slot = renderer.Ctx()->currentSlot;
  const Buffer& readback = readback_[slot];
  if (readback.buffer) {
    ImageBarrier(cmd, exposure_[next].image, read, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0,
                 1);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {1, 1, 1};
    vkCmdCopyImageToBuffer(cmd, exposure_[next].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1,
                           &region);
    // Back to the layout the tone map and the next adapt draw sample it in.
    ImageBarrier(cmd, exposure_[next].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, read,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                 VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    // Waiting for the frame's fence alone doesn't make the copied bytes visible to the CPU; this
    // barrier does.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                  VK_ACCESS_2_HOST_READ_BIT);
    pending_[slot] = true;
  }
  // Reached even without a read-back buffer: the GPU's exposure doesn't depend on the CPU's copy.
  current_ = next;
  ++adaptFrames_;
}

void ExposurePass::DestroyTargets(Context& ctx) {
  for (Image* image : {&luminance_, &reduced_, &exposure_[0], &exposure_[1]}) ctx.DestroyImage(*image);
}

void ExposurePass::Shutdown(Context& ctx) {
  DestroyTargets(ctx);
  for (Buffer& readback : readback_) ctx.DestroyBuffer(readback);
  DestroyPipelines(ctx, pipelines_);
}

}  // namespace qv::vk
