/*
 * Makes three draws per frame: the focus distance into a 1 x 1 texture, the lens blur into half_,
 * and the composite through the post chain. The two focus textures swap roles each frame, because
 * the focus program samples the previous value while it writes the new one, and GL leaves reading
 * a texture that is being rendered to undefined. The distance stays on the GPU between the draws;
 * only ReadFocus copies it to the CPU.
 */
#include "render/passes/DepthOfFieldPass.h"

#include <algorithm>
#include <cmath>

#include "render/Gl.h"
#include "render/Shader.h"
#include "render/frame/FrameView.h"
#include "render/passes/PostChain.h"
#include "scene/WorldSettings.h"

namespace qv {

DepthOfFieldPass::DepthOfFieldPass()
    : focus_(std::make_unique<Shader>()), blur_(std::make_unique<Shader>()), composite_(std::make_unique<Shader>()) {}
DepthOfFieldPass::~DepthOfFieldPass() = default;

bool DepthOfFieldPass::Active(bool setting, const WorldSettings& world, bool orthographic) {
  return setting && world.depthOfField && !orthographic;
}

bool DepthOfFieldPass::Init() {
  if (!focus_->Link("fullscreen.vert", "focus.frag") || !blur_->Link("fullscreen.vert", "dof.frag") ||
      !composite_->Link("fullscreen.vert", "dof_composite.frag")) {
    return false;
  }
  triangle_.Create();
  // R32F stores red alone, so 10 is the value kept and the other three are ignored.
  const float start[4] = {10.0f, 0.0f, 0.0f, 0.0f};
  for (ColorTarget& target : focusTargets_) {
    target.Build(GL_R32F, glm::ivec2(1), false);
    gl::glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
    gl::glClearBufferfv(GL_COLOR, 0, start);
  }
  gl::glBindFramebuffer(GL_FRAMEBUFFER, 0);
  focusValid_ = false;
  return true;
}

void DepthOfFieldPass::Resize(glm::ivec2 output, glm::ivec2 /*internal*/) {
  half_.Build(GL_RGBA16F, HalfSize(output), true);
}

void DepthOfFieldPass::DestroyTargets() { half_.Release(); }

void DepthOfFieldPass::Shutdown() {
  DestroyTargets();
  // These do not depend on the output size, so they are released here and not in DestroyTargets,
  // and the focus survives a resize.
  for (ColorTarget& target : focusTargets_) target.Release();
  triangle_.Release();
  focus_ = std::make_unique<Shader>();
  blur_ = std::make_unique<Shader>();
  composite_ = std::make_unique<Shader>();
}

uint32_t DepthOfFieldPass::Execute(const DepthOfFieldInputs& in, PostChain& post) {
  const FrameView& f = in.view;
  const int next = 1 - currentFocus_;
  focusTargets_[next].Bind();
  Shader& focus = *focus_;
  focus.Use();
  focus.Set("uNear", f.nearPlane);
  focus.Set("uFar", f.farPlane);
  // Zero, negative and NaN distances all fail the comparison and are passed as 0.
  focus.Set("uFixed", in.world.focusDistance > 0.0f ? in.world.focusDistance : 0.0f);
  // A long frame counts as 0.1 s at most, so 0.25 becomes 0.1; negative and NaN times become 0.
  focus.Set("uDt", in.dt > 0.0f ? std::min(in.dt, 0.1f) : 0.0f);
  focus.Set("uReset", focusValid_ ? 0 : 1);
  BindTexture2D(0, in.depth);
  BindTexture2D(1, focusTargets_[currentFocus_].texture);
  triangle_.Draw();
  // Swapped before the lens blur, so that unit 2 below gets the distance written this frame.
  currentFocus_ = next;
  focusValid_ = true;

  // A 24 mm sensor height; an f-stop below 0.1 (0 included) would open the lens without limit.
  const float focal = 0.012f / std::tan(in.verticalFov * 0.5f);
  const float fStop = std::isnan(in.world.fStop) ? 0.1f : std::max(0.1f, in.world.fStop);
  // The lens opening in metres. A field of view of 1.2 gives a focal length of 0.012 / tan(0.6),
  // about 0.0175, and f/2 then opens it to about 0.0088.
  const float aperture = focal / fStop;
  half_.Bind();
  Shader& blur = *blur_;
  blur.Use();
  blur.Set("uNear", f.nearPlane);
  blur.Set("uFar", f.farPlane);
  // Dividing by the 0.024 m sensor height and multiplying by the output height turns a size on the
  // sensor into pixels. The example above gives about 6.9 at 1080 lines.
  blur.Set("uLens", aperture * focal / 0.024f * static_cast<float>(f.output.y));
  blur.Set("uFocal", focal);
  // Two percent of the output height, 21.6 at 1080 lines, so the limit looks the same at each
  // resolution.
  blur.Set("uMaxCoc", static_cast<float>(f.output.y) * 0.02f);
  blur.Set("uTexel", 1.0f / glm::vec2(f.output));
  BindTexture2D(0, in.color);
  BindTexture2D(1, in.depth);
  BindTexture2D(2, focusTargets_[currentFocus_].texture);
  triangle_.Draw();

  Shader& composite = *composite_;
  const uint32_t result = post.Start(composite, in.color);
  BindTexture2D(1, half_.texture);
  triangle_.Draw();
  gl::glActiveTexture(GL_TEXTURE0);
  return result;
}

float DepthOfFieldPass::ReadFocus() const {
  float value = 0.0f;
  gl::glBindTexture(GL_TEXTURE_2D, focusTargets_[currentFocus_].texture);
  gl::glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_FLOAT, &value);
  return value;
}

}  // namespace qv
