/*
 * Runs two fullscreen draws per frame: the first turns depth into raw occlusion in raw_, the
 * second filters raw_ into blurred_, whose texture Result() hands out. Execute binds both targets
 * without a check, so Init and then Resize must have run before it. Shutdown puts new Shader
 * objects in place of the old ones, so the pointers stay non-null for a later Init.
 */
#include "render/passes/AmbientOcclusionPass.h"

#include <glm/matrix.hpp>

#include "render/Gl.h"
#include "render/Shader.h"

namespace qv {

AmbientOcclusionPass::AmbientOcclusionPass() : ssao_(std::make_unique<Shader>()), blur_(std::make_unique<Shader>()) {}
AmbientOcclusionPass::~AmbientOcclusionPass() = default;

bool AmbientOcclusionPass::Init() {
  if (!ssao_->Link("fullscreen.vert", "ssao.frag") || !blur_->Link("fullscreen.vert", "blur.frag")) return false;
  triangle_.Create();
  return true;
}

void AmbientOcclusionPass::Resize(glm::ivec2 /*output*/, glm::ivec2 internal) {
  internal_ = internal;
  raw_.Build(GL_R8, HalfSize(internal), true);
  blurred_.Build(GL_R8, HalfSize(internal), true);
}

void AmbientOcclusionPass::DestroyTargets() {
  raw_.Release();
  blurred_.Release();
}

void AmbientOcclusionPass::Shutdown() {
  DestroyTargets();
  triangle_.Release();
  ssao_ = std::make_unique<Shader>();
  blur_ = std::make_unique<Shader>();
}

void AmbientOcclusionPass::Execute(const AmbientOcclusionInputs& in) {
  gl::glDisable(GL_DEPTH_TEST);
  gl::glDisable(GL_CULL_FACE);
  const glm::mat4 inverse = glm::inverse(in.projection);
  raw_.Bind();
  Shader& ssao = *ssao_;
  ssao.Use();
  ssao.Set("uProj", in.projection);
  ssao.Set("uInvProj", inverse);
  // The texel is that of the full internal size, not of the half-size target being drawn: 1280 x
  // 720 gives 1/1280 and 1/720. The blur below uses the texel of its own target instead.
  ssao.Set("uTexel", 1.0f / glm::vec2(internal_));
  ssao.Set("uRadius", in.radius);
  ssao.Set("uIntensity", in.intensity);
  BindTexture2D(0, in.depth);
  triangle_.Draw();

  blurred_.Bind();
  Shader& blur = *blur_;
  blur.Use();
  blur.Set("uTexel", 1.0f / glm::vec2(blurred_.size));
  blur.Set("uInvProj", inverse);
  BindTexture2D(0, raw_.texture);
  BindTexture2D(1, in.depth);
  triangle_.Draw();
  gl::glActiveTexture(GL_TEXTURE0);
}

}  // namespace qv
