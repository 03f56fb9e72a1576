// One OpenGL frame, in order: internal resolution and targets, the frame core (view, lights,
// gather, culling, draw lists), then the passes. Passes not part of this renderer yet (GI probes,
// path tracing, light clusters, shadows, depth pre-pass and AO, shading rates, mirror,
// transparent objects and particles, screen-space and temporal effects) place no timer mark and
// leave their statistics at 0.
#include <algorithm>

#include "scene/Camera.h"
#include "render/Renderer.h"
#include "scene/Scene.h"

namespace qv {

void Renderer::Render(const Scene& scene, const Camera& camera, glm::ivec2 output, float /*dt*/) {
  RenderStats& stats = report_.stats;
  stats = RenderStats{};
  if (!initialised_ || output.x < 1 || output.y < 1) return;

  const bool taa = settings.aa == 2;
  const InternalResolution resolution = ComputeInternalResolution(output, taa, settings.render_scale);
  EnsureTargets(output, resolution.size);
  // A changed sun shadow resolution resets the level's caches. Done here, before anything of the
  // frame is gathered, so no pass draws from emptied lists.
  if (settings.shadow_resolution != builtShadowResolution_) {
    builtShadowResolution_ = settings.shadow_resolution;
    ResetLevel();
  }
  if (camera.orthographic != lastOrthographic_) historyValid_ = false;
  lastOrthographic_ = camera.orthographic;
  stats.render_width = resolution.size.x;
  stats.render_height = resolution.size.y;
  timer_.BeginFrame();

  // The frame core.
  frame_ = MakeFrameView(camera, resolution, output, {taa, settings.aa == 1}, frameCounter_,
                         historyValid_ ? &storedViewProj_ : nullptr);
  lights_ = GatherFrameLights(scene, frame_.planes, settings.light_cutoff);
  stats.lights = lights_.count;
  environment_.Update(scene.settings);  // rebuilt only when the sky's colours change
  ++frameCounter_;
  const GatheredFrame& gathered = gather_.Gather(scene, camera, {settings.lods, settings.lod_bias}, frameCounter_);
  stats.lod_reduced = gathered.lodReduced;
  stats.culled = culling_.Run(gathered, frame_.planes);
  lists_.Clear();
  const DrawList opaque = lists_.Build(gathered, culling_.Flags(), Culling::kCameraBit);
  sceneDraw_.Upload(gathered, lists_, frameCounter_);

  // The passes.
  opaquePass_.Execute({scene, frame_, lights_, environment_, settings, opaque, sceneDraw_, stats},
                      {targets_.SceneFramebuffer(), targets_.Multisampled(), targets_.ScreenDepth()});
  timer_.Mark("sky + opaque");

  const float sharpen = taa ? std::min(0.6f, (1.0f - resolution.scale) * 0.6f + settings.taa_sharpen) : 0.0f;
  tonemapPass_.Execute({targets_.ResolveColor(), scene.settings, sharpen}, {settings.output_framebuffer, output});
  timer_.Mark("tonemap");

  storedViewProj_ = frame_.viewProj;
  report_.passTimes = timer_.Results();
  report_.exposure = 1.0f;  // until auto exposure exists
  report_.sky = {environment_.SH(), lights_.skyIntensity};
}

}  // namespace qv
