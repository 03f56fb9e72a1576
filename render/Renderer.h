#pragma once
// The OpenGL 4.5 scene renderer. `Application` holds one by value: constructed with it (no GL
// call), initialised only when OpenGL draws, reset at every level start, and shut down while the
// context still exists (the destructor makes no GL call).
//
// `Render` draws one frame (RenderFrame.cpp): the frame core of render/frame (view, lights,
// gather, culling, draw lists; shared with the Vulkan renderer) prepares it, then each pass of
// render/passes executes in order, and the frame's `FrameReport` is filled.
//
// Main thread only; gather and culling fan out to the worker pool.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "render/BakedLighting.h"
#include "render/Clusters.h"
#include "render/Environment.h"
#include "render/GiProbes.h"
#include "render/GpuTimer.h"
#include "render/PathTracer.h"
#include "render/GlRayScene.h"
#include "render/core/RenderSettings.h"
#include "render/SceneDraw.h"
#include "render/SceneTargets.h"
#include "render/VirtualGeometryPass.h"
#include "render/frame/Culling.h"
#include "render/frame/FrameCore.h"
#include "render/frame/DrawLists.h"
#include "render/frame/FrameGather.h"
#include "render/frame/FrameLights.h"
#include "render/frame/FrameReport.h"
#include "render/frame/FrameView.h"
#include "render/frame/OcclusionCulling.h"
#include "render/frame/ShadowAtlas.h"
#include "render/frame/SunCascadeCache.h"
#include "render/frame/SunCascades.h"
#include "render/passes/AmbientOcclusionPass.h"
#include "render/passes/BloomPass.h"
#include "render/passes/DepthOfFieldPass.h"
#include "render/passes/DepthPrepass.h"
#include "render/passes/ExposurePass.h"
#include "render/passes/FogPass.h"
#include "render/passes/MirrorPass.h"
#include "render/passes/MotionBlurPass.h"
#include "render/passes/OpaquePass.h"
#include "render/passes/PostChain.h"
#include "render/passes/ReflectionPass.h"
#include "render/passes/ShadowPass.h"
#include "render/passes/SkyPass.h"
#include "render/passes/TaaPass.h"
#include "render/passes/TonemapPass.h"
#include "render/passes/ParticlePass.h"
#include "render/passes/ShadingRatePass.h"
#include "render/passes/SpritePass.h"
#include "render/passes/TransparentPass.h"
#include "render/frame/SceneOrder.h"

namespace qv {

class Scene;
class Shader;
struct Camera;
struct WorldSettings;

/// The graphics card and driver as the driver names them.
struct GpuIdentity {
  std::string renderer;
  std::string vendor;
  std::string version;
};

class Renderer {
 public:
  Renderer();
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  /// Every pass's programs and fixed GPU objects; needs a current GL 4.5 context. False as soon
  /// as a program fails (the shader library has logged why); what was made stays until Shutdown.
  bool Init();
  /// Draws one frame of the scene from the camera into settings.output_framebuffer.
  /// Particles take their pending counts and give back their live counts.
  void Render(Scene& scene, const Camera& camera, glm::ivec2 outputSize, float dt);
  /// Builds the size-dependent targets unless sizes and anti-aliasing mode are unchanged.
  void EnsureTargets(glm::ivec2 outputSize, glm::ivec2 internalSize);
  void DestroyTargets();
  /// Drops everything cached for the previous level (level start, shadow resolution change).
  void StartLevel();
  /// Drops the mesh-derived caches only (streaming changed the scene).
  void ResetMeshCaches();
  /// Releases every GL object; the context must be current.
  void Shutdown();

  /// The last frame's statistics, pass times, exposure and sky light.
  const FrameReport& Report() const { return report_; }
  glm::ivec2 InternalSize() const { return internalSize_; }
  glm::ivec2 OutputSize() const { return outputSize_; }
  uint64_t FrameCounter() const { return frameCounter_; }

  /// The current context's driver names; empty strings where the driver gives none.
  GpuIdentity Gpu() const;
  /// The default framebuffer's back buffer as RGB bytes, rows bottom-up as OpenGL gives them;
  /// empty for an empty size.
  std::vector<unsigned char> ReadOutputPixels(glm::ivec2 size) const;

