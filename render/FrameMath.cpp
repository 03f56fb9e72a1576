/*
 * Turns plain numbers into frame set-up values: mirrored-digit fractions, a render size, and six
 * view planes that the box test then checks one by one, stopping at the first that excludes the
 * box.
 */
#include "render/FrameMath.h"

#include <algorithm>
#include <cmath>

#include "render/RenderSettings.h"

namespace qv {

float Halton(unsigned index, unsigned base) {
  float f = 1.0f;
  float r = 0.0f;
  while (index > 0) {
    // Index 6 in base 2 has digits 0, 1, 1 from the lowest: 0 + 0.25 + 0.125 = 0.375.
    f /= static_cast<float>(base);
    r += f * static_cast<float>(index % base);
    index /= base;
  }
  return r;
}

InternalResolution ComputeInternalResolution(glm::ivec2 output, const RenderSettings& settings) {
  InternalResolution result;
  const bool taa = settings.aa == 2;
  result.scale = taa ? std::clamp(settings.render_scale, 0.5f, 1.0f) : 1.0f;
  // std::lround rounds halves away from zero: a 3-pixel side at 0.5 becomes 2.
  result.size = glm::max(glm::ivec2(1), glm::ivec2(static_cast<int>(std::lround(output.x * result.scale)),
                                                   static_cast<int>(std::lround(output.y * result.scale))));
  result.upscale = result.size != output;
  return result;
}

FrustumPlaneSet FrustumPlanes(const glm::mat4& m) {
  auto row = [&m](int i) { return glm::vec4(m[0][i], m[1][i], m[2][i], m[3][i]); };
  const glm::vec4 r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
  // Clip space keeps -w <= x <= w, so r3 + r0 and r3 - r0 are its two x bounds.
  FrustumPlaneSet planes = {r3 + r0, r3 - r0, r3 + r1, r3 - r1, r3 + r2, r3 - r2};
  for (glm::vec4& plane : planes) {
    const float length = glm::length(glm::vec3(plane));
    if (length > 0.0f) plane /= length;
  }
  return planes;
}

bool BoxIntersectsPlanes(const FrustumPlaneSet& planes, glm::vec3 c, glm::vec3 h) {
  for (const glm::vec4& p : planes) {
    // The box's half-width along the normal; a box merely touching the plane still passes.
    const float reach = std::abs(p.x) * h.x + std::abs(p.y) * h.y + std::abs(p.z) * h.z;
    if (p.x * c.x + p.y * c.y + p.z * c.z + p.w < -reach) return false;
  }
  return true;
}

}  // namespace qv
