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

}  // namespace

bool BloomPass::Init(VkRenderer& renderer) {
  pipelines_[kDown] =
      renderer.CreatePostPipeline("bloom_down.frag", VK_FORMAT_R16G16B16A16_SFLOAT, BlendMode::None, true);
  pipelines_[kUp] =
      renderer.CreatePostPipeline("vk_bloom_up.frag", VK_FORMAT_R16G16B16A16_SFLOAT, BlendMode::None, false);
  return AllMade(pipelines_);
}

void BloomPass::Resize(VkRenderer& renderer, VkExtent2D output, VkExtent2D render) {
  Context& ctx = *renderer.Ctx();
  DestroyTargets(ctx);
  auto make = [&](const Extent& level) {
    return ctx.CreateImage(level.width, level.height, VK_FORMAT_R16G16B16A16_SFLOAT, kTargetUsage, 1, 1,
                           VK_IMAGE_VIEW_TYPE_2D);
  };
  const std::vector<Extent> levels = BloomLevels({output.width, output.height});
  for (const Extent& level : levels) down_.push_back(make(level));
  for (size_t i = 0; i + 1 < levels.size(); ++i) up_.push_back(make(levels[i]));
  std::vector<const Image*> fresh;
  for (const Image& image : down_) fresh.push_back(&image);
  for (const Image& image : up_) fresh.push_back(&image);
  StartSampled(ctx, fresh);
}

bool BloomPass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const Image& picture) {
  const VkImageLayout read = kShaderRead;
  if (down_.empty()) return false;
  for (size_t i = 0; i < down_.size(); ++i) {
    const Image& source = i == 0 ? picture : down_[i - 1];
    const BloomDownPush push{TexelSize(source), i == 0 ? 1 : 0};
    if (!renderer.Pass(cmd, pipelines_[kDown], down_[i], {{source.view, read}}, false, &push, sizeof(push)))
      return false;
  }
  for (size_t i = up_.size(); i-- > 0;) {
    const Image& coarser = i + 1 == up_.size() ? down_.back() : up_[i + 1];
    const glm::vec2 texel = TexelSize(coarser);
    if (!renderer.Pass(cmd, pipelines_[kUp], up_[i], {{coarser.view, read}, {down_[i].view, read}}, false, &texel,
                       sizeof(texel)))
      return false;
  }
  return true;
}

void BloomPass::DestroyTargets(Context& ctx) {
  for (Image& image : down_) ctx.DestroyImage(image);
  for (Image& image : up_) ctx.DestroyImage(image);
  down_.clear();
  up_.clear();
}

void BloomPass::Shutdown(Context& ctx) {
  DestroyTargets(ctx);
  DestroyPipelines(ctx, pipelines_);
}

}  // namespace qv::vk
