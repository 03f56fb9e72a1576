#pragma once
// The world box of an instance: the eight corners of its mesh-space box through its world matrix.
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace qv {

/// Min and max of the eight corners of [lo, hi] (x varying fastest) through world with w 1. The
/// same bits as transforming each corner with glm's mat4 x vec4 and growing a box from
/// (+inf, -inf) with glm::min and glm::max in that order, -0 and NaN corners included: cached
/// trees and hashes downstream compare boxes by their bits.
void TransformedCornerBox(const glm::mat4& world, glm::vec3 lo, glm::vec3 hi, glm::vec3& outLo, glm::vec3& outHi);

}  // namespace qv