  /// The graphics options, read every frame; the menus, settings.json, the overrides, VR play and
  /// scripts change it in place.
  RenderSettings settings;
  /// Sets the preset's values (custom changes nothing).
  void ApplyPreset(QualityPreset preset) { qv::ApplyPreset(settings, preset); }
  /// The preset the settings equal, else custom.
  QualityPreset CurrentPreset() const { return qv::CurrentPreset(settings); }

  /// The level's baked inputs, loaded when their paths change (BakedLighting.h). The frame asks
  /// for the world settings' lightmap and probes before the lit passes, and for the grading table
  /// in the post process.
  void LoadLightmap(const std::string& path) { baked_.LoadLightmap(path); }
  void LoadLightProbes(const std::string& path) { baked_.LoadLightProbes(path); }
  void LoadColorLut(const std::string& path) { baked_.LoadColorLut(path); }
  /// The light-probe uniforms and unit 11 of a program that includes light_probes.glsl; probes
  /// are used only while settings.light_probes is on.
  void SetProbeUniforms(Shader& shader) const { baked_.SetProbeUniforms(shader, settings.light_probes); }
  /// The level's light probes; the empty grid when it has none.
  const LightProbeGrid& LightProbes() const { return baked_.Probes(); }
  /// The loaded baked inputs, for tests.
  BakedLighting& BakedForTests() { return baked_; }
  /// The shadow maps as made so far, for tests.
  const ShadowPass& ShadowsForTests() const { return shadowPass_; }
  /// The frame's sprites in layer, order and distance order with the lit program; `blended`
  /// hears each switch between cutout and blended sprites (and the first) to set up the pass.
  void DrawSprites(const Scene& scene, const Camera& camera, const glm::mat4& viewProj,
                   const std::function<void(bool blended)>& blended);
  /// Simulates the particles, then draws every emitter of this frame.
  void DrawParticles(Scene& scene, const Camera& camera, const glm::mat4& viewProj, bool hasSun, glm::vec3 sunDirection,
                     glm::vec3 sunColor);
  /// Live counts that arrived, slot ranges, emitter records, the simulation and the sort.
  void SimulateParticles(Scene& scene, const Camera& camera);
  /// Shading rates of the next opaque pass from the TAA history; false (nothing done) unless the
  /// GPU has 16-pixel shading-rate tiles.
  bool UpdateShadingRates(glm::ivec2 internalSize, float exposure);

  /// The particle and shading-rate passes, for tests.
  ParticlePass& ParticlesForTests() { return particlePass_; }
  ShadingRatePass& ShadingRatesForTests() { return shadingRatePass_; }
  const SpriteList& SpritesForTests() const { return spritePass_.List(); }

  /// The size-dependent targets, for tests that check what was built.
  const SceneTargets& TargetsForTests() const { return targets_; }
  /// The opaque pass, for tests that compare its program variants with the full program.
  OpaquePass& OpaquePassForTests() { return opaquePass_; }
  /// The depth of field's focus distance read back (waits for the GPU), the bloom levels built
  /// and this frame's mirror, for tests.
  float FocusForTests() const { return dofPass_.ReadFocus(); }
  size_t BloomLevelsForTests() const { return bloomPass_.Levels(); }
  const MirrorChoice& MirrorForTests() const { return core_.mirror; }
  /// The virtual-geometry jobs and culling of the last frame, for tests.
  const VirtualGeometryPass& VirtualGeometryForTests() const { return virtualGeometry_; }
  /// The ray-traced lighting, for tests that check what it built.
  GlRayScene& RaySceneForTests() { return rayScene_; }
  GiProbes& GiProbesForTests() { return giProbes_; }
  PathTracer& PathTracerForTests() { return pathTracer_; }

