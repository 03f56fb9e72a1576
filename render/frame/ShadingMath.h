#pragma once
// Lighting maths the CPU shares with the shaders of both renderers: the L2 spherical-harmonics
// basis in the engine's coefficient order (1, y, z, x, xy, yz, 3z^2 - 1, xz, x^2 - y^2).
// Coefficients are stored as irradiance / pi, nine RGB triples, so evaluating them for a normal
// gives irradiance / pi, exactly as pbr.frag does.
#include <glm/common.hpp>
#include <glm/vec3.hpp>

namespace qv {

/// The nine basis values of a unit direction.
inline void ShBasis(glm::vec3 n, float out[9]) {
  out[0] = 0.282095f;
  out[1] = 0.488603f * n.y;
  out[2] = 0.488603f * n.z;
  out[3] = 0.488603f * n.x;
  out[4] = 1.092548f * n.x * n.y;
  out[5] = 1.092548f * n.y * n.z;
  out[6] = 0.315392f * (3.0f * n.z * n.z - 1.0f);
  out[7] = 1.092548f * n.x * n.z;
  out[8] = 0.546274f * (n.x * n.x - n.y * n.y);
}

/// 27 floats (nine RGB coefficients) at a unit direction, clamped at 0.
inline glm::vec3 EvaluateSh(const float* sh, glm::vec3 n) {
  float basis[9];
  ShBasis(n, basis);
  glm::vec3 sum(0.0f);
  for (int i = 0; i < 9; ++i) sum += glm::vec3(sh[3 * i], sh[3 * i + 1], sh[3 * i + 2]) * basis[i];
  return glm::max(sum, glm::vec3(0.0f));
}

}  // namespace qv
