#pragma once
// Volumetric height fog: a half-size march (volumetric.frag) lit by the sky, the sun through its
// cascades and the clustered lamps, then composited onto the frame's colour with blending (one,
// source alpha): scene x transmittance + in-scattered light (volumetric_apply.frag).
//
// Reads: the scene depth (the depth pre-pass under MSAA), the sun cascades, the light clusters,
// the sky's harmonics. Writes and owns: the half-size fog target. Main thread, GL context current.
#include <cstdint>
#include <memory>

#include "render/PassTargets.h"

namespace qv {

class Environment;
class LightClusters;
class Shader;
class ShadowPass;
struct CascadeSet;
struct FrameLights;
struct FrameView;
struct WorldSettings;

struct FogPassInputs {
  const FrameView& view;
  const FrameLights& lights;
  const CascadeSet& cascades;
  const ShadowPass& shadows;
  int shadowResolution = 2048;
  const LightClusters& clusters;
  const Environment& environment;
  const WorldSettings& world;
  uint32_t depth = 0;
  uint64_t frameCounter = 0;
};

class FogPass {
 public:
  FogPass();
  ~FogPass();
  FogPass(const FogPass&) = delete;
  FogPass& operator=(const FogPass&) = delete;

  /// The fog of a frame: the volumetrics setting, the level's volumetric fog, and a density above 0.
  static bool Active(bool setting, const WorldSettings& world);

  bool Init();
  void Resize(glm::ivec2 output, glm::ivec2 internal);
  void DestroyTargets();
  void Shutdown();
  /// Composites into `framebuffer` (internal size); leaves blending off.
  void Execute(const FogPassInputs& in, uint32_t framebuffer);

 private:
  std::unique_ptr<Shader> march_, apply_;
  FullscreenTriangle triangle_;
  glm::ivec2 internal_{1};
  ColorTarget fog_;
};

}  // namespace qv
