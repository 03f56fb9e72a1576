#pragma once
// Sky background and lit opaque surfaces.
//
// Reads: the opaque draw list (through SceneDraw), the frame view, the frame's sun and sky
// intensities, the light clusters, the shadow maps with their uniforms (ShadowPass), the sky's
// map and harmonics (Environment), the level's fog, and the screen depth texture that contact
// shadows sample.
// Writes: the scene target (the MSAA target with MSAA): lit colour in attachment 0, the three
// other surface outputs in attachments 1-3, depth. The sky is the horizon colour at the sky
// intensity until the sky pass draws the environment map.
//
// Owns the lit program (pbr.vert / pbr.frag) and its variant with area lights, which takes the
// lit program's place for the frames whose light list has an area light. Main thread, GL context
// current.
#include <cstdint>
#include <memory>

#include <glm/vec2.hpp>

#include "render/frame/DrawLists.h"
#include "render/frame/RenderStats.h"

namespace qv {

class Environment;
class LightClusters;
class Scene;
class SceneDraw;
class Shader;
class ShadowPass;
struct CascadeSet;
struct FrameLights;
struct FrameView;
struct RenderSettings;

struct OpaquePassInputs {
  const Scene& scene;
  const FrameView& view;
  const FrameLights& lights;
  const Environment& environment;
  const LightClusters& clusters;
  const ShadowPass& shadows;
  const CascadeSet& cascades;
  /// The cascade resolution the sun map was drawn at.
  int shadowResolution = 2048;
  const RenderSettings& settings;
  DrawList list;
  SceneDraw& draw;
  RenderStats& stats;
};

struct OpaquePassTargets {
  uint32_t framebuffer = 0;
  /// The MSAA target has its colour attachment 0 only.
  bool multisampled = false;
  /// Sampled on unit 14 by contact shadows.
  uint32_t screenDepth = 0;
};

class OpaquePass {
 public:
  OpaquePass();
  ~OpaquePass();
  OpaquePass(const OpaquePass&) = delete;
  OpaquePass& operator=(const OpaquePass&) = delete;

  /// Links the lit programs; false when one fails (logged by the shader library).
  bool Init();
  /// No target of its own.
  void Resize(glm::ivec2 /*output*/, glm::ivec2 /*internal*/) {}
  void Execute(const OpaquePassInputs& in, const OpaquePassTargets& out);
  void Shutdown();

 private:
  void SetFrameUniforms(const OpaquePassInputs& in);

  std::unique_ptr<Shader> lit_;
  std::unique_ptr<Shader> litArea_;
};

}  // namespace qv
