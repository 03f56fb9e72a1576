// The screen-space work right after the depth pre-pass: ambient occlusion (full-screen passes
// from `Pass`) and the depth copy contact shadows march through.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include <glm/matrix.hpp>

#include "vk/VkRenderer.h"

namespace qv {
namespace {

constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kDepthRead = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;

/// blur.frag's loose uniforms in their order.
struct AoBlurPush {
  glm::mat4 invProjection;
  glm::vec2 texel;
};

struct DepthPush {
  glm::vec4 projection;
  glm::vec4 params;
  int32_t ortho;
};

glm::vec4 ProjectionTerms(const glm::mat4& p) { return {p[0][0], p[1][1], p[2][2], p[3][2]}; }

glm::vec2 InverseSize(const vk::Image& image) {
  return {1.0f / static_cast<float>(std::max(image.width, 1u)), 1.0f / static_cast<float>(std::max(image.height, 1u))};
}

void DepthBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
  const bool toRead = to == kDepthRead;
  vk::ImageBarrier(cmd, image, from, to,
                   toRead ? VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT : VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                   toRead ? VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT : VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   toRead ? VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT
                          : VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                   toRead
                       ? VK_ACCESS_2_SHADER_SAMPLED_READ_BIT
                       : VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
}

}  // namespace

void VkRenderer::AmbientOcclusion(VkCommandBuffer cmd) {
  Targets& t = targets_;
  const View& v = view_;
  DepthBarrier(cmd, t.depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, kDepthRead);
  DepthPush push{};
  push.projection = ProjectionTerms(v.projection);
  push.params = {1.0f / static_cast<float>(std::max(renderSize_.width, 1u)),
                 1.0f / static_cast<float>(std::max(renderSize_.height, 1u)), settings.ssao_radius,
                 settings.ssao_intensity};
  push.ortho = v.orthographic ? 1 : 0;
  bool ran = Pass(cmd, kAmbientOcclusion, t.ao, {{t.depth.view, kDepthRead}}, true, &push, sizeof(push));
  if (ran) {
    const AoBlurPush blur{glm::inverse(v.projection), InverseSize(t.aoBlurred)};
    ran = Pass(cmd, kAoBlur, t.aoBlurred, {{t.ao.view, kRead}, {t.depth.view, kDepthRead}}, false, &blur, sizeof(blur));
  }
  DepthBarrier(cmd, t.depth.image, kDepthRead, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
  // The surface shader reads the blurred occlusion only when it was drawn this frame.
  FrameData& frame = Current();
  if (ran && frame.uniforms.mapped) {
    const float on = 1.0f;
    std::memcpy(static_cast<char*>(frame.uniforms.mapped) + offsetof(vk::FrameBlock, params3), &on, sizeof(on));
  }
}

void VkRenderer::CopyDepthForContactShadows(VkCommandBuffer cmd) {
  Targets& t = targets_;
  if (!t.depth.image || !t.depthCopy.image) return;
  vk::ImageBarrier(cmd, t.depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                   VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
  // Last frame's copy is not needed: its contents are dropped.
  vk::ImageBarrier(cmd, t.depthCopy.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
  VkImageCopy region{};
  region.srcSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
  region.dstSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
  region.extent = {t.depth.width, t.depth.height, 1};
  vkCmdCopyImage(cmd, t.depth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.depthCopy.image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  vk::ImageBarrier(cmd, t.depth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                   VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                   VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
  vk::ImageBarrier(cmd, t.depthCopy.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kDepthRead,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
  // Only the camera's view reads it (the mirror's Frame block keeps w = 0).
  FrameData& frame = Current();
  if (frame.uniforms.mapped) {
    const float on = 1.0f;
    std::memcpy(static_cast<char*>(frame.uniforms.mapped) + offsetof(vk::FrameBlock, cameraForward) + 3 * sizeof(float),
                &on, sizeof(on));
  }
  contactShadowsRan_ = true;
}

}  // namespace qv
