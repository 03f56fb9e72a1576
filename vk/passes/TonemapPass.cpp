/*
 * Draws the frame's picture into the current swapchain image with one full-screen pass, turning
 * world settings and optional inputs into a descriptor set and a push block. Four images are bound
 * whatever is enabled, and the push values say which optional ones count. The swapchain image's
 * layout change comes first, so it also happens when no descriptor set could be had.
 */
#include "vk/passes/TonemapPass.h"

#include <cstdint>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "render/frame/ColorBalance.h"
#include "scene/WorldSettings.h"
#include "vk/VkRenderer.h"
#include "vk/passes/FullscreenPass.h"

namespace qv::vk {
namespace {

/// The tone-mapping push block (56 bytes): tonemap.frag's loose uniforms in their order.
struct TonemapPush {
  glm::vec3 whiteBalance;
  float exposure;
  float saturation, contrast, vignette;
  int32_t filmic;
  glm::vec2 texel;
  float bloomStrength;
  float sharpen;
  int32_t useTable;
  float tableSide;
};
// 12 + 4 bytes and then four 4-byte fields end at 32; texel ends at 40, the next two floats at 48
// and the table pair at 56, with no padding in between.
static_assert(sizeof(TonemapPush) == 56);

}  // namespace

bool TonemapPass::Init(VkRenderer& renderer) {
  pipeline_ = renderer.CreatePostPipeline("tonemap.frag", renderer.Ctx()->format, BlendMode::None, true);
  return pipeline_ != VK_NULL_HANDLE;
}

void TonemapPass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const TonemapInputs& in) {
  const Context& ctx = *renderer.Ctx();
  const WorldSettings& world = in.world;
  // UNDEFINED drops the image's old contents, which the full-screen draw replaces.
  ImageBarrier(cmd, ctx.CurrentImage(), VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_NONE,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
               VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
  const VkImageLayout read = kShaderRead;
  const bool graded = in.colorLut.view != VK_NULL_HANDLE;
  // Without bloom the picture fills that binding, and the bloom strength is pushed as 0 below.
  const Image& bloom = in.bloom ? *in.bloom : in.picture;
  const VkImageView table = graded ? in.colorLut.view : in.tablePlaceholder;
  const VkDescriptorSet set =
      renderer.PostInputs({{in.picture.view, read}, {bloom.view, read}, {in.exposure, read}, {table, read}}, false);
  TonemapPush push{};
  push.whiteBalance = WhiteBalance(world.temperature, world.tint);
  push.exposure = world.exposure;
  push.saturation = world.saturation;
  push.contrast = world.contrast;
  push.vignette = world.vignette;
  push.filmic = world.filmicToneMapping ? 1 : 0;
  push.texel = TexelSize(ctx.extent.width, ctx.extent.height);
  push.bloomStrength = in.bloom ? world.bloom * 0.06f : 0.0f;
  push.sharpen = in.sharpen;
  push.useTable = graded ? 1 : 0;
  push.tableSide = graded ? static_cast<float>(in.colorLut.width) : 16.0f;
  if (set) renderer.PostPass(cmd, pipeline_, ctx.CurrentView(), ctx.extent, set, &push, sizeof(push), false);
}

void TonemapPass::Shutdown(Context& ctx) { DestroyPipelines(ctx, {&pipeline_, 1}); }

}  // namespace qv::vk
