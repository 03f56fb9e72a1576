/*
 * Evaluates the sky's harmonics along a normalised copy of the direction; the length test keeps a
 * zero vector from dividing into NaN.
 */
#include "render/frame/FrameReport.h"

#include <glm/geometric.hpp>

#include "render/frame/ShadingMath.h"

namespace qv {

glm::vec3 AmbientAt(const SkyHarmonics& sky, glm::vec3 direction) {
  const float length = glm::length(direction);
  const glm::vec3 n = length > 0.0f ? direction / length : glm::vec3(0.0f, 1.0f, 0.0f);
  return EvaluateSh(sky.coefficients.data(), n) * sky.intensity;
}

}  // namespace qv
