#pragma once
// The colour of a black body and the white-balance gains the tone mapping of both renderers
// applies. Pure functions, any thread.
#include <glm/vec3.hpp>

namespace qv {

/// Linear RGB of a black body at `kelvin` (clamped to 1000..40000), each channel in 0.001..1.
glm::vec3 ColorTemperature(float kelvin);
/// Gains that make light of `temperature` look white, with a green-magenta `tint` (-100..100,
/// beyond counts as the limit); divided by their luma so brightness stays. 6500 K, tint 0:
/// (1, 1, 1).
glm::vec3 WhiteBalance(float temperature, float tint);

}  // namespace qv
