/*
 * Builds the bloom image by shrinking the picture through a chain of half-float targets and adding
 * the levels back up in place. `Resize` makes the chain for the output size, and `Record` walks it
 * down and then up, leaving the sum in level 0. A pass that cannot be recorded ends the walk with
 * false, so `Result` is to be used only after a true return.
 */
#include "vk/passes/BloomPass.h"

#include <cstdint>

#include <glm/vec2.hpp>

#include "vk/FrameRules.h"
#include "vk/VkRenderer.h"
#include "vk/passes/FullscreenPass.h"

namespace qv::vk {
namespace {

struct BloomDownPush {
  glm::vec2 texel;
  int32_t first;
};

/// bloom_up.frag's loose uniforms in their order.
struct BloomUpPush {
  glm::vec2 texel;
  float radius;
};

}  // namespace

bool BloomPass::Init(VkRenderer& renderer) {
  pipelines_[kDown] =
      renderer.CreatePostPipeline("bloom_down.frag", VK_FORMAT_R16G16B16A16_SFLOAT, BlendMode::None, true);
  pipelines_[kUp] =
      renderer.CreatePostPipeline("bloom_up.frag", VK_FORMAT_R16G16B16A16_SFLOAT, BlendMode::Additive, true);
  return AllMade(pipelines_);
}

void BloomPass::Resize(VkRenderer& renderer, VkExtent2D output, VkExtent2D render) {
  Context& ctx = *renderer.Ctx();
  DestroyTargets(ctx);
  auto make = [&](const Extent& level) {
    return ctx.CreateImage(level.width, level.height, VK_FORMAT_R16G16B16A16_SFLOAT, kTargetUsage, 1, 1,
                           VK_IMAGE_VIEW_TYPE_2D);
  };
  for (const Extent& level : BloomLevels({output.width, output.height})) down_.push_back(make(level));
  std::vector<const Image*> fresh;
  // The pointers are gathered only once `down_` is full, because a `push_back` may move the images
  // and leave earlier pointers dangling.
  for (const Image& image : down_) fresh.push_back(&image);
  StartSampled(ctx, fresh);
}

bool BloomPass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const Image& picture) {
  const VkImageLayout read = kShaderRead;
  // Also guards the upward loop, where `size() - 1` on an empty vector would wrap round to a huge
  // index.
  if (down_.empty()) return false;
  for (size_t i = 0; i < down_.size(); ++i) {
    const Image& source = i == 0 ? picture : down_[i - 1];
    // The texel is that of the image being read, and `first` is 1 only for the draw that reads the
    // picture itself.
    const BloomDownPush push{TexelSize(source), i == 0 ? 1 : 0};
    if (!renderer.Pass(cmd, pipelines_[kDown], down_[i], {{source.view, read}}, false, &push, sizeof(push)))
      return false;
  }
  // Up, in place: each level gets the tent of the coarser one (already summed up) added by the
  // blend state, so level 0 ends up holding the whole chain.
  for (size_t i = down_.size() - 1; i >= 1; --i) {
    const BloomUpPush push{TexelSize(down_[i]), 1.0f};
    if (!renderer.Pass(cmd, pipelines_[kUp], down_[i - 1], {{down_[i].view, read}}, false, &push, sizeof(push), true))
      return false;
  }
  return true;
}

void BloomPass::DestroyTargets(Context& ctx) {
  for (Image& image : down_) ctx.DestroyImage(image);
  down_.clear();
}

void BloomPass::Shutdown(Context& ctx) {
  DestroyTargets(ctx);
  DestroyPipelines(ctx, pipelines_);
}

}  // namespace qv::vk
