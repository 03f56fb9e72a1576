/*
 * Fills the view with one fullscreen triangle whose shader gets the inverse view-projection, from
 * which a direction per pixel can be found. ViewOf prepares that matrix for a frame's own camera,
 * while other callers can fill a SkyView themselves. Init must have linked the program before
 * Draw.
 */
#include "render/passes/SkyPass.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>

#include "render/Environment.h"
#include "render/Gl.h"
#include "render/Shader.h"
#include "render/frame/FrameLights.h"
#include "render/frame/FrameView.h"
#include "scene/Camera.h"

namespace qv {

SkyPass::SkyPass() : sky_(std::make_unique<Shader>()) {}
SkyPass::~SkyPass() = default;

bool SkyPass::Init() {
  if (!sky_->Link("fullscreen.vert", "sky.frag")) return false;
  triangle_.Create();
  return true;
}

void SkyPass::Shutdown() {
  triangle_.Release();
  sky_ = std::make_unique<Shader>();
}

SkyView SkyPass::ViewOf(const FrameView& view, const Camera& camera) {
  // Orthographic rays are all parallel and would show a single sky direction, hence the substitute
  // perspective below.
  if (!view.orthographic) return {glm::inverse(view.jitteredViewProj), view.cameraPosition};
  const float aspect = static_cast<float>(view.output.x) / static_cast<float>(view.output.y);
  const glm::mat4 projection = glm::perspective(glm::radians(camera.fov), aspect, 0.1f, 100.0f);
  const glm::mat4 lookAt = glm::lookAt(view.cameraPosition, view.cameraPosition + camera.Forward(), camera.Up());
  // This matrix carries no jitter, unlike the perspective case.
  return {glm::inverse(projection * lookAt), view.cameraPosition};
}

void SkyPass::Draw(const SkyView& view, const FrameLights& lights, const Environment& environment) {
  gl::glDepthMask(GL_FALSE);
  gl::glDisable(GL_CULL_FACE);
  Shader& sky = *sky_;
  sky.Use();
  sky.Set("uInvViewProj", view.invViewProj);
  sky.Set("uCameraPos", view.cameraPosition);
  sky.Set("uSkyIntensity", lights.skyIntensity);
  sky.Set("uHasSun", lights.sun.present ? 1 : 0);
  sky.Set("uSunDir", lights.sun.direction);
  sky.Set("uSunColor", lights.sun.color);
  sky.Set("uPhysical", environment.Physical() ? 1 : 0);
  gl::glActiveTexture(GL_TEXTURE6);
  gl::glBindTexture(GL_TEXTURE_2D, environment.Texture());
  triangle_.Draw();
  // Depth writes are restored for the geometry that follows, but culling stays off, so later draws
  // must set it themselves.
  gl::glDepthMask(GL_TRUE);
}

}  // namespace qv
