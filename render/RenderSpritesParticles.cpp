// The renderer's sprites, GPU particles and shading rates: what the frame's transparent section
// and its variable-rate step call, with the renderer's state each pass needs.
#include "render/Gl.h"
#include "render/Renderer.h"
#include "scene/Camera.h"
#include "scene/Scene.h"

namespace qv {

void Renderer::DrawSprites(const Scene& scene, const Camera& camera, const glm::mat4& viewProj,
                           const std::function<void(bool blended)>& blended) {
  spritePass_.List().Build(scene, FrustumPlanes(viewProj), camera.position, camera.Forward(), frameCounter_);
  // Joint histories are swept on the same beat as the sprites' own.
  sceneDraw_.SweepJointHistory(frameCounter_);
  spritePass_.Draw(spritePass_.List(), opaquePass_.Lit(), sceneDraw_, opaquePass_.Style(), blended, report_.stats);
}

void Renderer::SimulateParticles(Scene& scene, const Camera& camera) {
  particlePass_.Simulate(scene, camera.position, frameCounter_, report_.stats);
}

void Renderer::DrawParticles(Scene& scene, const Camera& camera, const glm::mat4& viewProj, bool hasSun,
                             glm::vec3 sunDirection, glm::vec3 sunColor) {
  SimulateParticles(scene, camera);
  gl::glBindFramebuffer(GL_FRAMEBUFFER, targets_.SceneFramebuffer());
  particlePass_.Draw({camera, viewProj, hasSun, sunDirection, sunColor, frame_.internal, frame_.nearPlane,
                      frame_.farPlane, settings.ssao, targets_.ScreenDepth(), environment_.SH().data(),
                      core_.lights.iblIntensity, clusters_, report_.stats, &baked_, settings.light_probes});
}

bool Renderer::UpdateShadingRates(glm::ivec2 internalSize, float exposure) {
  const bool done =
      shadingRatePass_.Update(internalSize, exposure, settings.vrs_threshold, lastHistory_, targets_.SceneColor(3));
  if (done) report_.stats.vrs_saved = shadingRatePass_.SavedShare();
  return done;
}

}  // namespace qv
