/*
 * Draws the reflections in three steps, each reading what the one before it wrote: rays into
 * `traced_`, their blur into `blurred_`, and the blend over the lit colour into `composite_`. Init
 * makes the pipelines and Resize the targets, so both must have run before Record.
 */
#include "vk/passes/ReflectionPass.h"

#include "vk/FrameRules.h"
#include "vk/VkRenderer.h"
#include "vk/passes/FullscreenPass.h"

namespace qv::vk {

bool ReflectionPass::Init(VkRenderer& renderer) {
  constexpr VkFormat kHdr = VK_FORMAT_R16G16B16A16_SFLOAT;
  pipelines_[kTrace] = renderer.CreatePostPipeline("ssr.frag", kHdr, BlendMode::None, true);
  pipelines_[kBlur] = renderer.CreatePostPipeline("ssr_blur.frag", kHdr, BlendMode::None, true);
  pipelines_[kComposite] = renderer.CreatePostPipeline("ssr_composite.frag", kHdr, BlendMode::None, true);
  return AllMade(pipelines_);
}

void ReflectionPass::Resize(VkRenderer& renderer, VkExtent2D output, VkExtent2D render) {
  Context& ctx = *renderer.Ctx();
  // The old targets are destroyed directly, not through Context::Defer, so the GPU must have
  // finished with them. On the first call they are still empty images.
  DestroyTargets(ctx);
  constexpr VkFormat kHdr = VK_FORMAT_R16G16B16A16_SFLOAT;
  const Extent half = HalfExtent({render.width, render.height});
  // The composite stands in for the lit colour and needs the full render size; at 1920 x 1080 the
  // other two are 960 x 540.
  composite_ = ctx.CreateImage(render.width, render.height, kHdr, kTargetUsage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  traced_ = ctx.CreateImage(half.width, half.height, kHdr, kTargetUsage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  blurred_ = ctx.CreateImage(half.width, half.height, kHdr, kTargetUsage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  StartSampled(ctx, {&composite_, &traced_, &blurred_});
}

// A null return can leave earlier steps recorded, but they only read the lit colour, so the caller
// can go on with it.
const Image* ReflectionPass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const ReflectionInputs& in,
                                    uint32_t frameNumber) {
  const int32_t number = static_cast<int32_t>(frameNumber);
  if (!renderer.Pass(cmd, pipelines_[kTrace], traced_,
                     {{in.litColor.view, kShaderRead},
                      {in.depth.view, kDepthRead},
                      {in.normalMotion.view, kShaderRead},
                      {in.reflection.view, kShaderRead}},
                     false, &number, sizeof(number)))
    return nullptr;
  if (!renderer.Pass(cmd, pipelines_[kBlur], blurred_, {{traced_.view, kShaderRead}, {in.reflection.view, kShaderRead}},
                     false, nullptr, 0))
    return nullptr;
  if (!renderer.Pass(cmd, pipelines_[kComposite], composite_,
                     {{in.litColor.view, kShaderRead},
                      {blurred_.view, kShaderRead},
                      {in.reflection.view, kShaderRead},
                      {in.reflectionWeight.view, kShaderRead}},
                     false, nullptr, 0))
    return nullptr;
  // Points at the member, whose image the next Resize replaces.
  return &composite_;
}

void ReflectionPass::DestroyTargets(Context& ctx) {
  for (Image* image : {&traced_, &blurred_, &composite_}) ctx.DestroyImage(*image);
}

void ReflectionPass::Shutdown(Context& ctx) {
  DestroyTargets(ctx);
  DestroyPipelines(ctx, pipelines_);
}

}  // namespace qv::vk
