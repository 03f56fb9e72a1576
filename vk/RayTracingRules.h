#pragma once
// The parameter block and the bookkeeping rules of the Vulkan ray tracing (the path tracer and the
// GI probes) that need no device: the RtParams record shared with vk_rt_params.glsl, the bottom
// level's buffer capacities, the probe cursor and hysteresis, the grid's refit test and the sun
// disc. Pure functions, any thread; the renderer and its tests share them.
#include <cstddef>
#include <cstdint>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace qv::vk {

/// Uniform block `RtParams` (std140), binding 12 of the ray-tracing set. Every block starts from
/// these defaults; the path tracer and the GI probes set their own fields.
struct RtParams {
  glm::mat4 uInvViewProj{1.0f};
  glm::mat4 uRayRotation{1.0f};
  glm::vec3 uCamPos{0.0f};
  uint32_t uFrame = 0;
  glm::vec3 uToSun{0.0f, 1.0f, 0.0f};
  float uSunCosAngle = 1.0f;
  glm::vec3 uSunColor{0.0f};
  float uIBL = 1.0f;
  glm::vec3 uDdgiOrigin{0.0f};
  float uSkyIntensity = 1.0f;
  glm::vec3 uDdgiSpacing{1.0f};
  float uHistoryCap = 1e9f;
  glm::ivec3 uDdgiCounts{0};
  int32_t uDdgiColumns = 1;
  glm::vec2 uDdgiIrrSize{1.0f};
  glm::vec2 uDdgiDistSize{1.0f};
  glm::vec2 uSize{1.0f};
  int32_t uRtInstanceCount = 0;
  int32_t uLightCount = 0;
  int32_t uReset = 0;
  int32_t uMaxBounces = 4;
  int32_t uRaysPerProbe = 128;
  int32_t uFirstProbe = 0;
  int32_t uProbeCount = 0;
  float uHysteresis = 0.0f;
  float uMaxDistance = 1.0f;
  int32_t uDdgi = 0;
  int32_t uProbesPerFrame = 0;
  int32_t uRelocate = 0;
};
static_assert(sizeof(RtParams) == 296);
static_assert(offsetof(RtParams, uCamPos) == 128 && offsetof(RtParams, uDdgiCounts) == 208);
static_assert(offsetof(RtParams, uSize) == 240 && offsetof(RtParams, uRelocate) == 292);

/// Bytes of each frame slot's parameter buffer and the offset of slot n's block (n x 512).
inline constexpr size_t kRtParamsBufferBytes = 1024;
inline constexpr size_t kRtParamsSlotBytes = 512;

/// The sun disc the rays see: cos(max(0.0047, angular diameter / 2)), so a sun of angle 0 (or no
/// number) still has a disc the size of the real one.
float SunCosAngle(float angularDiameter);

/// Fills the sun fields of `p`: the direction to the sun normalised (straight up when it has no
/// length or no number), the disc from the angular diameter, the colour and the sky light's
/// strength. The path tracer and the GI probes see the same sun.
void SetSun(RtParams& p, glm::vec3 toSun, float angularDiameter, glm::vec3 color, float iblStrength);

/// The bounce setting as the path tracer uses it: 1..16.
int PathBounces(int setting);

/// Elements a device-local bottom-level buffer holds: the static part plus twice the dynamic
/// tail, at least 1 (`total` elements, the tail starting at `firstDynamic`).
size_t RtCapacity(size_t total, size_t firstDynamic);

/// The scene's box grown by 0.5 m on every side (-0.5..0.5 without a top level); false when a
/// corner is not a finite number.
bool GiBounds(bool haveRoot, glm::vec3 rootMin, glm::vec3 rootMax, glm::vec3& min, glm::vec3& max);

/// True when a grid fitted to (oldMin, oldMax) no longer does for (min, max): a corner moved by
/// more than 2 m on some axis.
bool GiNeedsRefit(glm::vec3 oldMin, glm::vec3 oldMax, glm::vec3 min, glm::vec3 max);

/// Where the GI probes' round-robin stands: the first probe traced next frame and the full
/// cycles over all probes so far.
struct GiCycle {
  int cursor = 0;
  int cycles = 0;
};

/// One frame later: the cursor moves by the probes traced this frame (mod total); a wrap, or
/// every probe traced each frame, completes a cycle.
GiCycle AdvanceGi(GiCycle cycle, int total, int perFrame);

/// History weight of the probe atlases: none for the first 8 full cycles (the probes start
/// dark), then 0.97.
float GiHysteresis(int cycles);

}  // namespace qv::vk
