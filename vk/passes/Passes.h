#pragma once
// Every pass of the Vulkan renderer, in the order a frame records them:
//
//   environment, sky light    the sky's map and harmonics for this frame's sun, and how bright
//                             the sky shines and lights
//   path trace                with path tracing on, the whole picture (the rest is skipped)
//   GI probes                 over the ray-tracing scene, before anything binds the scene sets
//   particles (simulate)      before the scene sets are bound: growing their buffers rewrites them
//   virtual geometry          the cluster culling every view set draws
//   shadow                    the sun cascades and the lamp atlas
//   depth pre-pass, AO        with ambient occlusion on, then the contact-shadow depth copy
//   mirror                    the mirror's picture when one is chosen, after its light clusters
//   light clusters            the camera's lists of the lights each cluster of the view touches
//   shading rates             from last frame's TAA history
//   sky, opaque, transparent  the main pass into the scene targets
//   particles (draw)          over read-only depth
//   reflection, fog, TAA, motion blur, depth of field   the screen-space chain
//   exposure, bloom, tonemap  into the acquired swapchain image
//
// The passes whose buffers or images the scene sets name (the light clusters' lists among them) come up before the
// frame records (`InitSceneInputs`); those that need the pipeline layouts alone beside them (`StartPipelines`); the
// ray-traced ones after them (`Init`), some of which write into the records' sets.
#include <future>
#include <vector>

#include "vk/passes/AmbientOcclusionPass.h"
#include "vk/passes/BloomPass.h"
#include "vk/passes/DepthOfFieldPass.h"
#include "vk/passes/DepthPrepass.h"
#include "vk/passes/EnvironmentPass.h"
#include "vk/passes/ExposurePass.h"
#include "vk/passes/FogPass.h"
#include "vk/passes/GiProbePass.h"
#include "vk/passes/LightClusterPass.h"
#include "vk/passes/MirrorPass.h"
#include "vk/passes/MotionBlurPass.h"
#include "vk/passes/OpaquePass.h"
#include "vk/passes/ParticlePass.h"
#include "vk/passes/PathTracePass.h"
#include "vk/passes/RayTracingScene.h"
#include "vk/passes/ReflectionPass.h"
#include "vk/passes/ShadingRatePass.h"
#include "vk/passes/ShadowPass.h"
#include "vk/passes/SkyPass.h"
#include "vk/passes/TaaPass.h"
#include "vk/passes/TonemapPass.h"
#include "vk/passes/TransparentPass.h"
#include "vk/passes/VirtualGeometryPass.h"

namespace qv {
class VkRenderer;
}

namespace qv::vk {

struct Passes {
  EnvironmentPass environment;
  SkyPass sky;
  RayTracingScene rayTracing;  // the scene both the path tracer and the GI probes trace
  PathTracePass pathTrace;
  GiProbePass giProbes;
  ParticlePass particles;
  VirtualGeometryPass virtualGeometry;
  ShadowPass shadow;
  DepthPrepass depthPrepass;
  AmbientOcclusionPass ambientOcclusion;
  LightClusterPass lightClusters;
  MirrorPass mirror;  // draws with the sky's and the opaque pass's pipelines: nothing of its own
  ShadingRatePass shadingRates;
  OpaquePass opaque;
  TransparentPass transparent;
  ReflectionPass reflection;
  FogPass fog;
  TaaPass taa;
  MotionBlurPass motionBlur;
  DepthOfFieldPass depthOfField;
  ExposurePass exposure;
  BloomPass bloom;
  TonemapPass tonemap;

  /// The shadow maps, the environment map and the particle buffers: before the frame records,
  /// whose scene sets name them. False when the renderer cannot draw.
  bool InitSceneInputs(VkRenderer& renderer);
  /// Starts setting up, on threads of their own, the passes that need the pipeline layouts alone:
  /// the opaque and transparent passes (one thread each: their pipelines are the slowest part of
  /// the set-up), the main pass's others and the screen-space chain. Init waits for them.
  void StartPipelines(VkRenderer& renderer);
  /// Waits for those, then the ray-traced passes; without ray tracing, path tracing and GI only
  /// stay off. False when the renderer cannot draw.
  bool Init(VkRenderer& renderer);
  /// Whether the mesh pipelines for `set` are made. The lit set's are started on threads of their
  /// own by the first call that asks for them; `wait` waits for them, else a frame draws with the
  /// full set until they are made (the same picture). False when they could not be made.
  bool SceneSetReady(VkRenderer& renderer, SceneTargetSet set, bool wait);
  /// Drops the level's caches and histories.
  void StartLevel();
  /// The size-dependent images of the screen-space passes for the output and render sizes.
  void Resize(VkRenderer& renderer, VkExtent2D output, VkExtent2D render);
  void Shutdown(Context& ctx);
  /// Waits for the passes StartPipelines started; true when every one of them is ready.
  bool WaitForPipelines();

 private:
  void StartLitSet(VkRenderer& renderer);
  std::future<bool> opaqueMade_, transparentMade_, othersMade_;
  std::vector<std::future<bool>> litSetMade_;
  bool litSetAsked_ = false, litSetReady_ = false;
};

}  // namespace qv::vk
