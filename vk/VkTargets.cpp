// The images whose size follows the render and output extents, recreated together when either
// changes, and the mip-chain builder of the colour copy and the environment map.
#include <vector>

#include "vk/VkRenderer.h"
#include "vk/passes/FullscreenPass.h"

namespace qv {
namespace {

// Half floats keep colour above 1 and also hold signed values, which the normal targets share this
// format for.
constexpr VkFormat kHdr = VK_FORMAT_R16G16B16A16_SFLOAT;
constexpr VkFormat kDepth = VK_FORMAT_D32_SFLOAT;
constexpr VkImageUsageFlags kAttachment = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;

}  // namespace

namespace vk {

// Fills levels 1 to mips - 1 of a one-layer colour image, each from the level above it. Level 0
// must hold its picture in oldLayout, with srcStage and srcAccess naming its last use; the other
// levels must already be in TRANSFER_DST_OPTIMAL, since nothing here moves them there. Record it
// outside rendering, where blits are not allowed.
void GenerateMips(VkCommandBuffer cmd, VkImage image, uint32_t width, uint32_t height, uint32_t mips,
                  VkImageLayout oldLayout, VkPipelineStageFlags2 srcStage, VkAccessFlags2 srcAccess) {
  ImageBarrier(cmd, image, oldLayout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, srcStage, srcAccess,
               VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
  for (uint32_t i = 1; i < mips; ++i) {
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i - 1, 0, 1};
    // The clamp to 1 keeps the short side from vanishing: 8 x 2 goes to 4 x 1, then 2 x 1 (2 >> 2
    // is 0) and 1 x 1.
    blit.srcOffsets[1] = {static_cast<int32_t>(std::max(width >> (i - 1), 1u)),
                          static_cast<int32_t>(std::max(height >> (i - 1), 1u)), 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
    blit.dstOffsets[1] = {static_cast<int32_t>(std::max(width >> i, 1u)),
                          static_cast<int32_t>(std::max(height >> i, 1u)), 1};
    vkCmdBlitImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                   &blit, VK_FILTER_LINEAR);
    // The next blit reads this level, so its write must be finished and visible first. It also
    // leaves all levels in one layout, which the single closing barrier relies on.
    ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                 VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, i, 1);
  }
  ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
               VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
               VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, mips);
}

}  // namespace vk

// Nothing here waits for the GPU, so the caller must have made it idle. Descriptors that name
// these views are stale until EnsureTargets writes them again.
void VkRenderer::DestroyTargets() {
  Targets& t = targets_;
  for (vk::Image* image : {&t.litColor, &t.normalMotion, &t.reflection, &t.reflectionWeight, &t.depth, &t.depthCopy,
                           &t.colorCopy, &t.mirrorColor, &t.mirrorNormal, &t.mirrorDepth}) {
    ctx_->DestroyImage(*image);
  }
}

void VkRenderer::EnsureTargets(VkExtent2D output, VkExtent2D render) {
  Targets& t = targets_;
  // The lit colour stands for the render extent and the TAA history for the output extent. Going
  // from 1280 x 720 to 960 x 540 under a 1920 x 1080 output fails only the first pair, yet
  // everything is rebuilt.
  if (t.litColor.image && t.litColor.width == render.width && t.litColor.height == render.height &&
      passes_.taa.History().width == output.width && passes_.taa.History().height == output.height) {
    return;
  }
  vk::Context& ctx = *ctx_;
  // Frames in flight may still use the old images and the descriptor sets rewritten below; neither
  // may change while the GPU can read them.
  vkDeviceWaitIdle(ctx.device);
  DestroyTargets();

  const vk::Extent h = vk::HalfExtent({render.width, render.height});
  auto make = [&](uint32_t w, uint32_t hgt, VkFormat format, VkImageUsageFlags usage, uint32_t mips = 1) {
    return ctx.CreateImage(w, hgt, format, usage, mips, 1, VK_IMAGE_VIEW_TYPE_2D);
  };
  const uint32_t rw = render.width, rh = render.height;
  const VkImageUsageFlags depthUsage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;

  t.litColor = make(rw, rh, kHdr, kAttachment | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  // Filled by transfers only, so it is no attachment. The mip chain reads one level while writing
  // the next, hence both transfer usages.
  t.colorCopy =
      make(rw, rh, kHdr, VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
           vk::FullMipCount(rw, rh));
  t.mirrorColor = make(h.width, h.height, kHdr, kAttachment);
  t.mirrorNormal = make(h.width, h.height, kHdr, kAttachment);
  t.mirrorDepth = make(h.width, h.height, kDepth, depthUsage);
  const VkImageLayout readOnly = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  // Each frame record has its own sets, so the new views go into all of them, not just the current
  // one's.
  for (FrameData& frame : frames_) {
    WriteFrameDescriptor(frame, kTextureBinding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                         t.colorCopy.view, samplers_.material, readOnly, 2);
    // The mirror view's set shows white there: its pass draws into the mirror's picture, which a
    // set bound while drawing must not name (the mirror itself is never in its own view).
    WriteDescriptor(frame.sceneSets[0], kTextureBinding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                    t.mirrorColor.view, samplers_.linearClamp, readOnly, 3);
    WriteDescriptor(frame.sceneSets[1], kTextureBinding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                    bindless_.images[0].view, samplers_.linearClamp, readOnly, 3);
  }
  t.normalMotion = make(rw, rh, kHdr, kAttachment);
  t.reflection = make(rw, rh, kHdr, kAttachment);
  t.reflectionWeight = make(rw, rh, VK_FORMAT_R8G8B8A8_UNORM, kAttachment);
  // The depth image and its copy share format and size, as a depth image copy requires.
  t.depth = make(rw, rh, kDepth, depthUsage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  t.depthCopy = make(rw, rh, kDepth, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  // Written whole by every frame (the others only with some effects or a mirror in view).
  for (const vk::Image* image : {&t.litColor, &t.normalMotion, &t.depth}) ctx.FaultIn(*image);
  for (FrameData& frame : frames_) {
    WriteFrameDescriptor(frame, kTextureBinding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                         t.depthCopy.view, samplers_.nearestClamp, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, 4);
  }

  // New images start in an undefined layout, while the descriptors promise a read-only one. These
  // transitions make that true even for a target sampled before anything has drawn into it.
  ctx.SubmitNow([&](VkCommandBuffer cmd) {
    vk::StartSampled(cmd, {&t.litColor, &t.colorCopy, &t.mirrorColor, &t.mirrorNormal, &t.normalMotion, &t.reflection,
                           &t.reflectionWeight});
    for (const vk::Image* image : {&t.depth, &t.mirrorDepth}) {
      if (!image->image) continue;
      vk::ImageBarrier(cmd, image->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
                       VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                       VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
    }
  });
  // Runs once the new targets exist, as the passes get the whole renderer to resize against. It
  // also brings the TAA history to the output size, which the early return above tests.
  passes_.Resize(*this, output, render);
  for (FrameData& frame : frames_) {
    // Written after the resize, so that the sets name the occlusion image in use from now on.
    WriteFrameDescriptor(frame, 9, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                         passes_.ambientOcclusion.Blurred().view, samplers_.linearClamp, readOnly, 0);
    // Nearest sampling, because blending depths across an edge gives a depth that lies on no
    // surface.
    WriteFrameDescriptor(frame, 16, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, t.depth.view,
                         samplers_.nearestClamp, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, 0);
  }
}

}  // namespace qv
