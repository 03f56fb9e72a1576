/*
 * Builds the camera data of one frame. The internal resolution is needed before MakeFrameView,
 * because the jitter is measured in internal pixels. There a Halton offset shifts the projection,
 * and the frustum planes come from that shifted view-projection; their unit normals let
 * BoxIntersectsPlanes compare plain distances.
 */
#include "render/frame/FrameView.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "scene/Camera.h"

namespace qv {

// Takes digits from the lowest up, each place worth 1/base of the one before: index 6 in base 2
// has digits 0, 1, 1 and gives 0 + 0.25 + 0.125 = 0.375.
float Halton(unsigned index, unsigned base) {
  float f = 1.0f;
  float r = 0.0f;
  while (index > 0) {
    f /= static_cast<float>(base);
    r += f * static_cast<float>(index % base);
    index /= base;
  }
  return r;
}

InternalResolution ComputeInternalResolution(glm::ivec2 output, bool taa, float renderScale) {
  InternalResolution result;
  result.scale = taa ? std::clamp(renderScale, 0.5f, 1.0f) : 1.0f;
  // std::lround rounds halves away from zero: a 3-pixel side at 0.5 becomes 2.
  result.size = glm::max(glm::ivec2(1), glm::ivec2(static_cast<int>(std::lround(output.x * result.scale)),
                                                   static_cast<int>(std::lround(output.y * result.scale))));
  result.upscale = result.size != output;
  return result;
}

FrustumPlaneSet FrustumPlanes(const glm::mat4& m) {
  auto row = [&m](int i) { return glm::vec4(m[0][i], m[1][i], m[2][i], m[3][i]); };
  const glm::vec4 r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
  // In clip space a visible point has x, y and z within -w to w; x >= -w becomes dot(r3 + r0, p)
  // >= 0, and the others follow alike.
  FrustumPlaneSet planes = {r3 + r0, r3 - r0, r3 + r1, r3 - r1, r3 + r2, r3 - r2};
  for (glm::vec4& plane : planes) {
    const float length = glm::length(glm::vec3(plane));
    if (length > 0.0f) plane /= length;
  }
  return planes;
}

// A float is NaN or infinite exactly when its exponent bits are all set; testing the bits of all
// sixteen at once runs for every object each frame, without a branch per element.
bool FiniteMatrix(const glm::mat4& m) {
  uint32_t bits[16];
  static_assert(sizeof(bits) == sizeof(m));
  std::memcpy(bits, &m, sizeof(bits));
  uint32_t nonFinite = 0;
  for (uint32_t b : bits) nonFinite |= static_cast<uint32_t>((b & 0x7F800000u) == 0x7F800000u);
  return nonFinite == 0;
}

bool BoxIntersectsPlanes(const FrustumPlaneSet& planes, glm::vec3 c, glm::vec3 h) {
  for (const glm::vec4& p : planes) {
    // The box's half-size along the normal: with normal (1, 0, 0) and h.x 2, a centre 1.5 behind
    // the plane still passes.
    const float reach = std::abs(p.x) * h.x + std::abs(p.y) * h.y + std::abs(p.z) * h.z;
    if (p.x * c.x + p.y * c.y + p.z * c.z + p.w < -reach) return false;
  }
  return true;
}

FrameView MakeFrameView(const Camera& camera, const InternalResolution& resolution, glm::ivec2 output, FrameAa aa,
                        uint64_t frameCounter, const glm::mat4* previousViewProj) {
  FrameView f;
  f.output = output;
  f.internal = resolution.size;
  f.upscale = resolution.upscale;
  f.taa = aa.taa;
  f.msaa = aa.msaa;
  const float aspect = static_cast<float>(output.x) / static_cast<float>(output.y);
  f.projection = camera.Projection(aspect);
  f.view = camera.View();
  f.viewProj = f.projection * f.view;
  f.jitteredProjection = f.projection;
  if (f.taa) {
    // Uses i + 1 because index 0 gives 0 in both bases, which would put the offset at the pixel's
    // corner.
    const unsigned i = static_cast<unsigned>(frameCounter & 7u);
    f.jitter = {Halton(i + 1, 2) - 0.5f, Halton(i + 1, 3) - 0.5f};
    glm::mat4 shift(1.0f);
    const float sign = aa.shift == JitterShift::kAlong ? 2.0f : -2.0f;
    // Normalised x spans 2 over internal.x pixels, so one pixel is 2 / internal.x. Multiplied on
    // the left, the shift scales with w, and the perspective divide leaves the same offset at
    // every depth.
    shift[3][0] = sign * f.jitter.x / static_cast<float>(f.internal.x);
    shift[3][1] = sign * f.jitter.y / static_cast<float>(f.internal.y);
    f.jitteredProjection = shift * f.projection;
  }
  f.jitteredViewProj = f.jitteredProjection * f.view;
  f.previousViewProj = previousViewProj ? *previousViewProj : f.viewProj;
  f.planes = FrustumPlanes(f.jitteredViewProj);
  f.cameraPosition = camera.position;
  f.cameraForward = camera.Forward();
  f.orthographic = camera.orthographic;
  f.nearPlane = camera.nearPlane;
  f.farPlane = camera.farPlane;
  return f;
}

}  // namespace qv
