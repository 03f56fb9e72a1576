#pragma once
// The planar mirror's view, drawn before the opaque pass at half the internal size: the sky and
// the mirror's list seen through the reflected view, clipped at the mirror plane, with the light
// clusters rebuilt for that view and again for the camera afterwards. In the mirror view ambient
// occlusion and contact shadows are off and the fog is the level's own.
//
// Reads: the mirror choice and list, the lit program with its frame uniforms (OpaquePass).
// Writes and owns: the mirror target (colour and depth), which the mirror's materials show.
// Main thread, GL context current.
#include <cstdint>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "render/frame/DrawLists.h"
#include "render/frame/RenderStats.h"

namespace qv {

class Environment;
class LightClusters;
class Scene;
class SceneDraw;
class Shader;
class SkyPass;
struct FrameLights;
struct FrameView;
struct MirrorChoice;
struct RenderSettings;

struct MirrorPassInputs {
  const Scene& scene;
  const FrameView& view;
  const FrameLights& lights;
  const Environment& environment;
  const MirrorChoice& mirror;
  DrawList list;
  LightClusters& clusters;
  /// The camera's cluster build: tangents of the half angles at distance 1, near and far.
  glm::vec2 tanHalf{1.0f};
  float nearPlane = 0.1f, clusterFar = 400.0f;
  SkyPass& sky;
  Shader& lit;
  SceneDraw& draw;
  RenderStats& stats;
  /// What the opaque pass set and the mirror view changes: restored afterwards.
  bool ssao = false;
  bool contactShadows = false;
  float fogDensity = 0.0f;
  float worldFogDensity = 0.0f;
};

class MirrorPass {
 public:
  void Resize(glm::ivec2 output, glm::ivec2 internal);
  void DestroyTargets();
  /// Leaves the scene framebuffer bound as `sceneFramebuffer` with `restoreDrawBuffers` applied by
  /// the caller.
  void Execute(const MirrorPassInputs& in, uint32_t sceneFramebuffer);
  uint32_t Texture() const { return color_; }

 private:
  glm::ivec2 size_{1};
  uint32_t color_ = 0, depth_ = 0, framebuffer_ = 0;
};

}  // namespace qv
