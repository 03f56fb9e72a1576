// One OpenGL frame, in order: internal resolution and targets, the frame core (view, lights,
// sky, shadow tiles, light clusters, cascades, gather, culling, draw lists), then the passes:
// shadows, depth pre-pass and AO, sky and opaque, transparent, the post chain (reflections,
// volumetric fog, TAA, motion blur, depth of field) and the post process (exposure, bloom, tone
// mapping). GI probes and the path tracer run right after the sky (RayTracedFrame.cpp); a
// path-traced picture replaces everything after them. Shading rates, where the GPU has them, come
// from last frame's TAA history just before the opaque pass.
#include <algorithm>
#include <bit>
#include <cmath>

#include "app/core/Log.h"
#include "scene/Camera.h"
#include "render/Renderer.h"
#include "scene/Scene.h"
#include "render/Gl.h"
#include "render/core/MeshPartShape.h"
#include "render/core/RayScene.h"
#include "render/core/VirtualGeometryJobs.h"
#include "render/Shader.h"
#include "render/frame/SceneOrder.h"

namespace qv {
namespace {

// What the virtual-geometry culling's choice of clusters depends on besides the views' planes:
// the camera's place and the pixels one unit of error covers.
uint64_t ClusterViewHash(const Camera& camera, const glm::mat4& viewProj, float renderHeight, float vgError) {
  const VgCullParameters p = MakeVgCullParameters(camera, viewProj, {}, renderHeight, vgError, false, false);
  uint64_t hash = kFnvOffsetBasis;
  for (const glm::vec4& v : {p.cameraNear, p.viewScale, p.misc}) HashBytes(hash, &v, sizeof(v));
  return hash;
}

}  // namespace

// Returns the resolution in use and logs when it differs from the setting. The last rejected value
// is remembered, so calling this every frame warns once for it, and switching to a usable value
// and back stays silent.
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
  // The bits are compared instead of the floats because a NaN setting is unequal to itself and
  // would otherwise be logged on every frame.
  const uint64_t bits = std::bit_cast<uint32_t>(requested);
  if (used != requested && warnedShadowDistanceBits_ != bits) {
    warnedShadowDistanceBits_ = bits;
    Log(kLogWarn, "Graphics: shadow_distance %g cannot be used; the sun's shadows reach %g m",
        static_cast<double>(requested), static_cast<double>(used));
  }
  return used;
}

// Chooses the local-light shadow tiles to redraw. For each tile in use it finds the casters within
// the tile's frustum, lets the atlas decide from them, and builds a draw list if the tile needs
// one. It must run after core_.lists.Clear and before the lists are uploaded.
void Renderer::FindShadowJobs(const GatheredFrame& gathered) {
  shadowJobs_.clear();
  for (const ShadowTile& tile : shadowAtlas_.TilesInUse()) {
    FindTileCasters(gathered, core_.gather, FrustumPlanes(tile.viewProj), tileCasters_);
    if (!shadowAtlas_.NeedsDraw(tile, tileCasters_, settings.shadow_cache)) continue;
    shadowJobs_.push_back({tile, core_.lists.BuildMasked(gathered, tileCasters_.mask), tileCasters_.staticHash,
                           static_cast<uint8_t>(tileCasters_.dynamic ? 1 : 0)});
  }
}

// Updates the environment from this frame's sun, then sets the sky values in core_.lights from it.
// Physical and FromFile are read after the update, and TraceRays needs the resulting intensities,
// so this runs between the light gathering and the ray tracing.
void Renderer::UpdateSky(const Scene& scene) {
  const WorldSettings& world = scene.settings;
  environment_.Update(world, core_.lights.skySunDirection, core_.lights.skySunColor);
  const bool physical = environment_.Physical();
  SkyFromMap(core_.lights, world, environment_.FromFile() || physical, physical,
             physical && core_.lights.sun.present ? Environment::SunTransmittance(world, core_.lights.skySunDirection)
                                                  : glm::vec3(1.0f));
}

