#pragma once
// The reference path tracer: one path per pixel per frame through the ray scene
// ("pathtrace.comp"), added into a float accumulation image while nothing changes, so the picture
// converges over frames. `PathAccumulation` decides when the history is thrown away (a resize, a
// camera move, a different number of instances) and when it is only capped to 16 samples so a
// small change fades in (lights, sun, sky, bounces, the scene's hash).
//
// `PathAccumulation` is CPU only (render/core/PathAccumulation.h); `PathTracer` makes GL calls:
// main thread, context current. Its destructor makes none: `Release` must run while the context
// exists.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <memory>
#include "render/frame/GpuLight.h"

#include "render/core/PathAccumulation.h"

namespace qv {

class Scene;
class GlRayScene;
struct Camera;
class Shader;

/// Sky and sun inputs of one path-traced frame.
struct PathTraceInputs {
  glm::vec3 toSun{0.0f, 1.0f, 0.0f};
  glm::vec3 sunColor{0.0f};  // zero without a sun
  float sunAngle = 0.0f;     // angular diameter, radians
  uint32_t environment = 0;
  float skyIntensity = 1.0f;  // the sky seen directly
  float iblIntensity = 1.0f;  // the sky as light
};

class PathTracer {
 public:
  PathTracer();
  ~PathTracer();
  PathTracer(const PathTracer&) = delete;
  PathTracer& operator=(const PathTracer&) = delete;

  /// Adds one sample per pixel and writes the average into the output texture. Nothing when the
  /// program failed to link (logged once).
  void Trace(const Scene& scene, GlRayScene& rays, const Camera& camera, glm::ivec2 size, const PathTraceInputs& in);
  /// Deletes the textures and the light buffer; the next trace starts over.
  void Release();

  /// Set by the frame before every trace: used clamped to 1..16.
  void SetMaxBounces(int bounces);
  int MaxBounces() const { return maxBounces_; }
  /// RGBA16F, the averaged picture; 0 until a trace succeeded.
  uint32_t Output() const { return output_; }
  uint32_t Accumulation() const { return accumulation_; }
  int Samples() const { return accumulation.Samples(); }
  bool Failed() const { return failed_; }
  /// Test seam: links another embedded source instead of "pathtrace.comp" (one that does not
  /// compile as a compute shader shows what a broken driver does). Before the first trace only.
  void UseSourceForTests(std::string name) { source_ = std::move(name); }

  PathAccumulation accumulation;

 private:
  int maxBounces_ = 4;
  std::unique_ptr<Shader> program_;
  std::string source_ = "pathtrace.comp";
  bool linked_ = false;
  bool failed_ = false;
  uint32_t accumulation_ = 0, output_ = 0, lightBuffer_ = 0;
  glm::ivec2 size_{0};
  std::vector<GpuLight> lights_;
};

}  // namespace qv
