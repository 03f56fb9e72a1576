/*
 * Runs one fullscreen pass that blurs the frame's colour into an image this class owns. Resize has
 * to make that image before Record, which takes the texel size and streak limit from it.
 */
#include "vk/passes/MotionBlurPass.h"

#include <glm/vec2.hpp>

#include "vk/VkRenderer.h"
#include "vk/passes/FullscreenPass.h"

namespace qv::vk {
namespace {

/// motion_blur.frag's loose uniforms in their order (its matrices come from the Frame block).
struct MotionBlurPush {
  // The order and packing must match the shader's push block: offsets 0, 8, 12 and 16.
  glm::vec2 texel;
  float shutter, maxStreak;
  int32_t frameNumber;
};

}  // namespace

bool MotionBlurPass::Init(VkRenderer& renderer) {
  pipeline_ = renderer.CreatePostPipeline("motion_blur.frag", VK_FORMAT_R16G16B16A16_SFLOAT, BlendMode::None, true);
  return pipeline_ != VK_NULL_HANDLE;
}

void MotionBlurPass::Resize(VkRenderer& renderer, VkExtent2D output, VkExtent2D render) {
  Context& ctx = *renderer.Ctx();
  ctx.DestroyImage(blurred_);
  // The format has to stay the one the pipeline was made for in Init.
  blurred_ = ctx.CreateImage(output.width, output.height, VK_FORMAT_R16G16B16A16_SFLOAT, kTargetUsage, 1, 1,
                             VK_IMAGE_VIEW_TYPE_2D);
  StartSampled(ctx, {&blurred_});
}

const Image* MotionBlurPass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const MotionBlurInputs& in) {
  MotionBlurPush push{};
  push.texel = TexelSize(blurred_);
  push.shutter = in.shutter;
  // In pixels, so the limit scales with the output: a height of 1080 gives 43.2.
  push.maxStreak = static_cast<float>(blurred_.height) * 0.04f;
  push.frameNumber = static_cast<int32_t>(in.frameNumber);
  if (!renderer.Pass(cmd, pipeline_, blurred_,
                     {{in.color.view, kShaderRead}, {in.normalMotion.view, kShaderRead}, {in.depth.view, kDepthRead}},
                     false, &push, sizeof(push)))
    return nullptr;
  return &blurred_;
}

void MotionBlurPass::Shutdown(Context& ctx) {
  ctx.DestroyImage(blurred_);
  DestroyPipelines(ctx, {&pipeline_, 1});
}

}  // namespace qv::vk
