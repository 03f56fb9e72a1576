/*
 * Fills the depth target with two scene draws that share one jittered matrix, so their depths can
 * be compared. The first takes the list and the unmasked virtual geometry, the second only the
 * masked virtual geometry, with a program that can cut holes. The clear comes before both, and the
 * second draw tests against the depth of the first.
 */
#include "render/passes/DepthPrepass.h"

#include "render/Gl.h"
#include "render/SceneDraw.h"
#include "render/Shader.h"

namespace qv {

DepthPrepass::DepthPrepass() : depth_(std::make_unique<Shader>()), cutout_(std::make_unique<Shader>()) {}
DepthPrepass::~DepthPrepass() = default;

bool DepthPrepass::Init() {
  return depth_->Link("shadow.vert", "shadow.frag") && cutout_->Link("pbr.vert", "shadow.frag", "#define CUTOUT\n");
}

void DepthPrepass::Shutdown() {
  depth_ = std::make_unique<Shader>();
  cutout_ = std::make_unique<Shader>();
}

void DepthPrepass::Execute(const DepthPrepassInputs& in, uint32_t depthFramebuffer) {
  gl::glBindFramebuffer(GL_FRAMEBUFFER, depthFramebuffer);
  gl::glViewport(0, 0, in.internal.x, in.internal.y);
  gl::glEnable(GL_DEPTH_TEST);
  gl::glDepthFunc(GL_LESS);
  // The depth mask also applies to clears, so with it off the glClearBufferfv below would leave
  // the old depth in place.
  gl::glDepthMask(GL_TRUE);
  gl::glDisable(GL_BLEND);
  const float farDepth = 1.0f;
  gl::glClearBufferfv(GL_DEPTH, 0, &farDepth);
  gl::glEnable(GL_CULL_FACE);
  gl::glCullFace(GL_BACK);
  Shader& depth = *depth_;
  depth.Use();
  // The uniform is named for a light, but here it takes the camera's matrix.
  depth.Set("uLightViewProj", in.jitteredViewProj);
  // This plane gives 1 for each point with w = 1, which is the kept side, so it cuts nothing away.
  depth.Set("uClipPlane", glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  SceneDrawStyle style;
  style.withMaterials = false;
  style.cullBackFaces = true;
  // The camera's virtual geometry too; alpha-masked groups need their material's cut-out, so
  // they follow with the program that applies it (holes in leaves stay holes in this depth).
  style.vgSet = 0;
  style.skipMaskedVg = true;
  in.draw.Draw(depth, in.list, style, in.scene, in.stats);

  Shader& cutout = *cutout_;
  cutout.Use();
  cutout.Set("uViewProj", in.jitteredViewProj);
  SceneDrawStyle masked;
  masked.withMaterials = true;
  masked.cullBackFaces = true;
  masked.vgSet = 0;
  masked.onlyMaskedVg = true;
  // The empty list keeps the objects drawn above from being drawn again.
  in.draw.Draw(cutout, DrawList{}, masked, in.scene, in.stats);
}

}  // namespace qv
