#include "render/Environment.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <glm/common.hpp>

#include "render/ShadingMath.h"
#include "scene/WorldSettings.h"

namespace qv {

glm::vec3 Environment::ProceduralColor(const WorldSettings& world, glm::vec3 direction) {
  const float y = direction.y;
  if (y >= 0.0f) {
    const float t = std::pow(y, 0.6f);
    return t * world.skyZenith + (1.0f - t) * world.skyHorizon;
  }
  const float t = std::sqrt(std::min(1.0f, -4.0f * y));
  return t * world.ground + (1.0f - t) * world.skyHorizon;
}

void Environment::ProjectSH(const float* rgb, int width, int height, float out[27]) {
  constexpr float kPi = std::numbers::pi_v<float>;
  std::fill(out, out + 27, 0.0f);
  const int step = std::max(1, width / 256);
  double weightSum = 0.0;
  for (int r = 0; r < height; r += step) {
    const float latitude = (1.0f - (r + 0.5f) / height - 0.5f) * kPi;
    const float weight = std::cos(latitude);
    for (int c = 0; c < width; c += step) {
      const float phi = (0.5f - (c + 0.5f) / width) * 2.0f * kPi;
      const glm::vec3 d(std::cos(latitude) * std::cos(phi), std::sin(latitude), -std::cos(latitude) * std::sin(phi));
      const float* texel = rgb + (static_cast<size_t>(r) * width + c) * 3;
      const glm::vec3 radiance = glm::min(glm::vec3(texel[0], texel[1], texel[2]), glm::vec3(64.0f));
      float basis[9];
      ShBasis(d, basis);
      for (int i = 0; i < 9; ++i) {
        for (int ch = 0; ch < 3; ++ch) out[3 * i + ch] += radiance[ch] * basis[i] * weight;
      }
      weightSum += weight;
    }
  }
  if (weightSum <= 0.0) return;
  // Cosine-lobe convolution per band (pi, 2 pi / 3, pi / 4), divided by pi.
  const float k = static_cast<float>(4.0 * std::numbers::pi / weightSum);
  for (int i = 0; i < 9; ++i) {
    const float band = i == 0 ? 1.0f : i < 4 ? 2.0f / 3.0f : 0.25f;
    for (int ch = 0; ch < 3; ++ch) out[3 * i + ch] *= k * band;
  }
}

void Environment::ProceduralSH(const WorldSettings& world, float out[27]) {
  std::vector<float> image(static_cast<size_t>(kProceduralWidth) * kProceduralHeight * 3);
  for (int row = 0; row < kProceduralHeight; ++row) {
    const float y = std::sin((1.0f - (row + 0.5f) / kProceduralHeight - 0.5f) * std::numbers::pi_v<float>);
    const glm::vec3 color = ProceduralColor(world, {0.0f, y, 0.0f});
    for (int c = 0; c < kProceduralWidth; ++c) {
      float* texel = &image[(static_cast<size_t>(row) * kProceduralWidth + c) * 3];
      texel[0] = color.r;
      texel[1] = color.g;
      texel[2] = color.b;
    }
  }
  ProjectSH(image.data(), kProceduralWidth, kProceduralHeight, out);
}

}  // namespace qv
