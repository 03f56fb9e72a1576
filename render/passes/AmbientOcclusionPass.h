#pragma once
// Ambient occlusion at half the internal size (ssao.frag), then a depth-aware blur (blur.frag);
// the lit pass reads the blurred result on unit 7.
//
// Reads: the depth pre-pass depth and its (jittered) projection; the ssao radius and intensity.
// Writes and owns: the AO and AO blur targets (R8, half internal size). Main thread, GL context
// current.
#include <cstdint>
#include <memory>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "render/PassTargets.h"

namespace qv {

class Shader;

struct AmbientOcclusionInputs {
  glm::mat4 projection{1.0f};
  uint32_t depth = 0;
  float radius = 0.6f;
  float intensity = 1.4f;
};

class AmbientOcclusionPass {
 public:
  AmbientOcclusionPass();
  ~AmbientOcclusionPass();
  AmbientOcclusionPass(const AmbientOcclusionPass&) = delete;
  AmbientOcclusionPass& operator=(const AmbientOcclusionPass&) = delete;

  bool Init();
  void Resize(glm::ivec2 output, glm::ivec2 internal);
  void DestroyTargets();
  void Shutdown();
  /// Leaves depth test and culling off and unit 0 active.
  void Execute(const AmbientOcclusionInputs& in);
  /// The blurred occlusion (1 open, 0 occluded).
  uint32_t Result() const { return blurred_.texture; }

 private:
  std::unique_ptr<Shader> ssao_, blur_;
  FullscreenTriangle triangle_;
  glm::ivec2 internal_{1};
  ColorTarget raw_, blurred_;
};

}  // namespace qv
