// Sky background and lit opaque surfaces.
//
// Inputs: the opaque draw list, the frame view, sun and sky values.
// Output: the scene target (MSAA target with MSAA): lit colour in attachment 0, the three other
// surface outputs in attachments 1-3, depth. The sky is the horizon colour at the sky intensity
// until the sky pass draws the environment map.
#include "render/Gl.h"
#include "render/Renderer.h"
#include "render/Shader.h"
#include "scene/Scene.h"

namespace qv {

void Renderer::OpaquePass(const Scene& scene) {
  gl::glBindFramebuffer(GL_FRAMEBUFFER, frame_.msaa ? targets_.msaaFbo : targets_.sceneFbo);
  gl::glViewport(0, 0, frame_.internal.x, frame_.internal.y);
  gl::glDepthMask(GL_TRUE);
  const glm::vec4 sky(scene.settings.skyHorizon * skyIntensity_, 1.0f);
  const glm::vec4 zero(0.0f);
  gl::glClearBufferfv(GL_COLOR, 0, &sky[0]);
  if (!frame_.msaa) {
    for (int i = 1; i < 4; ++i) gl::glClearBufferfv(GL_COLOR, i, &zero[0]);
  }
  const float farDepth = 1.0f;
  gl::glClearBufferfv(GL_DEPTH, 0, &farDepth);

  gl::glEnable(GL_DEPTH_TEST);
  gl::glDepthFunc(GL_LESS);
  gl::glDisable(GL_BLEND);
  Shader& lit = *programs_[kLit];
  lit.Use();
  passContext_.scene = &scene;
  litPass_ = true;
  SetFrameUniforms(lit, scene);
  Draw(lit, opaqueList_, /*withMaterials=*/true, /*cullBackFaces=*/true, /*vgSet=*/-1, /*skipAlphaMaskedVg=*/false);
  litPass_ = false;
  gl::glDisable(GL_CULL_FACE);
}

}  // namespace qv
