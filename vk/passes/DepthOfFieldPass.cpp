/*
 * Blurs the picture by its distance from a focus that adapts over time. `Record` draws three
 * passes in order: the new focus distance into a 1 x 1 image, the half-size blur that reads it,
 * and the blend with the sharp colour. The two focus images swap roles after each successful focus
 * draw, and `focusValid_` tells whether the current one holds a distance to ease from. `Resize`
 * and `Invalidate` clear it, so the next focus draw starts afresh.
 */
#include "vk/passes/DepthOfFieldPass.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <glm/trigonometric.hpp>
#include <glm/vec2.hpp>

#include "scene/Camera.h"
#include "scene/WorldSettings.h"
#include "vk/FrameRules.h"
#include "vk/VkRenderer.h"
#include "vk/passes/FullscreenPass.h"

namespace qv::vk {
namespace {

// The OpenGL-dialect passes take their uniforms in declaration order with std430 alignment.
struct FocusPush {
  float nearPlane, farPlane, fixedDistance, dt;
  int32_t reset;
};

// The six floats fill 24 bytes. Without `padding` the C++ `texel` could start at 20, while std430
// aligns a vec2 to 8 bytes and reads it at 24.
struct DofPush {
  float nearPlane, farPlane, lens, focal, maxCoc, padding;
  glm::vec2 texel;
};
static_assert(offsetof(DofPush, texel) == 24);

}  // namespace

bool DepthOfFieldPass::Init(VkRenderer& renderer) {
  constexpr VkFormat kHdr = VK_FORMAT_R16G16B16A16_SFLOAT;
  pipelines_[kFocus] = renderer.CreatePostPipeline("focus.frag", VK_FORMAT_R32_SFLOAT, BlendMode::None, true);
  pipelines_[kBlur] = renderer.CreatePostPipeline("dof.frag", kHdr, BlendMode::None, true);
  pipelines_[kComposite] = renderer.CreatePostPipeline("dof_composite.frag", kHdr, BlendMode::None, true);
  return AllMade(pipelines_);
}

void DepthOfFieldPass::Resize(VkRenderer& renderer, VkExtent2D output, VkExtent2D render) {
  Context& ctx = *renderer.Ctx();
  DestroyTargets(ctx);
  constexpr VkFormat kHdr = VK_FORMAT_R16G16B16A16_SFLOAT;
  const Extent half = HalfExtent({output.width, output.height});
  composite_ = ctx.CreateImage(output.width, output.height, kHdr, kTargetUsage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  blur_ = ctx.CreateImage(half.width, half.height, kHdr, kTargetUsage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  for (Image& focus : focus_) {
    focus = ctx.CreateImage(1, 1, VK_FORMAT_R32_SFLOAT, kTargetUsage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, 1, 1,
                            VK_IMAGE_VIEW_TYPE_2D);
  }
  StartSampled(ctx, {&composite_, &blur_, &focus_[0], &focus_[1]});
  // The new focus images hold no measured distance yet.
  focusValid_ = false;
}

const Image* DepthOfFieldPass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const DepthOfFieldInputs& in) {
  const Camera& camera = in.camera;
  // Reads one focus image and writes the other, as a draw cannot sample the image it renders to.
  const int next = current_ ^ 1;
  FocusPush focus{};
  focus.nearPlane = camera.nearPlane;
  focus.farPlane = camera.farPlane;
  focus.fixedDistance = std::max(0.0f, in.world.focusDistance);
  // A 0.5 s hitch counts as 0.1 s, which at a rate of 6 moves the focus about 45% of the way
  // instead of 95%.
  focus.dt = std::isfinite(in.dt) ? std::clamp(in.dt, 0.0f, 0.1f) : 0.0f;
  focus.reset = focusValid_ ? 0 : 1;
  const float height = static_cast<float>(in.output.height);
  // Half the sensor height in metres over the tangent of half the field of view: 60 degrees gives
  // 0.012 / 0.577, about 0.0208 m.
  const float focal = 0.012f / std::tan(glm::radians(camera.fov) * 0.5f);
  DofPush dof{};
  dof.nearPlane = camera.nearPlane;
  dof.farPlane = camera.farPlane;
  // Focal length times aperture diameter, scaled from sensor height to pixels. At 60 degrees, f/2
  // and 1080 rows it is about 9.7.
  dof.lens = focal * (focal / std::max(0.1f, in.world.fStop)) / 0.024f * height;
  dof.focal = focal;
  dof.maxCoc = height * 0.02f;
  dof.texel = {1.0f / static_cast<float>(std::max(in.output.width, 1u)), 1.0f / std::max(height, 1.0f)};
  if (!renderer.Pass(cmd, pipelines_[kFocus], focus_[next],
                     {{in.depth.view, kDepthRead}, {focus_[current_].view, kShaderRead}}, true, &focus, sizeof(focus)))
    return nullptr;
  // Swapped only once the focus draw is recorded, so a failure keeps the old focus. A failure
  // further down still keeps the new one.
  current_ = next;
  focusValid_ = true;
  if (!renderer.Pass(cmd, pipelines_[kBlur], blur_,
                     {{in.color.view, kShaderRead}, {in.depth.view, kDepthRead}, {focus_[current_].view, kShaderRead}},
                     false, &dof, sizeof(dof)))
    return nullptr;
  if (!renderer.Pass(cmd, pipelines_[kComposite], composite_, {{in.color.view, kShaderRead}, {blur_.view, kShaderRead}},
                     false, nullptr, 0))
    return nullptr;
  return &composite_;
}

void DepthOfFieldPass::DestroyTargets(Context& ctx) {
  for (Image* image : {&focus_[0], &focus_[1], &blur_, &composite_}) ctx.DestroyImage(*image);
}

void DepthOfFieldPass::Shutdown(Context& ctx) {
  DestroyTargets(ctx);
  DestroyPipelines(ctx, pipelines_);
}

}  // namespace qv::vk
