// The screen-space effects: ambient occlusion right after the depth pre-pass, then reflections,
// volumetric fog, temporal anti-aliasing, motion blur and depth of field over the lit picture.
// Each is one full-screen pass (or a few) from `Pass`; the chain keeps a current colour image
// that each picture-making pass replaces, and a pass that gets no descriptor set is left out
// with the current colour passing through.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include <glm/matrix.hpp>
#include <glm/trigonometric.hpp>

#include "scene/Camera.h"
#include "scene/WorldSettings.h"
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

struct TaaPush {
  glm::vec2 texel, currentTexel, jitter;
  int32_t reset, upscale;
  float blend;
};

struct MotionBlurPush {
  glm::vec2 texel;
  float shutter, maxStreak;
  int32_t frameNumber;
};

struct FogPush {
  glm::vec4 ambient, shape, extra;
};

// The OpenGL-dialect passes take their uniforms in declaration order with std430 alignment.
struct FocusPush {
  float nearPlane, farPlane, fixedDistance, dt;
  int32_t reset;
};

struct DofPush {
  float nearPlane, farPlane, lens, focal, maxCoc, padding;
  glm::vec2 texel;
};
static_assert(offsetof(DofPush, texel) == 24);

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

const vk::Image& VkRenderer::ScreenEffects(VkCommandBuffer cmd, const Camera& camera, const WorldSettings& world,
                                           float dt) {
  vk::Context& ctx = *ctx_;
  Targets& t = targets_;
  const View& v = view_;
  const vk::Image* current = &t.litColor;
  const uint32_t frameNumber = static_cast<uint32_t>(particleFrame_ % 1024);

  // 18. Reflections: only with TAA, which averages their per-frame noise.
  if (v.ssr) {
    const int32_t number = static_cast<int32_t>(frameNumber);
    if (Pass(cmd, kReflections, t.ssr,
             {{t.litColor.view, kRead},
              {t.depth.view, kDepthRead},
              {t.normalMotion.view, kRead},
              {t.reflection.view, kRead}},
             false, &number, sizeof(number)) &&
        Pass(cmd, kReflectionBlur, t.ssrBlurred, {{t.ssr.view, kRead}, {t.reflection.view, kRead}}, false, nullptr,
             0) &&
        Pass(cmd, kReflectionComposite, t.ssrComposite,
             {{t.litColor.view, kRead},
              {t.ssrBlurred.view, kRead},
              {t.reflection.view, kRead},
              {t.reflectionWeight.view, kRead}},
             false, nullptr, 0)) {
      current = &t.ssrComposite;
    }
  }
  ctx.Timestamp("reflections");

  // 19. Volumetric fog, blended over the current colour (colour x transmittance + in-scatter).
  if (v.fog) {
    FogPush push{};
    push.ambient = glm::vec4(0.282095f * glm::vec3(skySh_[0], skySh_[1], skySh_[2]) * iblStrength_, world.fogDensity);
    push.shape = {world.fogHeight, world.fogFalloff, std::clamp(world.fogAnisotropy, -0.95f, 0.95f), world.fogDistance};
    push.extra = {world.fogLamps, static_cast<float>(frameNumber), 0.0f, 0.0f};
    if (Pass(cmd, kVolumetricFog, t.fog, {{t.depth.view, kDepthRead}}, true, &push, sizeof(push))) {
      const VkDescriptorSet set = PostInputs({{t.fog.view, kRead}}, false);
      if (set) {
        // The Vulkan build never averages the fog here: TAA does.
        const int32_t blur = 0;
        vk::ToColorAttachment(cmd, current->image);
        PostPass(cmd, pipelines_[kFogApply], current->view, {current->width, current->height}, set, &blur, sizeof(blur),
                 true);
        vk::ToShaderRead(cmd, current->image);
        ++counts_.postPasses;
      }
    }
  }
  ctx.Timestamp("volumetric fog");

  // 20. TAA into the other history image at output size.
  if (v.taa) {
    const int next = taaIndex_ ^ 1;
    TaaPush push{};
    push.texel = InverseSize(t.taa[next]);
    push.currentTexel = {1.0f / static_cast<float>(std::max(renderSize_.width, 1u)),
                         1.0f / static_cast<float>(std::max(renderSize_.height, 1u))};
    push.upscale = v.scaled ? 1 : 0;
    push.jitter = v.scaled ? v.jitterUV : glm::vec2(0.0f);
    push.reset = taaHistoryValid_ ? 0 : 1;
    push.blend = 0.1f;
    if (Pass(cmd, kTaa, t.taa[next],
             {{current->view, kRead},
              {t.taa[taaIndex_].view, kRead},
              {t.normalMotion.view, kRead},
              {t.depth.view, kDepthRead}},
             false, &push, sizeof(push))) {
      taaIndex_ = next;
      current = &t.taa[next];
      taaHistoryValid_ = true;
    } else {
      taaHistoryValid_ = false;
    }
  } else {
    taaHistoryValid_ = false;
  }
  ctx.Timestamp("TAA");

  // 21. Motion blur, then depth of field.
  if (settings.motion_blur && v.taa && settings.shutter > 0.0f) {
    MotionBlurPush push{};
    push.texel = InverseSize(t.motionBlur);
    push.shutter = settings.shutter;
    push.maxStreak = static_cast<float>(t.motionBlur.height) * 0.04f;
    push.frameNumber = static_cast<int32_t>(frameNumber);
    if (Pass(cmd, kMotionBlur, t.motionBlur,
             {{current->view, kRead}, {t.normalMotion.view, kRead}, {t.depth.view, kDepthRead}}, false, &push,
             sizeof(push)))
      current = &t.motionBlur;
  }
  if (v.dof) {
    const int next = focusIndex_ ^ 1;
    FocusPush focus{};
    focus.nearPlane = camera.nearPlane;
    focus.farPlane = camera.farPlane;
    focus.fixedDistance = std::max(0.0f, world.focusDistance);
    focus.dt = std::isfinite(dt) ? std::clamp(dt, 0.0f, 0.1f) : 0.0f;
    focus.reset = focusValid_ ? 0 : 1;
    const float height = static_cast<float>(ctx.extent.height);
    const float focal = 0.012f / std::tan(glm::radians(camera.fov) * 0.5f);
    DofPush dof{};
    dof.nearPlane = camera.nearPlane;
    dof.farPlane = camera.farPlane;
    dof.lens = focal * (focal / std::max(0.1f, world.fStop)) / 0.024f * height;
    dof.focal = focal;
    dof.maxCoc = height * 0.02f;
    dof.texel = {1.0f / static_cast<float>(std::max(ctx.extent.width, 1u)), 1.0f / std::max(height, 1.0f)};
    if (Pass(cmd, kFocus, t.focus[next], {{t.depth.view, kDepthRead}, {t.focus[focusIndex_].view, kRead}}, true, &focus,
             sizeof(focus))) {
      focusIndex_ = next;
      focusValid_ = true;
      if (Pass(cmd, kDepthOfField, t.dof,
               {{current->view, kRead}, {t.depth.view, kDepthRead}, {t.focus[focusIndex_].view, kRead}}, false, &dof,
               sizeof(dof)) &&
          Pass(cmd, kDofComposite, t.dofComposite, {{current->view, kRead}, {t.dof.view, kRead}}, false, nullptr, 0))
        current = &t.dofComposite;
    }
  } else {
    focusValid_ = false;
  }
  ctx.Timestamp("motion blur + DOF");
  return *current;
}

}  // namespace qv