// Occlusion gets the culling flags for writing, so this has to run after culling fills them and
// before a list is built from them.
void Renderer::CullOcclusion(const glm::mat4& viewProj, const Camera& camera) {
  core_.occlusion.Run(core_.gather.Frame(), core_.culling.MutableFlags(), viewProj, camera, report_.stats);
}

// Setting changes that reset caches come first, then the view, lights and sky, then ray tracing,
// which may finish the frame early. The rest gathers, culls, uploads the draw lists and runs the
// passes. Steps can't be moved freely, since later ones read members that earlier ones fill.
void Renderer::Render(Scene& scene, const Camera& camera, glm::ivec2 output, float dt) {
  RenderStats& stats = report_.stats;
  stats = RenderStats{};
  if (!initialised_ || output.x < 1 || output.y < 1) return;

  const bool taa = settings.aa == AntiAliasing::Taa;
  const bool msaa = settings.aa == AntiAliasing::Msaa;
  const InternalResolution resolution = ComputeInternalResolution(output, taa, settings.render_scale);
  EnsureTargets(output, resolution.size);
  // A changed sun shadow resolution resets the level's caches. Done here, before anything of the
  // frame is gathered, so no pass draws from emptied lists.
  const int shadowResolution = ShadowResolutionSetting();
  if (shadowResolution != builtShadowResolution_) {
    builtShadowResolution_ = shadowResolution;
    StartLevel();
  }
  if (settings.virtual_geometry != builtVirtualGeometry_) {
    builtVirtualGeometry_ = settings.virtual_geometry;
    ResetMeshCaches();
  }
  // A history from the other kind of projection doesn't fit this view, so a switch drops it and
  // MakeFrameView gets no previous matrix.
  if (camera.orthographic != lastOrthographic_) historyValid_ = false;
  lastOrthographic_ = camera.orthographic;
  stats.render_width = resolution.size.x;
  stats.render_height = resolution.size.y;
  timer_.BeginFrame();

  // The frame core: view, lights and the sky they light.
  frame_ =
      MakeFrameView(camera, resolution, output, {taa, msaa}, frameCounter_, historyValid_ ? &storedViewProj_ : nullptr);
  core_.lights =
      GatherFrameLights(scene, frame_.planes, frame_.cameraPosition, {settings.light_cutoff, settings.shadows});
  stats.lights = core_.lights.count;
  UpdateSky(scene);
  // True means the path-traced picture is already in the output. Returning here leaves
  // frameCounter_ and storedViewProj_ untouched; TraceRays has marked the history invalid.
  if (TraceRays(scene, camera, output, dt)) return;

  // Shadow tiles of the local lights, then the light clusters with their first tiles in them.
  ++frameCounter_;
  shadowAtlas_.Assign(core_.lights.list, core_.lights.candidates, frameCounter_);
  const float aspect = static_cast<float>(output.x) / static_cast<float>(output.y);
  const glm::vec2 tanHalf = camera.orthographic ? glm::vec2(0.0f) : camera.HalfExtents(1.0f, aspect);
  const glm::vec2 orthoHalf = camera.orthographic ? camera.HalfExtents(0.0f, aspect) : glm::vec2(0.0f);
  // Clusters reach 400 at most: a far plane of 1000 gives 400, one of 150 gives 150. The mirror
  // pass below is given the same clusters with the same near and far values, so both places must
  // change together.
  clusters_.Build(core_.lights.list, frame_.view, tanHalf, orthoHalf, camera.nearPlane,
                  std::min(camera.farPlane, 400.0f));
  timer_.Mark("light clusters");
  const FrameSun& sun = core_.lights.sun;
  const glm::vec3 sunDirection = sun.present ? sun.direction : glm::vec3(0.0f, -1.0f, 0.0f);
  const float shadowDistance = ShadowDistanceSetting();
  cascades_ = SunCascades(sunDirection, camera, aspect, shadowResolution, shadowDistance);
  const bool drawCascades = sun.present && sun.castsShadows && settings.shadows && settings.sun_shadows;
  // Cached cascades are forgotten when this frame draws none or the shadow pass holds no maps of
  // this resolution, so that no cascade is reused without its map.
  if (!drawCascades || !shadowPass_.HoldsSunCascades(shadowResolution)) cascadeCache_.Reset();
  cascadeCache_.BeginFrame(cascades_, {sunDirection, shadowResolution, shadowDistance}, settings.shadow_cache);

  // Gather, culling and the lists: the cascades', the camera's, the drawn tiles'.
  const GatheredFrame& gathered =
      core_.gather.Gather(scene, camera, {settings.lods, settings.lod_bias, settings.virtual_geometry}, frameCounter_);
  stats.lod_reduced = gathered.lodReduced;
  std::array<FrustumPlaneSet, 4> cascadePlanes = cascades_.planes;
  stats.culled = core_.culling.Run(gathered, frame_.planes, cascadePlanes, sun.present);
  if (settings.occlusion) CullOcclusion(frame_.viewProj, camera);
  core_.lists.Clear();
  std::array<DrawList, 4> cascadeLists{};
  if (drawCascades) {
    for (int k = 0; k < 4; ++k)
      cascadeLists[k] = core_.lists.BuildCasters(gathered, core_.culling.Flags(), Culling::CascadeBit(k));
  }
  const DrawList opaque = core_.lists.Build(gathered, core_.culling.Flags(), Culling::kCameraBit);
  bool ownPrepassList = false;
  const DrawList prepassList = core_.lists.BuildDepthPrepass(gathered, core_.culling.Flags(), ownPrepassList);
  const DrawList depthList = ownPrepassList ? prepassList : opaque;
  FindShadowJobs(gathered);
  // The planar mirror nearest the camera and what its reflected view sees.
  core_.mirror = MirrorChoice{};
  DrawList mirrorList;
  if ((settings.ssr || settings.mirrors) && !camera.orthographic) {
    core_.mirror = ChooseMirror(scene, frame_.planes, frame_.cameraPosition, DescribeMeshPart, warnedMirrors_);
    if (core_.mirror.Chosen()) {
      // The product applies the reflection first and the camera's matrix after it, so the planes
      // enclose what the reflected view sees.
      mirrorList =
          core_.lists.BuildMirror(gathered, core_.mirror, FrustumPlanes(frame_.viewProj * core_.mirror.reflection));
    }
  }
  // This needs the cascade count (4 or 0) and whether a shadow tile will be drawn, so drawCascades
  // and shadowJobs_ must be settled before it.
  stats.vg_instances = static_cast<int32_t>(virtualGeometry_.Jobs().Build(gathered, core_.culling.Flags(),
                                                                          drawCascades ? 4 : 0, !shadowJobs_.empty(),
                                                                          GpuFeatures::indirectCount, core_.lists));
  if (gathered.vgOverflow && !warnedVgOverflow_) {
    warnedVgOverflow_ = true;
    Log(kLogWarn, "Graphics: too many virtual-geometry instances for 1 GiB of draw commands; the rest draw whole");
  }
  // Takes the lists together, so a list that goes into core_.lists must be built above this line;
  // the passes below draw through sceneDraw_.
  sceneDraw_.Upload(gathered, core_.lists, frameCounter_);
  virtualGeometry_.Cull(camera, frame_.viewProj, static_cast<float>(resolution.size.y), cascades_.viewProj,
                        settings.vg_error, stats);

  // The switches of the frame.
  const WorldSettings& world = scene.settings;
  const bool volumetric = FogPass::Active(settings.volumetrics, world);
  const bool depthOfField = DepthOfFieldPass::Active(settings.dof, world, camera.orthographic);
  // aa holds a single mode, so requiring TAA also rules out MSAA here; PostChainPasses relies on
  // that and handles reflections in its single-sampled branch alone.
  const bool reflections = settings.ssr && taa;

  // The cascades whose maps no longer stand.
  std::array<bool, 4> redrawCascades{};
  if (drawCascades) {
    // With virtual geometry the choice of clusters depends on the camera, so its hash joins the
    // redraw decision. Otherwise the constant 0 keeps camera movement out of this value.
    const uint64_t clusterView =
        settings.virtual_geometry
            ? ClusterViewHash(camera, frame_.viewProj, static_cast<float>(resolution.size.y), settings.vg_error)
            : 0;
    FindCascadeCasters(gathered, core_.gather, core_.culling.Flags(), clusterView, cascadeCasters_);
    for (int k = 0; k < 4; ++k) redrawCascades[k] = cascadeCache_.NeedsDraw(k, cascadeCasters_[k]);
  }

  // The passes.
  shadowPass_.Execute({scene, sun.present, drawCascades, redrawCascades, cascades_, cascadeLists, shadowJobs_,
                       shadowAtlas_.TileMatrices(), static_cast<uint32_t>(shadowAtlas_.TilesInUse().size()),
                       shadowResolution, frameCounter_, sceneDraw_, stats},
                      shadowAtlas_);
  // Recorded after the shadow pass and just for the cascades it redrew, so a skipped cascade keeps
  // the record of what its map was drawn with.
  for (int k = 0; k < 4; ++k) {
    if (redrawCascades[k]) cascadeCache_.StoreDrawn(k, cascades_, cascadeCasters_[k]);
  }
  timer_.Mark("shadows");

  // Besides AO, fog and depth of field need this pass under MSAA, because PostChainPasses then
  // reads targets_.ScreenDepth() instead of the scene depth. With ssao off and no MSAA it is
  // skipped even when fog is on.
  if (settings.ssao || ((volumetric || depthOfField) && msaa)) {
    depthPrepass_.Execute({scene, frame_.jitteredViewProj, frame_.internal, depthList, sceneDraw_, stats},
                          targets_.DepthPrepassFramebuffer());
    if (settings.ssao) {
      aoPass_.Execute(
          {frame_.jitteredProjection, targets_.ScreenDepth(), settings.ssao_radius, settings.ssao_intensity});
    }
    gl::glEnable(GL_DEPTH_TEST);
  }
  timer_.Mark("depth pre-pass + AO");

  // The level's baked light, loaded when its files change.
  LoadLightmap(world.lightmap);
  LoadLightProbes(world.lightProbes);

  // Variable-rate shading from last frame's history, where the GPU has shading-rate images.
  stats.vrs_supported = GpuFeatures::variableRateShading;
  // UpdateShadingRates stands last in the chain, so it runs just when the setting, GPU, TAA,
  // native resolution and a valid history allow it, and its own result can still turn the rates
  // off.
  const bool shadingRates = settings.vrs && GpuFeatures::variableRateShading && taa && !resolution.upscale &&
                            historyValid_ && UpdateShadingRates(resolution.size, world.exposure);
  if (shadingRates) {
    stats.vrs = true;
    timer_.Mark("shading rates");
  }

  const SkyView skyView = SkyPass::ViewOf(frame_, camera);
  const OpaquePassInputs scenePass{
      scene,       frame_,      core_.lights,     environment_, clusters_,
      shadowPass_, cascades_,   shadowResolution, settings,     opaque,
      sceneDraw_,  stats,       skyPass_,         skyView,      settings.ssao ? aoPass_.Result() : 0u,
      volumetric,  reflections, &baked_};
  opaquePass_.Begin(scenePass, {targets_.SceneFramebuffer(), targets_.Multisampled(), targets_.ScreenDepth()});
  shadingRatePass_.Apply(shadingRates);
  opaquePass_.Lit().Use();
  // giRan_ was set by TraceRays in this frame; it is false when the probes were not updated,
  // failed or number zero.
  giProbes_.SetSamplingUniforms(opaquePass_.Lit(), giRan_);
  MirrorImage mirrorImage;
  if (core_.mirror.Chosen()) {
    // The rates were made from the main view's history, so they are off while the reflected view
    // is drawn and applied again before the opaque surfaces.
    shadingRatePass_.Apply(false);
    mirrorPass_.Execute(
        {scene, frame_, core_.lights, environment_, core_.mirror, mirrorList, clusters_, tanHalf, camera.nearPlane,
         std::min(camera.farPlane, 400.0f), skyPass_, opaquePass_.Lit(), sceneDraw_, stats, settings.ssao,
         opaquePass_.Style().contactShadows, volumetric ? 0.0f : world.fogDensity, world.fogDensity},
        targets_.SceneFramebuffer());
    SelectSceneDrawBuffers(targets_.Multisampled(), reflections);
    mirrorImage = {mirrorPass_.Texture(), &core_.mirror.materials};
    shadingRatePass_.Apply(shadingRates);
    timer_.Mark("mirror");
  }
  opaquePass_.SetShadingRates(shadingRates);
  opaquePass_.DrawOpaque(scenePass, mirrorImage);
  // Switched off right after the opaque surfaces, so transparent items, sprites and particles are
  // drawn without the rates.
  opaquePass_.SetShadingRates(false);
  shadingRatePass_.Apply(false);
  timer_.Mark("sky + opaque");

  const std::vector<uint32_t> transparent = TransparentItems(gathered, core_.culling.Flags());
  transparentPass_.Execute({scene, gathered, transparent, opaquePass_.Lit(), opaquePass_.Style(), mirrorImage,
                            sceneDraw_, stats, targets_.SceneFramebuffer(), targets_.Multisampled(),
                            targets_.ScreenDepth()});
  // Sprites: a blended one draws into the colour only, a cutout one into the opaque surfaces'
  // buffers.
  const bool multisampled = targets_.Multisampled();
  DrawSprites(scene, camera, frame_.jitteredViewProj, [multisampled, reflections](bool blended) {
    if (multisampled) return;
    if (blended) {
      gl::glDrawBuffer(GL_COLOR_ATTACHMENT0);
    } else {
      SelectSceneDrawBuffers(false, reflections);
    }
  });
  opaquePass_.End();
  DrawParticles(scene, camera, frame_.jitteredViewProj, sun.present, sun.direction, sun.color);
  timer_.Mark("transparent + particles");

  const uint32_t color = PostChainPasses(scene, camera, dt, volumetric, depthOfField, reflections);
  // Kept for the next frame, which hands it to MakeFrameView while the history is valid. Storing
  // it earlier would lose the previous matrix before the passes are done.
  storedViewProj_ = frame_.viewProj;

  // A lower render scale sharpens more, up to 0.6: scale 0.5 with taa_sharpen 0.1 gives 0.3 + 0.1
  // = 0.4, while scale 0.25 with 0.2 gives 0.65, cut to 0.6.
  const float sharpen = taa ? std::min(0.6f, (1.0f - resolution.scale) * 0.6f + settings.taa_sharpen) : 0.0f;
  PostProcess(color, output, world, dt, sharpen);

  report_.passTimes = timer_.Results();
  report_.exposure = exposurePass_.Active() ? exposurePass_.ReadExposure() : 1.0f;
  report_.sky = {environment_.SH(), core_.lights.skyIntensity};
}

