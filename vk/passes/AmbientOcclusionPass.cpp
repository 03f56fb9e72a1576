/*
 * Turns the scene depth into a smoothed occlusion image and tells the surface shader whether it
 * may use it. Each recorded frame moves the depth to a readable layout, draws occlusion into
 * `ao_`, blurs that into `blurred_`, and moves the depth back. The blur runs only if the occlusion
 * draw did, and the flag in the mapped Frame block is written only after both. `Resize` has to
 * make the two targets before the first `Record`.
 */
#include "vk/passes/AmbientOcclusionPass.h"

#include <cstddef>
#include <cstring>

#include <glm/matrix.hpp>
#include <glm/vec4.hpp>

#include "vk/FrameRules.h"
#include "vk/ShaderRecords.h"
#include "vk/VkRenderer.h"
#include "vk/passes/FullscreenPass.h"

namespace qv::vk {
namespace {

/// blur.frag's loose uniforms in their order.
struct AoBlurPush {
  glm::mat4 invProjection;
  glm::vec2 texel;
};

/// ssao.frag's loose uniforms in their order.
struct DepthPush {
  glm::vec4 projection;
  glm::vec4 params;
  int32_t ortho;
};

// glm indexes the column first, so these are the x and y scales, then the depth scale and the
// depth offset of the projection.
glm::vec4 ProjectionTerms(const glm::mat4& p) { return {p[0][0], p[1][1], p[2][2], p[3][2]}; }

// Handles just two directions, chosen by `to` alone. Towards reading, fragment shaders wait for
// the depth writes of the late tests; back to attachment, the depth tests wait for the shaders'
// reads.
void DepthBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
  const bool toRead = to == kDepthRead;
  ImageBarrier(cmd, image, from, to,
               toRead ? VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT : VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
               toRead ? VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT : VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
               toRead ? VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT
                      : VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
               toRead ? VK_ACCESS_2_SHADER_SAMPLED_READ_BIT
                      : VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
               VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
}

}  // namespace

bool AmbientOcclusionPass::Init(VkRenderer& renderer) {
  pipelines_[kOcclusion] = renderer.CreatePostPipeline("ssao.frag", VK_FORMAT_R8_UNORM, BlendMode::None, true);
  pipelines_[kBlur] = renderer.CreatePostPipeline("blur.frag", VK_FORMAT_R8_UNORM, BlendMode::None, true);
  return AllMade(pipelines_);
}

void AmbientOcclusionPass::Resize(VkRenderer& renderer, VkExtent2D, VkExtent2D render) {
  Context& ctx = *renderer.Ctx();
  ctx.DestroyImage(ao_);
  ctx.DestroyImage(blurred_);
  // The targets follow the render size, not the output size, because the depth they are made from
  // has the render size.
  const Extent half = HalfExtent({render.width, render.height});
  for (Image* image : {&ao_, &blurred_}) {
    *image = ctx.CreateImage(half.width, half.height, VK_FORMAT_R8_UNORM, kTargetUsage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  }
  StartSampled(ctx, {&ao_, &blurred_});
}

void AmbientOcclusionPass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const AmbientOcclusionInputs& in) {
  DepthBarrier(cmd, in.depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, kDepthRead);
  DepthPush push{};
  push.projection = ProjectionTerms(in.projection);
  // This is the texel of the full-size depth being sampled, not of the half-size target being
  // drawn.
  const glm::vec2 texel = TexelSize(in.renderSize.width, in.renderSize.height);
  push.params = {texel.x, texel.y, in.radius, in.intensity};
  push.ortho = in.orthographic ? 1 : 0;
  bool ran = renderer.Pass(cmd, pipelines_[kOcclusion], ao_, {{in.depth.view, kDepthRead}}, true, &push, sizeof(push));
  if (ran) {
    const AoBlurPush blur{glm::inverse(in.projection), TexelSize(blurred_)};
    ran = renderer.Pass(cmd, pipelines_[kBlur], blurred_, {{ao_.view, kShaderRead}, {in.depth.view, kDepthRead}}, false,
                        &blur, sizeof(blur));
  }
  // Runs even when a draw failed, since the caller's next use of the depth expects the attachment
  // layout.
  DepthBarrier(cmd, in.depth.image, kDepthRead, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
  if (ran && in.frameUniforms) {
    const float on = 1.0f;
    // Writes four bytes, the first float of `params3`, and leaves the rest of the block as it was.
    std::memcpy(static_cast<char*>(in.frameUniforms) + offsetof(FrameBlock, params3), &on, sizeof(on));
  }
}

void AmbientOcclusionPass::Shutdown(Context& ctx) {
  ctx.DestroyImage(ao_);
  ctx.DestroyImage(blurred_);
  DestroyPipelines(ctx, pipelines_);
}

}  // namespace qv::vk
