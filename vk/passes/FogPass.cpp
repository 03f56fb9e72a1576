/*
 * Draws fog in two full-screen steps: a march through the depth into a target of its own, then a
 * blend of that target over the frame's colour. `Resize` has to make the target before the first
 * `Record`, and again when the render size changes.
 */
#include "vk/passes/FogPass.h"

#include <algorithm>

#include <glm/vec4.hpp>

#include "scene/WorldSettings.h"
#include "vk/FrameRules.h"
#include "vk/VkRenderer.h"
#include "vk/passes/FullscreenPass.h"

namespace qv::vk {
namespace {

// Three whole vec4s, 48 bytes, leave no alignment gaps between this struct and the shader's block.
struct FogPush {
  glm::vec4 ambient, shape, extra;
};

}  // namespace

bool FogPass::Init(VkRenderer& renderer) {
  constexpr VkFormat kHdr = VK_FORMAT_R16G16B16A16_SFLOAT;
  pipelines_[kMarch] = renderer.CreatePostPipeline("vk_volumetric.frag", kHdr, BlendMode::None, false);
  pipelines_[kApply] = renderer.CreatePostPipeline("volumetric_apply.frag", kHdr, BlendMode::OneSrcAlpha, true);
  return AllMade(pipelines_);
}

void FogPass::Resize(VkRenderer& renderer, VkExtent2D output, VkExtent2D render) {
  Context& ctx = *renderer.Ctx();
  ctx.DestroyImage(fog_);
  const Extent half = HalfExtent({render.width, render.height});
  fog_ = ctx.CreateImage(half.width, half.height, VK_FORMAT_R16G16B16A16_SFLOAT, kTargetUsage, 1, 1,
                         VK_IMAGE_VIEW_TYPE_2D);
  StartSampled(ctx, {&fog_});
}

void FogPass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const FogInputs& in) {
  const WorldSettings& world = in.world;
  FogPush push{};
  push.ambient = glm::vec4(in.ambient, world.fogDensity);
  // Keeps the anisotropy short of -1 and 1: a setting of 0.99 is marched as 0.95.
  push.shape = {world.fogHeight, world.fogFalloff, std::clamp(world.fogAnisotropy, -0.95f, 0.95f), world.fogDistance};
  push.extra = {world.fogLamps, static_cast<float>(in.frameNumber), 0.0f, 0.0f};
  // Without a march the target still holds older fog, so the blend is skipped too.
  if (!renderer.Pass(cmd, pipelines_[kMarch], fog_, {{in.depth.view, kDepthRead}}, true, &push, sizeof(push))) return;
  // The Vulkan build never averages the fog here: TAA does.
  const int32_t blur = 0;
  renderer.Pass(cmd, pipelines_[kApply], in.color, {{fog_.view, kShaderRead}}, false, &blur, sizeof(blur), true);
}

void FogPass::Shutdown(Context& ctx) {
  ctx.DestroyImage(fog_);
  DestroyPipelines(ctx, pipelines_);
}

}  // namespace qv::vk
