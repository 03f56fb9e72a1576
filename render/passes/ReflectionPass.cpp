/*
 * Runs three fullscreen draws in a fixed order, each sampling what the one before it wrote: trace
 * into A, denoise A into B, then blend B with the scene colour into the composite. The targets
 * must have been built by Resize and the programs linked by Init before Execute is called. One
 * shared triangle serves all three draws.
 */
#include "render/passes/ReflectionPass.h"

#include <glm/matrix.hpp>

#include "render/Gl.h"
#include "render/SceneTargets.h"
#include "render/Shader.h"
#include "render/frame/FrameView.h"

namespace qv {

ReflectionPass::ReflectionPass()
    : trace_(std::make_unique<Shader>()),
      denoise_(std::make_unique<Shader>()),
      compositeProgram_(std::make_unique<Shader>()) {}
ReflectionPass::~ReflectionPass() = default;

bool ReflectionPass::Init() {
  // The first program that fails ends the chain, and the triangle is then not created.
  if (!trace_->Link("fullscreen.vert", "ssr.frag") || !denoise_->Link("fullscreen.vert", "ssr_blur.frag") ||
      !compositeProgram_->Link("fullscreen.vert", "ssr_composite.frag")) {
    return false;
  }
  triangle_.Create();
  return true;
}

void ReflectionPass::Resize(glm::ivec2 /*output*/, glm::ivec2 internal) {
  a_.Build(GL_RGBA16F, HalfSize(internal), true);
  b_.Build(GL_RGBA16F, HalfSize(internal), true);
  composite_.Build(GL_RGBA16F, internal, true);
}

void ReflectionPass::DestroyTargets() {
  a_.Release();
  b_.Release();
  composite_.Release();
}

void ReflectionPass::Shutdown() {
  DestroyTargets();
  triangle_.Release();
  // Fresh, unlinked shaders replace the old ones, so the pointers stay non-null and Init can link
  // them again.
  trace_ = std::make_unique<Shader>();
  denoise_ = std::make_unique<Shader>();
  compositeProgram_ = std::make_unique<Shader>();
}

uint32_t ReflectionPass::Execute(const FrameView& view, const SceneTargets& scene, uint64_t frameCounter) {
  a_.Bind();
  Shader& trace = *trace_;
  trace.Use();
  trace.Set("uViewProj", view.jitteredViewProj);
  // The inverse of the very matrix set above, so a point unprojected and projected again returns
  // to its own pixel.
  trace.Set("uInvViewProj", glm::inverse(view.jitteredViewProj));
  trace.Set("uCameraPos", view.cameraPosition);
  trace.Set("uCameraForward", view.cameraForward);
  trace.Set("uOrtho", view.orthographic ? 1 : 0);
  // Wrapped before the narrowing cast so it fits an int: frame 1025 gives 1.
  trace.Set("uFrame", static_cast<int>(frameCounter % 1024));
  BindTexture2D(0, scene.SceneColor(0));
  BindTexture2D(1, scene.SceneDepth());
  BindTexture2D(2, scene.SceneColor(3));
  BindTexture2D(3, scene.SceneColor(1));
  triangle_.Draw();

  b_.Bind();
  denoise_->Use();
  BindTexture2D(0, a_.texture);
  BindTexture2D(1, scene.SceneColor(1));
  triangle_.Draw();

  composite_.Bind();
  compositeProgram_->Use();
  // The scene colour is sampled again here, which is why the result needs a target of its own.
  BindTexture2D(0, scene.SceneColor(0));
  BindTexture2D(1, b_.texture);
  BindTexture2D(2, scene.SceneColor(1));
  BindTexture2D(3, scene.SceneColor(2));
  triangle_.Draw();
  gl::glActiveTexture(GL_TEXTURE0);
  return composite_.texture;
}

}  // namespace qv