 private:
  // The shadow settings within what the shadow maps can be made with; warns once per value.
  int ShadowResolutionSetting();
  float ShadowDistanceSetting();
  // Chooses the shadow casters of every tile in use and the tiles that must be drawn.
  void FindShadowJobs(const GatheredFrame& gathered);
  // The sky's map for this frame's sun, and the sky values that depend on it.
  void UpdateSky(const Scene& scene);
  // GI probes and the path tracer of this frame (RayTracedFrame.cpp); true when a path-traced
  // picture was post-processed and the frame is done.
  bool TraceRays(const Scene& scene, const Camera& camera, glm::ivec2 output, float dt);
  // Screen-space and temporal effects after the scene passes; returns the colour to tone map.
  uint32_t PostChainPasses(const Scene& scene, const Camera& camera, float dt, bool volumetric, bool depthOfField,
                           bool reflections);
  // The last pass: exposure, bloom and tone mapping into the output framebuffer.
  void PostProcess(uint32_t color, glm::ivec2 output, const WorldSettings& world, float dt, float sharpen);
  // Hides the camera-visible items that nearby big objects cover (viewProj unjittered).
  void CullOcclusion(const glm::mat4& viewProj, const Camera& camera);

  // The frame core: gathered items, their visibility, the lists drawn from them, the lights and
  // the planar mirror (none when Chosen() is false).
  FrameCore core_;
  // This frame's view, made at its start.
  FrameView frame_;
  // Shadows: the sun's cascades of this frame and which of their maps stand (persistent: a
  // cascade not redrawn keeps its picture), the local lights' tiles (persistent likewise), this
  // frame's tiles to draw and a caster scratch.
  CascadeSet cascades_;
  SunCascadeCache cascadeCache_;
  std::array<CascadeCasters, 4> cascadeCasters_{};
  // The mirrors already warned about (no plane).
  std::unordered_set<Entity> warnedMirrors_;
  ShadowAtlas shadowAtlas_;
  std::vector<ShadowJob> shadowJobs_;
  TileCasters tileCasters_;

  // The passes, in the order RenderFrame.cpp executes them, and what they share: the scene
  // targets, the GL side of drawing lists, and the sky's map and harmonics.
  ShadowPass shadowPass_;
  DepthPrepass depthPrepass_;
  AmbientOcclusionPass aoPass_;
  SkyPass skyPass_;
  OpaquePass opaquePass_;
  MirrorPass mirrorPass_;
  TransparentPass transparentPass_;
  SpritePass spritePass_;
  ParticlePass particlePass_;
  ShadingRatePass shadingRatePass_;
  // The TAA history of the last frame: the shading rates read it.
  uint32_t lastHistory_ = 0;
  ReflectionPass reflectionPass_;
  FogPass fogPass_;
  TaaPass taaPass_;
  MotionBlurPass motionBlurPass_;
  DepthOfFieldPass dofPass_;
  PostChain postChain_;
  ExposurePass exposurePass_;
  BloomPass bloomPass_;
  TonemapPass tonemapPass_;
  LightClusters clusters_;
  SceneTargets targets_;
  SceneDraw sceneDraw_;
  VirtualGeometryPass virtualGeometry_;
  Environment environment_;
  BakedLighting baked_;
  // Ray-traced lighting: the ray scene both use, the GI probes with their light list, and the
  // path tracer that replaces the raster frame.
  GlRayScene rayScene_;
  GiProbes giProbes_;
  uint32_t giLightBuffer_ = 0;
  bool giRan_ = false;  // this frame: the lit passes sample the probes
  PathTracer pathTracer_;

  GpuTimer timer_;
  FrameReport report_;
  uint64_t frameCounter_ = 0;
  // Sizes and anti-aliasing mode the targets were built for.
  glm::ivec2 internalSize_{0}, outputSize_{0};
  std::optional<AntiAliasing> targetsAa_;
  // The sun shadow resolution of the level's caches: a change resets them, as the shadow pass
  // rebuilds its map then.
  int builtShadowResolution_ = 0;
  // The virtual_geometry setting the mesh caches were built with: a change resets them.
  bool builtVirtualGeometry_ = true;
  bool warnedVgOverflow_ = false;
  // The largest texture the driver makes, and the last unusable shadow settings warned about
  // (one warning per value).
  int maxTextureSize_ = 8192;
  int64_t warnedShadowResolution_ = INT64_MIN;
  uint64_t warnedShadowDistanceBits_ = ~0ull;
  // Last frame's view-projection and the TAA history may be used: false after a resize, a level
  // start or a switch between perspective and orthographic; true once the TAA pass has run.
  bool historyValid_ = false;
  bool lastOrthographic_ = false;
  glm::mat4 storedViewProj_{1.0f};
  bool initialised_ = false;
};

}  // namespace qv
