#pragma once
// Real-time indirect light for the rasterised picture: a regular grid of probes fitted around the
// level, each keeping an octahedral map of the light arriving from every direction (8 x 8 texels)
// and of the distance to the nearest surface (16 x 16). Every frame a slice of the probes traces
// 128 rays each through the ray scene, lights what they hit (sun, one lamp, emission, and last
// frame's probes for further bounces) and blends the result into the maps with hysteresis; probes
// inside walls move out or are switched off. The lit passes sample the eight probes around each
// pixel ("ddgi.glsl").
//
// The probes' layout and ray rotation are CPU maths both renderers use (render/core/GiProbeLayout.h);
// everything here makes GL calls: main thread, context current. The destructor makes none:
// `Release` must run while the context exists.
#include <array>
#include <cstdint>

#include <glm/mat3x3.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "render/core/GiProbeLayout.h"

namespace qv {

class GlRayScene;
class Shader;
struct GpuReadback;

/// Sky and light inputs of one probe update.
struct GiLightInputs {
  glm::vec3 toSun{0.0f, 1.0f, 0.0f};
  glm::vec3 sunColor{0.0f};  // zero without a sun
  float sunAngle = 0.0f;     // angular diameter, radians
  uint32_t environment = 0;  // the sky's map
  float iblIntensity = 1.0f;
  uint32_t lightBuffer = 0;  // the ray scene's lights (UploadRayLights)
  int lightCount = 0;
};

class GiProbes {
 public:
  static constexpr int kRaysPerProbe = GiProbeLayout::kRaysPerProbe;
  static constexpr int kIrradianceRes = GiProbeLayout::kIrradianceRes;
  static constexpr int kDistanceRes = GiProbeLayout::kDistanceRes;

  GiProbes();
  ~GiProbes();
  GiProbes(const GiProbes&) = delete;
  GiProbes& operator=(const GiProbes&) = delete;

  /// One frame of probe work; the ray scene must be uploaded this frame. Nothing when a program
  /// failed, or the scene has no instances.
  void Update(GlRayScene& rays, const GiLightInputs& in);
  /// The sampling uniforms of a pass that reads the probes: "uDdgi" 1 and the grid with the three
  /// textures on units 9, 15 and 16 when on and laid out, else "uDdgi" 0.
  void SetSamplingUniforms(Shader& program, bool on) const;
  /// Fits the grid to a box and (re)creates the GPU objects; the probes start over.
  void Allocate(glm::vec3 min, glm::vec3 max);
  /// Deletes every GPU object and forgets the layout.
  void Release();

  /// Copied from the gi_relocation setting every frame.
  void SetRelocation(bool on) { relocation_ = on; }
  /// Metres between probes; 0 chooses from the budget.
  void SetSpacing(float metres) { spacingSetting_ = metres; }
  void SetProbeBudget(int probes) { probeBudget_ = probes; }

  bool Failed() const { return failed_; }
  /// Test seam: links the embedded source `with` where `name` (one of the four compute shaders)
  /// would be, so a test can make one fail to compile. Before the first update only.
  void ReplaceSourceForTests(std::string_view name, std::string with);
  int TotalProbes() const { return layout_.total; }
  int ProbesMoved() const { return moved_; }
  int ProbesOff() const { return off_; }
  int ProbesPerFrame() const { return probesPerFrame_; }
  int CompletedSweeps() const { return sweeps_; }
  const GiProbeLayout& Layout() const { return layout_; }
  uint32_t IrradianceAtlas() const { return irradiance_; }
  uint32_t DistanceAtlas() const { return distance_; }
  uint32_t OffsetsTexture() const { return offsets_; }

 private:
  void Dispatch(Shader& program, uint32_t atlas, uint32_t format, const glm::mat3& rotation, float hysteresis);

  float spacingSetting_ = 0.0f;
  int probeBudget_ = 8192;
  int rayBudget_ = 196608;
  bool relocation_ = true;
  std::unique_ptr<Shader> trace_, irradianceBlend_, distanceBlend_, relocate_;
  // The sources of the four programs above, in that order.
  std::array<std::string, 4> sources_{"ddgi_trace.comp", "ddgi_irradiance.comp", "ddgi_distance.comp",
                                      "ddgi_relocate.comp"};
  bool linked_ = false;
  bool failed_ = false;
  uint32_t irradiance_ = 0, distance_ = 0, rayBuffer_ = 0, offsets_ = 0;
  std::unique_ptr<GpuReadback> counts_;
  uint32_t dummyCounts_ = 0;
  int moved_ = 0, off_ = 0;
  GiProbeLayout layout_;
  glm::vec3 fittedMin_{0.0f}, fittedMax_{0.0f};
  int probesPerFrame_ = 0;
  int firstProbe_ = 0;
  unsigned frame_ = 0;
  int sweeps_ = 0;
};

}  // namespace qv
