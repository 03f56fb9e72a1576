#pragma once
// White balance of the tone-mapping pass, shared by both renderers (the OpenGL tonemap pass and
// the Vulkan post pass pass the gains as a uniform). GPU-free; any thread.
#include <glm/vec3.hpp>

namespace qv {

/// Linear RGB of a black body at `kelvin` (clamped to 1000..40000), from a curve fit; each
/// channel in 0.001..1.
glm::vec3 ColorTemperature(float kelvin);

/// Per-channel gains that turn light of `temperature` kelvin into white, with a green-magenta
/// `tint` (-100..100; beyond counts as the limit), divided by their Rec. 709 luma so the balance
/// keeps brightness. 6500 K and tint 0 give (1, 1, 1).
glm::vec3 WhiteBalance(float temperature, float tint);

}  // namespace qv
