// One OpenGL frame, in order: internal resolution and targets, the frame core (view, lights,
// shadow tiles, light clusters, cascades, gather, culling, draw lists), then the passes. Passes
// not part of this renderer yet (GI probes, path tracing, depth pre-pass and AO, shading rates,
// mirror, transparent objects and particles, screen-space and temporal effects) place no timer
// mark and leave their statistics at 0.
#include <algorithm>
#include <bit>
#include <cmath>

#include "app/core/Log.h"
#include "scene/Camera.h"
#include "render/Renderer.h"
#include "scene/Scene.h"

namespace qv {

int Renderer::ShadowResolutionSetting() {
  const int requested = settings.shadow_resolution;
  const int used = ShadowResolutionInUse(requested, maxTextureSize_);
  if (used != requested && warnedShadowResolution_ != requested) {
    warnedShadowResolution_ = requested;
    Log(kLogWarn, "Graphics: shadow_resolution %d cannot be used; the sun's shadows use %d", requested, used);
  }
  return used;
}

float Renderer::ShadowDistanceSetting() {
  const float requested = settings.shadow_distance;
  const float used = ShadowDistanceInUse(requested);
  const uint64_t bits = std::bit_cast<uint32_t>(requested);
  if (used != requested && warnedShadowDistanceBits_ != bits) {
    warnedShadowDistanceBits_ = bits;
    Log(kLogWarn, "Graphics: shadow_distance %g cannot be used; the sun's shadows reach %g m",
        static_cast<double>(requested), static_cast<double>(used));
  }
  return used;
}

void Renderer::FindShadowJobs(const GatheredFrame& gathered) {
  shadowJobs_.clear();
  for (const ShadowTile& tile : shadowAtlas_.TilesInUse()) {
    FindTileCasters(gathered, gather_, FrustumPlanes(tile.viewProj), tileCasters_);
    if (!shadowAtlas_.NeedsDraw(tile, tileCasters_, settings.shadow_cache)) continue;
    shadowJobs_.push_back({tile, lists_.BuildMasked(gathered, tileCasters_.mask), tileCasters_.staticHash,
                           static_cast<uint8_t>(tileCasters_.dynamic ? 1 : 0)});
  }
}

void Renderer::Render(const Scene& scene, const Camera& camera, glm::ivec2 output, float /*dt*/) {
  RenderStats& stats = report_.stats;
  stats = RenderStats{};
  if (!initialised_ || output.x < 1 || output.y < 1) return;

  const bool taa = settings.aa == AntiAliasing::Taa;
  const InternalResolution resolution = ComputeInternalResolution(output, taa, settings.render_scale);
  EnsureTargets(output, resolution.size);
  // A changed sun shadow resolution resets the level's caches. Done here, before anything of the
  // frame is gathered, so no pass draws from emptied lists.
  const int shadowResolution = ShadowResolutionSetting();
  if (shadowResolution != builtShadowResolution_) {
    builtShadowResolution_ = shadowResolution;
    StartLevel();
  }
  if (camera.orthographic != lastOrthographic_) historyValid_ = false;
  lastOrthographic_ = camera.orthographic;
  stats.render_width = resolution.size.x;
  stats.render_height = resolution.size.y;
  timer_.BeginFrame();

  // The frame core: view and lights.
  frame_ = MakeFrameView(camera, resolution, output, {taa, settings.aa == AntiAliasing::Msaa}, frameCounter_,
                         historyValid_ ? &storedViewProj_ : nullptr);
  lights_ = GatherFrameLights(scene, frame_.planes, frame_.cameraPosition, {settings.light_cutoff, settings.shadows});
  stats.lights = lights_.count;
  environment_.Update(scene.settings);  // rebuilt only when the sky's colours change

  // Shadow tiles of the local lights, then the light clusters with their first tiles in them.
  ++frameCounter_;
  shadowAtlas_.Assign(lights_.list, lights_.candidates, frameCounter_);
  const float aspect = static_cast<float>(output.x) / static_cast<float>(output.y);
  const glm::vec2 tanHalf = camera.orthographic ? glm::vec2(0.0f) : camera.HalfExtents(1.0f, aspect);
  const glm::vec2 orthoHalf = camera.orthographic ? camera.HalfExtents(0.0f, aspect) : glm::vec2(0.0f);
  clusters_.Build(lights_.list, frame_.view, tanHalf, orthoHalf, camera.nearPlane, std::min(camera.farPlane, 400.0f));
  timer_.Mark("light clusters");
  const FrameSun& sun = lights_.sun;
  cascades_ = SunCascades(sun.present ? sun.direction : glm::vec3(0.0f, -1.0f, 0.0f), camera, aspect, shadowResolution,
                          ShadowDistanceSetting());

  // Gather, culling and the lists: the cascades', the camera's, the drawn tiles'.
  const GatheredFrame& gathered = gather_.Gather(scene, camera, {settings.lods, settings.lod_bias}, frameCounter_);
  stats.lod_reduced = gathered.lodReduced;
  std::array<FrustumPlaneSet, 4> cascadePlanes = cascades_.planes;
  stats.culled = culling_.Run(gathered, frame_.planes, cascadePlanes, sun.present);
  lists_.Clear();
  const bool drawCascades = sun.present && sun.castsShadows && settings.shadows && settings.sun_shadows;
  std::array<DrawList, 4> cascadeLists{};
  if (drawCascades) {
    for (int k = 0; k < 4; ++k)
      cascadeLists[k] = lists_.BuildCasters(gathered, culling_.Flags(), Culling::CascadeBit(k));
  }
  const DrawList opaque = lists_.Build(gathered, culling_.Flags(), Culling::kCameraBit);
  FindShadowJobs(gathered);
  sceneDraw_.Upload(gathered, lists_, frameCounter_);

  // The passes.
  shadowPass_.Execute(
      {scene, sun.present, drawCascades, cascades_, cascadeLists, shadowJobs_, shadowAtlas_.TileMatrices(),
       static_cast<uint32_t>(shadowAtlas_.TilesInUse().size()), shadowResolution, frameCounter_, sceneDraw_, stats},
      shadowAtlas_);
  timer_.Mark("shadows");

  opaquePass_.Execute({scene, frame_, lights_, environment_, clusters_, shadowPass_, cascades_, shadowResolution,
                       settings, opaque, sceneDraw_, stats},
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
