/*
 * Resolves the current frame into one of two history images while sampling the other, then swaps
 * their roles. Resize must have made both images before Record runs, and it drops their validity;
 * a recorded pass sets it again. While the flag is off, the push block tells the shader to reset,
 * though the old image stays bound.
 */
#include "vk/passes/TaaPass.h"

#include "vk/VkRenderer.h"
#include "vk/passes/FullscreenPass.h"

namespace qv::vk {
namespace {

/// taa.frag's loose uniforms in their order (its matrices come from the Frame block).
struct TaaPush {
  glm::vec2 texel, currentTexel, jitter;
  int32_t reset, upscale;
  float blend;
};

}  // namespace

bool TaaPass::Init(VkRenderer& renderer) {
  pipeline_ = renderer.CreatePostPipeline("taa.frag", VK_FORMAT_R16G16B16A16_SFLOAT, BlendMode::None, true);
  return pipeline_ != VK_NULL_HANDLE;
}

void TaaPass::Resize(VkRenderer& renderer, VkExtent2D output, VkExtent2D render) {
  Context& ctx = *renderer.Ctx();
  for (Image& history : history_) {
    ctx.DestroyImage(history);
    history = ctx.CreateImage(output.width, output.height, VK_FORMAT_R16G16B16A16_SFLOAT, kTargetUsage, 1, 1,
                              VK_IMAGE_VIEW_TYPE_2D);
  }
  StartSampled(ctx, {&history_[0], &history_[1]});
  historyValid_ = false;
}

const Image* TaaPass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const TaaInputs& in) {
  // Flips between the two: newest 0 writes 1 and newest 1 writes 0, so the pass does not sample
  // the image it renders into.
  const int next = newest_ ^ 1;
  TaaPush push{};
  push.texel = TexelSize(history_[next]);
  push.currentTexel = TexelSize(in.renderSize.width, in.renderSize.height);
  push.upscale = in.scaled ? 1 : 0;
  push.jitter = in.scaled ? in.jitterUV : glm::vec2(0.0f);
  push.reset = historyValid_ ? 0 : 1;
  push.blend = 0.1f;
  if (!renderer.Pass(cmd, pipeline_, history_[next],
                     {{in.color.view, kShaderRead},
                      {history_[newest_].view, kShaderRead},
                      {in.normalMotion.view, kShaderRead},
                      {in.depth.view, kDepthRead}},
                     false, &push, sizeof(push))) {
    // newest_ stays as it was, because the other image did not get a new result; the next Record
    // pushes reset 1.
    historyValid_ = false;
    return nullptr;
  }
  newest_ = next;
  historyValid_ = true;
  return &history_[next];
}

void TaaPass::Shutdown(Context& ctx) {
  for (Image& history : history_) ctx.DestroyImage(history);
  DestroyPipelines(ctx, {&pipeline_, 1});
}

}  // namespace qv::vk
