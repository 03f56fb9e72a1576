/*
 * Evaluates a piecewise temperature curve in display-like values, raises it to linear, and forms
 * gains as the ratio of the 6500 K colour to the requested one.
 */
#include "render/frame/ColorBalance.h"

#include <algorithm>
#include <cmath>

namespace qv {

glm::vec3 ColorTemperature(float kelvin) {
  // NaN would slip through clamp: treat it as daylight.
  const float t = (std::isnan(kelvin) ? 6500.0f : std::clamp(kelvin, 1000.0f, 40000.0f)) / 100.0f;
  const float red = t <= 66.0f ? 255.0f : 329.69873f * std::pow(t - 60.0f, -0.13320476f);
  const float green =
      t <= 66.0f ? 99.4708f * std::log(t) - 161.11957f : 288.12216f * std::pow(t - 60.0f, -0.075514846f);
  // The zero branch also keeps the logarithm away from t = 10, where its argument would be 0.
  const float blue = t >= 66.0f ? 255.0f : t <= 19.0f ? 0.0f : 138.51773f * std::log(t - 10.0f) - 305.0448f;
  // The floor keeps every channel above zero, since WhiteBalance divides by them.
  auto channel = [](float value) { return std::pow(std::clamp(value / 255.0f, 0.001f, 1.0f), 2.2f); };
  return {channel(red), channel(green), channel(blue)};
}

glm::vec3 WhiteBalance(float temperature, float tint) {
  const glm::vec3 t = ColorTemperature(temperature);
  const glm::vec3 w = ColorTemperature(6500.0f);
  const float clampedTint = std::isnan(tint) ? 0.0f : std::clamp(tint, -100.0f, 100.0f);
  // A tint of 100 scales green by 0.8, one of -100 by 1.2.
  const glm::vec3 gains(w.r / t.r, (1.0f - clampedTint * 0.002f) * w.g / t.g, w.b / t.b);
  const float luma = 0.2126f * gains.r + 0.7152f * gains.g + 0.0722f * gains.b;
  return gains / luma;
}

}  // namespace qv
