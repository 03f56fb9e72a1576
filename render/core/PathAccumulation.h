#pragma once
// When the path tracer's accumulated picture is thrown away (a resize, a camera move, a different
// number of instances) and when it is only capped so a small change fades in (lights, sun, sky,
// bounces, the scene's hash). CPU only: both renderers' path tracers keep one.
#include <cstdint>
#include <span>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "render/frame/GpuLight.h"

namespace qv {

class PathAccumulation {
 public:
  /// Samples kept when something small changed.
  static constexpr int kHistoryCap = 16;

  /// Decides this frame's reset and cap and counts the sample. `reset`: start from this sample
  /// alone; `capped`: keep at most kHistoryCap old samples.
  void Update(bool resized, bool sceneChanged, uint64_t instanceCount, const glm::mat4& viewProj,
              std::span<const GpuLight> lights, glm::vec3 toSun, glm::vec3 sunColor, float skyIntensity, float skyLight,
              int maxBounces, bool& reset, bool& capped);

  /// Samples accumulated, this frame's included.
  int Samples() const { return samples_; }
  /// Increases every update: the random seed's frame term.
  int Frame() const { return frame_; }
  void ResetSamples() { samples_ = 0; }

 private:
  int samples_ = 0;
  int frame_ = 0;
  uint64_t cameraHash_ = 0;
  uint64_t sceneHash_ = 0;
  uint64_t instanceCount_ = 0;
};

}  // namespace qv
