#include "render/Environment.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <glm/common.hpp>

#include "render/Gl.h"
#include "render/GlObjects.h"
#include "render/frame/ShadingMath.h"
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

namespace {

std::vector<float> ProceduralImage(const WorldSettings& world) {
  const int w = Environment::kProceduralWidth;
  const int h = Environment::kProceduralHeight;
  std::vector<float> image(static_cast<size_t>(w) * h * 3);
  for (int row = 0; row < h; ++row) {
    const float y = std::sin((1.0f - (row + 0.5f) / h - 0.5f) * std::numbers::pi_v<float>);
    const glm::vec3 color = Environment::ProceduralColor(world, {0.0f, y, 0.0f});
    for (int c = 0; c < w; ++c) {
      float* texel = &image[(static_cast<size_t>(row) * w + c) * 3];
      texel[0] = color.r;
      texel[1] = color.g;
      texel[2] = color.b;
    }
  }
  return image;
}

}  // namespace

void Environment::ProceduralSH(const WorldSettings& world, float out[27]) {
  const std::vector<float> image = ProceduralImage(world);
  ProjectSH(image.data(), kProceduralWidth, kProceduralHeight, out);
}

bool Environment::Update(const WorldSettings& world) {
  const std::array<glm::vec3, 3> key = {world.skyZenith, world.skyHorizon, world.ground};
  if (built_ && key == key_ && (texture_ != 0 || !GlObjectsEnabled())) return false;
  const std::vector<float> image = ProceduralImage(world);
  ProjectSH(image.data(), kProceduralWidth, kProceduralHeight, sh_.data());
  if (GlObjectsEnabled()) UploadHdri(image.data(), kProceduralWidth, kProceduralHeight);
  key_ = key;
  built_ = true;
  return true;
}

void Environment::UploadHdri(const float* rgb, int width, int height) {
  if (texture_ == 0) gl::glGenTextures(1, &texture_);
  gl::glBindTexture(GL_TEXTURE_2D, texture_);
  gl::glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB16F, width, height, 0, GL_RGB, GL_FLOAT, rgb);
  gl::glGenerateMipmap(GL_TEXTURE_2D);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  maxLod_ = std::floor(std::log2(static_cast<float>(std::max(width, height))));
}

void Environment::Release() {
  if (texture_ != 0) gl::glDeleteTextures(1, &texture_);
  texture_ = 0;
  built_ = false;
}

}  // namespace qv
