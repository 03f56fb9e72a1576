/*
 * Keeps two history targets and alternates between them, because a texture must not be sampled
 * while it is being rendered to. Execute reads the one at newest_, draws into the other, then
 * flips newest_, so each result is the next call's history. Init and Resize must both have run
 * before the first Execute.
 */
#include "render/passes/TaaPass.h"

#include <glm/matrix.hpp>

#include "render/Gl.h"
#include "render/Shader.h"
#include "render/frame/FrameView.h"

namespace qv {

TaaPass::TaaPass() : taa_(std::make_unique<Shader>()) {}
TaaPass::~TaaPass() = default;

bool TaaPass::Init() {
  if (!taa_->Link("fullscreen.vert", "taa.frag")) return false;
  triangle_.Create();
  return true;
}

void TaaPass::Resize(glm::ivec2 output, glm::ivec2 /*internal*/) {
  for (ColorTarget& history : history_) history.Build(GL_RGBA16F, output, true);
  newest_ = 0;
}

void TaaPass::DestroyTargets() {
  for (ColorTarget& history : history_) history.Release();
}

void TaaPass::Shutdown() {
  DestroyTargets();
  triangle_.Release();
  taa_ = std::make_unique<Shader>();
}

uint32_t TaaPass::Execute(const TaaInputs& in) {
  const FrameView& f = in.view;
  const int target = 1 - newest_;
  history_[target].Bind();
  Shader& taa = *taa_;
  taa.Use();
  taa.Set("uTexel", 1.0f / glm::vec2(f.output));
  taa.Set("uCurTexel", 1.0f / glm::vec2(f.internal));
  // Dividing by the internal size turns a jitter in pixels into a fraction of the image.
  taa.Set("uJitter", f.upscale ? -f.jitter / glm::vec2(f.internal) : glm::vec2(0.0f));
  taa.Set("uUpscale", f.upscale ? 1 : 0);
  taa.Set("uInvCurViewProj", glm::inverse(f.viewProj));
  // With no usable history the current matrix stands in, so reprojection sees no camera movement.
  taa.Set("uPrevViewProj", in.historyValid ? f.previousViewProj : f.viewProj);
  taa.Set("uReset", in.historyValid ? 0 : 1);
  taa.Set("uBlend", 0.1f);
  BindTexture2D(0, in.color);
  BindTexture2D(1, history_[newest_].texture);
  BindTexture2D(2, in.normalMotion);
  BindTexture2D(3, in.depth);
  triangle_.Draw();
  gl::glActiveTexture(GL_TEXTURE0);
  newest_ = target;
  return history_[newest_].texture;
}

}  // namespace qv