// Carries the picture through the optional passes by reassigning color: a pass that runs takes the
// current texture and returns the next, and a skipped one leaves color as it was. Fog differs, as
// it draws into the framebuffer it is given.
uint32_t Renderer::PostChainPasses(const Scene& scene, const Camera& camera, float dt, bool volumetric,
                                   bool depthOfField, bool reflections) {
  const bool taa = frame_.taa;
  const bool msaa = targets_.Multisampled();
  gl::glDisable(GL_DEPTH_TEST);
  gl::glDisable(GL_CULL_FACE);
  gl::glDisable(GL_BLEND);
  uint32_t color = 0;
  uint32_t depth = 0;
  // The depth is 0 here and each branch sets it in a copy, because single-sampled and MSAA frames
  // read depth from different textures.
  const FogPassInputs fog{frame_,    core_.lights, cascades_,      shadowPass_, builtShadowResolution_,
                          clusters_, environment_, scene.settings, 0,           frameCounter_};
  if (!msaa) {
    color = targets_.SceneColor(0);
    depth = targets_.SceneDepth();
    gl::glBindFramebuffer(GL_FRAMEBUFFER, targets_.SceneFramebuffer());
    gl::glDrawBuffer(GL_COLOR_ATTACHMENT0);
    uint32_t fogTarget = targets_.SceneFramebuffer();
    // Reflections return a new texture, so fog must then go into the composite framebuffer; drawn
    // into the scene framebuffer it would be missing from color.
    if (reflections) {
      color = reflectionPass_.Execute(frame_, targets_, frameCounter_);
      fogTarget = reflectionPass_.CompositeFramebuffer();
      timer_.Mark("reflections");
    }
    if (volumetric) {
      FogPassInputs in = fog;
      in.depth = depth;
      fogPass_.Execute(in, fogTarget);
      timer_.Mark("volumetric fog");
    }
    if (taa) {
      // historyValid_ still describes the previous frame while TAA runs; it turns true afterwards,
      // once there is a result to reuse.
      color = taaPass_.Execute({frame_, color, targets_.SceneColor(3), depth, historyValid_});
      lastHistory_ = color;
      historyValid_ = true;
      timer_.Mark("TAA");
    }
  } else {
    targets_.Resolve(volumetric || depthOfField);
    color = targets_.ResolveTexture();
    depth = targets_.ScreenDepth();
    if (volumetric) {
      FogPassInputs in = fog;
      in.depth = depth;
      fogPass_.Execute(in, targets_.ResolveFramebuffer());
      timer_.Mark("volumetric fog");
    }
  }
  postChain_.BeginFrame();
  if (settings.motion_blur && taa && settings.shutter > 0.0f) {
    color = motionBlurPass_.Execute({frame_, color, targets_.SceneColor(3), depth, settings.shutter, frameCounter_},
                                    postChain_);
  }
  if (depthOfField) {
    color = dofPass_.Execute({frame_, scene.settings, glm::radians(camera.fov), color, depth, dt}, postChain_);
  } else {
    dofPass_.ForgetFocus();
  }
  gl::glActiveTexture(GL_TEXTURE0);
  timer_.Mark("motion blur + DOF");
  return color;
}

// Finishes both rasterised frames and the path tracer's picture, which TraceRays passes with a
// sharpen of 0. Exposure runs first because tone mapping reads its current texture; an inactive
// exposure pass or skipped bloom is passed on as texture 0.
void Renderer::PostProcess(uint32_t color, glm::ivec2 output, const WorldSettings& world, float dt, float sharpen) {
  exposurePass_.Execute(color, world, dt);
  const bool bloom = settings.bloom && world.bloom > 0.0f && bloomPass_.Levels() > 0;
  if (bloom) bloomPass_.Execute(color);
  timer_.Mark("exposure + bloom");
  LoadColorLut(world.gradingLut);
  tonemapPass_.Execute({color, world, sharpen, exposurePass_.Active() ? exposurePass_.Current() : 0u,
                        bloom ? bloomPass_.Result() : 0u, baked_.ColorLut(), baked_.ColorLutSide()},
                       {settings.output_framebuffer, output});
  timer_.Mark("tonemap");
}

}  // namespace qv
