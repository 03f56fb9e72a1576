/*
 * Marches the fog into a half-size target, then blends that target over the caller's framebuffer
 * at the internal size. The fog's colour holds the light to add and its alpha the share of the
 * scene that stays visible. The march uses the cascades, light clusters and sky harmonics of other
 * classes, which must be ready for this view before Execute. Temporal antialiasing steers both
 * draws: uStill and uBlur are 0 with it and 1 without.
 */
#include "render/passes/FogPass.h"

#include <algorithm>

#include <glm/matrix.hpp>

#include "render/Clusters.h"
#include "render/Environment.h"
#include "render/Gl.h"
#include "render/Shader.h"
#include "render/frame/ClusterGrid.h"
#include "render/frame/FrameLights.h"
#include "render/frame/FrameView.h"
#include "render/passes/ShadowPass.h"
#include "scene/WorldSettings.h"

namespace qv {

FogPass::FogPass() : march_(std::make_unique<Shader>()), apply_(std::make_unique<Shader>()) {}
FogPass::~FogPass() = default;

bool FogPass::Active(bool setting, const WorldSettings& world) {
  // A NaN density fails the comparison too and turns the fog off.
  return setting && world.volumetricFog && world.fogDensity > 0.0f;
}

bool FogPass::Init() {
  if (!march_->Link("fullscreen.vert", "volumetric.frag") ||
      !apply_->Link("fullscreen.vert", "volumetric_apply.frag")) {
    return false;
  }
  triangle_.Create();
  return true;
}

void FogPass::Resize(glm::ivec2 /*output*/, glm::ivec2 internal) {
  internal_ = internal;
  fog_.Build(GL_RGBA16F, HalfSize(internal), true);
}

void FogPass::DestroyTargets() { fog_.Release(); }

void FogPass::Shutdown() {
  DestroyTargets();
  triangle_.Release();
  march_ = std::make_unique<Shader>();
  apply_ = std::make_unique<Shader>();
}

void FogPass::Execute(const FogPassInputs& in, uint32_t framebuffer) {
  const FrameView& f = in.view;
  const WorldSettings& world = in.world;
  const FrameSun& sun = in.lights.sun;
  gl::glDisable(GL_DEPTH_TEST);
  gl::glDisable(GL_CULL_FACE);
  gl::glDisable(GL_BLEND);
  fog_.Bind();
  Shader& march = *march_;
  march.Use();
  // The jittered matrix is inverted because the depth was drawn with it; the plain one would place
  // the points slightly off.
  march.Set("uInvViewProj", glm::inverse(f.jitteredViewProj));
  march.Set("uCameraPos", f.cameraPosition);
  march.Set("uCameraForward", f.cameraForward);
  march.Set("uOrtho", f.orthographic ? 1 : 0);
  // Wrapping to 0..1023 before the cast keeps the 64-bit counter within an int: frame 1025 becomes
  // 1.
  march.Set("uFrame", static_cast<int>(in.frameCounter % 1024));
  march.Set("uStill", f.taa ? 0 : 1);
  march.Set("uHasSun", sun.present ? 1 : 0);
  march.Set("uSunDir", sun.direction);
  march.Set("uSunColor", sun.color);
  const auto& sh = in.environment.SH();
  // The first three values are one RGB coefficient, and 0.282095 is the constant first basis
  // function of spherical harmonics, 1 / (2 sqrt(pi)). The result is therefore the same in all
  // directions.
  march.Set("uAmbient", glm::vec3(sh[0], sh[1], sh[2]) * 0.282095f * in.lights.iblIntensity);
  march.Set("uDensity", world.fogDensity);
  march.Set("uBaseHeight", world.fogHeight);
  march.Set("uFalloff", world.fogFalloff);
  // Keeps the value away from -1 and 1: an anisotropy of 1.2 becomes 0.95.
  march.Set("uAnisotropy", std::clamp(world.fogAnisotropy, -0.95f, 0.95f));
  march.Set("uMaxDistance", world.fogDistance);
  march.Set("uLightScale", world.fogLamps);
  in.shadows.BindForLighting(march, {in.cascades, in.shadowResolution, sun.angle, true});
  in.clusters.Bind();
  // The dimensions, near distance and depth scale must describe the same grid as the clusters just
  // bound, or the march would look up the wrong cells.
  march.Set("uClusterDims", glm::vec3(ClusterGrid::kColumns, ClusterGrid::kRows, ClusterGrid::kSlices));
  march.Set("uClusterNear", in.clusters.Near());
  march.Set("uClusterScale", in.clusters.DepthScale());
  BindTexture2D(0, in.depth);
  triangle_.Draw();
  ShadowPass::UnbindRawSamplers();

  gl::glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  // The march drew at half size, so the viewport is set back to cover the whole frame.
  gl::glViewport(0, 0, internal_.x, internal_.y);
  gl::glEnable(GL_BLEND);
  // Fog light of 0.2 with alpha 0.7 over a scene value of 1.0 gives 0.2 + 0.7 x 1.0 = 0.9.
  gl::glBlendFunc(GL_ONE, GL_SRC_ALPHA);
  Shader& apply = *apply_;
  apply.Use();
  apply.Set("uBlur", f.taa ? 0 : 1);
  BindTexture2D(0, fog_.texture);
  triangle_.Draw();
  gl::glDisable(GL_BLEND);
}

}  // namespace qv
