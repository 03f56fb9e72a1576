#include "render/passes/OpaquePass.h"

#include "render/Clusters.h"
#include "render/Environment.h"
#include "render/Gl.h"
#include "render/RenderSettings.h"
#include "render/SceneDraw.h"
#include "render/Shader.h"
#include "render/passes/ShadowPass.h"
#include "render/frame/ClusterGrid.h"
#include "render/frame/FrameLights.h"
#include "render/frame/FrameView.h"
#include "scene/Scene.h"

namespace qv {

OpaquePass::OpaquePass() : lit_(std::make_unique<Shader>()), litArea_(std::make_unique<Shader>()) {}
OpaquePass::~OpaquePass() = default;

bool OpaquePass::Init() {
  return lit_->Link("pbr.vert", "pbr.frag") && litArea_->Link("pbr.vert", "pbr.frag", "#define QV_AREA_LIGHTS\n");
}

void OpaquePass::Shutdown() {
  lit_ = std::make_unique<Shader>();
  litArea_ = std::make_unique<Shader>();
}

void OpaquePass::Execute(const OpaquePassInputs& in, const OpaquePassTargets& out) {
  gl::glBindFramebuffer(GL_FRAMEBUFFER, out.framebuffer);
  gl::glViewport(0, 0, in.view.internal.x, in.view.internal.y);
  gl::glDepthMask(GL_TRUE);
  const glm::vec4 sky(in.scene.settings.skyHorizon * in.lights.skyIntensity, 1.0f);
  const glm::vec4 zero(0.0f);
  gl::glClearBufferfv(GL_COLOR, 0, &sky[0]);
  if (!out.multisampled) {
    for (int i = 1; i < 4; ++i) gl::glClearBufferfv(GL_COLOR, i, &zero[0]);
  }
  const float farDepth = 1.0f;
  gl::glClearBufferfv(GL_DEPTH, 0, &farDepth);

  gl::glEnable(GL_DEPTH_TEST);
  gl::glDepthFunc(GL_LESS);
  gl::glDisable(GL_BLEND);
  // The area-light variant stands in the lit slot while it is needed, so every use of the lit
  // program below draws with it.
  const bool area = in.lights.hasAreaLights;
  if (area) lit_->Swap(*litArea_);
  lit_->Use();
  SetFrameUniforms(in);
  SceneDrawStyle style;
  style.withMaterials = true;
  style.cullBackFaces = true;
  style.previousModel = true;
  style.lit = true;
  style.screenTexture = out.screenDepth;
  style.contactShadows = in.settings.contact_shadows;
  in.draw.Draw(*lit_, in.list, style, in.scene, in.stats);
  gl::glDisable(GL_CULL_FACE);
  ShadowPass::UnbindRawSamplers();
  if (area) lit_->Swap(*litArea_);
}

void OpaquePass::SetFrameUniforms(const OpaquePassInputs& in) {
  Shader& shader = *lit_;
  const FrameView& f = in.view;
  const FrameSun& sun = in.lights.sun;
  shader.Set("uViewProj", f.jitteredViewProj);
  shader.Set("uCurViewProj", f.viewProj);
  shader.Set("uPrevViewProj", f.previousViewProj);
  shader.Set("uCameraPos", f.cameraPosition);
  shader.Set("uCameraForward", f.cameraForward);
  shader.Set("uOrtho", f.orthographic ? 1 : 0);
  shader.Set("uScreenSize", glm::vec2(f.internal));
  shader.Set("uIBL", in.lights.iblIntensity);
  shader.Set("uEnvMaxLod", in.environment.MaxLod());
  gl::glUniform3fv(shader.Location("uSH"), 9, in.environment.SH().data());
  shader.Set("uHasLightmap", 0);
  shader.Set("uFogDensity", in.scene.settings.fogDensity);
  shader.Set("uFogIntensity", in.lights.skyIntensity);
  shader.Set("uUseSSAO", 0);
  shader.Set("uDebugView", in.settings.debug_view);
  shader.Set("uHasSun", sun.present ? 1 : 0);
  shader.Set("uSunDir", sun.direction);
  shader.Set("uSunColor", sun.color);
  in.shadows.BindForLighting(shader, {in.cascades, in.shadowResolution, sun.angle, in.settings.fast_shadows});
  shader.Set("uNearFar", glm::vec2(f.nearPlane, f.farPlane));
  in.clusters.Bind();
  shader.Set("uClusterDims", glm::vec3(ClusterGrid::kColumns, ClusterGrid::kRows, ClusterGrid::kSlices));
  shader.Set("uClusterNear", in.clusters.Near());
  shader.Set("uClusterScale", in.clusters.DepthScale());
  // Baked probes arrive with their loader; until then there is no probe texture.
  shader.Set("uHasProbes", 0);
  shader.Set("uProbeOrigin", glm::vec3(0.0f));
  shader.Set("uProbeSpacing", 1.0f);
  shader.Set("uProbeDims", glm::vec3(0.0f));
  gl::glActiveTexture(GL_TEXTURE11);
  gl::glBindTexture(GL_TEXTURE_3D, 0);
  gl::glActiveTexture(GL_TEXTURE6);
  gl::glBindTexture(GL_TEXTURE_2D, in.environment.Texture());
}

}  // namespace qv
