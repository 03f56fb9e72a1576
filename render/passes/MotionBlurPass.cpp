/*
 * Blurs the scene colour along its motion with one fullscreen triangle: after Init has linked the
 * program, Execute starts a post chain step, sets the uniforms and returns that step's texture.
 */
#include "render/passes/MotionBlurPass.h"

#include <glm/matrix.hpp>

#include "render/Gl.h"
#include "render/Shader.h"
#include "render/frame/FrameView.h"
#include "render/passes/PostChain.h"

namespace qv {

MotionBlurPass::MotionBlurPass() : blur_(std::make_unique<Shader>()) {}
MotionBlurPass::~MotionBlurPass() = default;

bool MotionBlurPass::Init() {
  if (!blur_->Link("fullscreen.vert", "motion_blur.frag")) return false;
  triangle_.Create();
  return true;
}

void MotionBlurPass::Shutdown() {
  triangle_.Release();
  // An empty shader takes the program's place, so blur_ is never null and Init can link again.
  blur_ = std::make_unique<Shader>();
}

uint32_t MotionBlurPass::Execute(const MotionBlurInputs& in, PostChain& post) {
  const FrameView& f = in.view;
  Shader& blur = *blur_;
  const uint32_t result = post.Start(blur, in.color);
  blur.Set("uInvCurViewProj", glm::inverse(f.viewProj));
  blur.Set("uPrevViewProj", f.previousViewProj);
  blur.Set("uShutter", in.shutter);
  blur.Set("uTexel", 1.0f / glm::vec2(f.output));
  // The limit scales with the output height: 1080 rows give 43.2 pixels.
  blur.Set("uMaxPixels", static_cast<float>(f.output.y) * 0.04f);
  blur.Set("uFrame", static_cast<int>(in.frameCounter % 1024));
  BindTexture2D(1, in.normalMotion);
  BindTexture2D(2, in.depth);
  triangle_.Draw();
  gl::glActiveTexture(GL_TEXTURE0);
  return result;
}

}  // namespace qv
