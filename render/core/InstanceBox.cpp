/*
 * Finds the axis-aligned world bounds of a transformed box by brute force over its corners.
 */
#include "render/core/InstanceBox.h"

#include <limits>

#include <glm/common.hpp>
#include <glm/vec4.hpp>

namespace qv {

void TransformedCornerBox(const glm::mat4& world, glm::vec3 lo, glm::vec3 hi, glm::vec3& outLo, glm::vec3& outHi) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  outLo = glm::vec3(kInf);
  outHi = glm::vec3(-kInf);
  for (int c = 0; c < 8; ++c) {
    // Bits 0, 1 and 2 of c select hi on x, y and z: c = 5 gives (hi.x, lo.y, hi.z).
    const glm::vec3 corner((c & 1) ? hi.x : lo.x, (c & 2) ? hi.y : lo.y, (c & 4) ? hi.z : lo.z);
    const glm::vec3 p(world * glm::vec4(corner, 1.0f));
    outLo = glm::min(outLo, p);
    outHi = glm::max(outHi, p);
  }
}

}  // namespace qv
