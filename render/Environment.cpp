#include "render/Environment.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <vector>

#include <stb_image.h>

#include <glm/common.hpp>
#include <glm/exponential.hpp>
#include <glm/geometric.hpp>

#include "app/core/Log.h"
#include "render/Gl.h"
#include "render/GlObjects.h"
#include "render/Shader.h"
#include "render/frame/ShadingMath.h"
#include "scene/WorldSettings.h"

namespace qv {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// The atmosphere, as atmosphere_body.glsl has it: planet and top radii (m), scattering and
// absorption per metre.
constexpr float kPlanetRadius = 6360e3f;
constexpr float kTopRadius = 6460e3f;
const glm::vec3 kAirScattering(5.802e-6f, 13.558e-6f, 33.1e-6f);
constexpr float kHazeExtinction = 4.40e-6f;
const glm::vec3 kOzoneAbsorption(0.650e-6f, 1.881e-6f, 0.085e-6f);

glm::vec3 Extinction(const WorldSettings& world, float height) {
  const float air = std::exp(-height / 8000.0f);
  const float haze = std::exp(-height / 1200.0f);
  const float ozone = std::max(0.0f, 1.0f - std::abs(height - 25000.0f) / 15000.0f);
  return kAirScattering * world.skyAir * air + glm::vec3(kHazeExtinction * world.skyDust * haze) +
         kOzoneAbsorption * world.skyOzone * ozone;
}

// The far root of a ray from inside a sphere around the planet's centre; (r - R)(r + R) keeps
// the precision that r^2 - R^2 loses at planet scale.
float FarRoot(glm::vec3 origin, glm::vec3 direction, float radius) {
  const float r = glm::length(origin);
  const float b = glm::dot(origin, direction);
  const float c = (r - radius) * (r + radius);
  return -b + std::sqrt(std::max(b * b - c, 0.0f));
}

std::vector<float> ProceduralImage(const WorldSettings& world) {
  const int w = Environment::kProceduralWidth;
  const int h = Environment::kProceduralHeight;
  std::vector<float> image(static_cast<size_t>(w) * h * 3);
  for (int row = 0; row < h; ++row) {
    const float y = std::sin((1.0f - (row + 0.5f) / h - 0.5f) * kPi);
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

void SetMapSampling() {
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

}  // namespace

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
  std::fill(out, out + 27, 0.0f);
  if (width < 1 || height < 1) return;
  const int step = std::max(1, width / 256);
  double weightSum = 0.0;
  for (int r = 0; r < height; r += step) {
    const float latitude = (1.0f - (r + 0.5f) / height - 0.5f) * kPi;
    const float weight = std::cos(latitude);
    for (int c = 0; c < width; c += step) {
      const float phi = (0.5f - (c + 0.5f) / width) * 2.0f * kPi;
      const glm::vec3 d(std::cos(latitude) * std::cos(phi), std::sin(latitude), -std::cos(latitude) * std::sin(phi));
      const float* texel = rgb + (static_cast<size_t>(r) * width + c) * 3;
      glm::vec3 radiance;
      for (int ch = 0; ch < 3; ++ch) radiance[ch] = std::isfinite(texel[ch]) ? std::min(texel[ch], 64.0f) : 0.0f;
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

glm::vec3 Environment::UVToDir(glm::vec2 uv) {
  const float phi = (0.5f - uv.x) * 2.0f * kPi;
  const float theta = ((1.0f - uv.y) - 0.5f) * kPi;
  // Blender's Z-up frame, turned into the engine's Y-up one.
  const glm::vec3 b(std::cos(theta) * std::cos(phi), std::cos(theta) * std::sin(phi), std::sin(theta));
  return {b.x, b.z, -b.y};
}

glm::vec2 Environment::DirToUV(glm::vec3 e) {
  const glm::vec3 b(e.x, -e.z, e.y);
  const float u = -std::atan2(b.y, b.x) / (2.0f * kPi) + 0.5f;
  const float v = std::atan2(b.z, std::sqrt(b.x * b.x + b.y * b.y)) / kPi + 0.5f;
  return {u, 1.0f - v};
}

glm::vec3 Environment::SunTransmittance(const WorldSettings& world, glm::vec3 toSun) {
  const float length = glm::length(toSun);
  if (!(length > 0.0f) || !std::isfinite(length)) return glm::vec3(0.0f);
  const glm::vec3 direction = toSun / length;
  const float altitude = std::isfinite(world.skyAltitude) ? std::max(world.skyAltitude, 1.0f) : 1.0f;
  const glm::vec3 origin(0.0f, kPlanetRadius + altitude, 0.0f);
  // The planet is in front when the ray meets its sphere at a positive distance.
  const float b = glm::dot(origin, direction);
  const float c = altitude * (2.0f * kPlanetRadius + altitude);
  if (b < 0.0f && b * b - c >= 0.0f) return glm::vec3(0.0f);
  const float far = FarRoot(origin, direction, kTopRadius);
  const float step = far / 32.0f;
  glm::vec3 depth(0.0f);
  for (int i = 0; i < 32; ++i) {
    const glm::vec3 p = origin + direction * ((i + 0.5f) * step);
    depth += Extinction(world, glm::length(p) - kPlanetRadius) * step;
  }
  return glm::exp(-depth);
}

std::string Environment::Key(const WorldSettings& world, glm::vec3 toSun, glm::vec3 sun, int64_t fileTime) {
  char text[512];
  if (!world.skyTexture.empty()) {
    return "file:" + world.skyTexture + ":" + std::to_string(fileTime);
  }
  if (world.physicalSky) {
    const float length = glm::length(toSun);
    const glm::vec3 d = length > 0.0f ? toSun / length : toSun;
    const glm::vec3 g = world.ground;
    std::snprintf(text, sizeof text, "phys:%.3f,%.3f,%.3f|%.3f,%.3f,%.3f|%.2f,%.2f,%.2f,%.0f|%.2f,%.2f,%.2f",
                  double(d.x), double(d.y), double(d.z), double(sun.x), double(sun.y), double(sun.z),
                  double(world.skyAir), double(world.skyDust), double(world.skyOzone), double(world.skyAltitude),
                  double(g.x), double(g.y), double(g.z));
    return text;
  }
  const glm::vec3 z = world.skyZenith, h = world.skyHorizon, g = world.ground;
  std::snprintf(text, sizeof text, "proc:%.3f,%.3f,%.3f|%.3f,%.3f,%.3f|%.3f,%.3f,%.3f", double(z.x), double(z.y),
                double(z.z), double(h.x), double(h.y), double(h.z), double(g.x), double(g.y), double(g.z));
  return text;
}

int64_t Environment::FileTime(const std::string& path) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(path, error);
  if (error) return 0;
  return static_cast<int64_t>(time.time_since_epoch().count());
}

Environment::Environment() : atmosphere_(std::make_unique<Shader>()) {}

Environment::~Environment() = default;

bool Environment::Compile() { return atmosphere_->Link("fullscreen.vert", "atmosphere.frag"); }

bool Environment::Update(const WorldSettings& world, glm::vec3 toSun, glm::vec3 sunIlluminance) {
  const int64_t fileTime = world.skyTexture.empty() ? 0 : FileTime(world.skyTexture);
  std::string key = Key(world, toSun, sunIlluminance, fileTime);
  const bool haveMap = GlObjectsEnabled() ? texture_ != 0 : built_;
  if (haveMap && key == key_) return false;
  key_ = std::move(key);
  built_ = true;
  if (world.skyTexture.empty() && world.physicalSky) {
    if (GlObjectsEnabled()) {
      RenderAtmosphere(world, toSun, sunIlluminance);
    } else {
      sh_.fill(0.0f);
    }
    fromFile_ = false;
    physical_ = true;
    return true;
  }
  physical_ = false;
  if (!world.skyTexture.empty()) {
    if (LoadFile(world.skyTexture)) return true;
    Log(kLogWarn, "Could not load sky texture %s - using procedural sky", world.skyTexture.c_str());
  }
  BuildProcedural(world);
  return true;
}

bool Environment::LoadFile(const std::string& path) {
  int width = 0, height = 0, channels = 0;
  float* pixels = stbi_loadf(path.c_str(), &width, &height, &channels, 3);
  if (!pixels) return false;
  if (width > maxTextureSize_ || height > maxTextureSize_) {
    // The driver would refuse it and leave an empty map.
    stbi_image_free(pixels);
    return false;
  }
  // The harmonics count broken texels as black; the map gets them black too, or the sky pass would
  // draw NaN that blur and bloom spread.
  const size_t count = static_cast<size_t>(width) * height * 3;
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(pixels[i])) pixels[i] = 0.0f;
  }
  if (GlObjectsEnabled()) UploadHdri(pixels, width, height);
  ProjectSH(pixels, width, height, sh_.data());
  stbi_image_free(pixels);
  fromFile_ = true;
  Log(kLogInfo, "Sky HDRI %s (%dx%d)", path.c_str(), width, height);
  return true;
}

void Environment::BuildProcedural(const WorldSettings& world) {
  const std::vector<float> image = ProceduralImage(world);
  if (GlObjectsEnabled()) UploadHdri(image.data(), kProceduralWidth, kProceduralHeight);
  ProjectSH(image.data(), kProceduralWidth, kProceduralHeight, sh_.data());
  fromFile_ = false;
}

void Environment::UploadHdri(const float* rgb, int width, int height) {
  if (texture_ == 0) gl::glGenTextures(1, &texture_);
  gl::glBindTexture(GL_TEXTURE_2D, texture_);
  gl::glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB16F, width, height, 0, GL_RGB, GL_FLOAT, rgb);
  gl::glGenerateMipmap(GL_TEXTURE_2D);
  SetMapSampling();
  gl::glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  maxLod_ = std::floor(std::log2(static_cast<float>(std::max(width, height))));
}

void Environment::RenderAtmosphere(const WorldSettings& world, glm::vec3 toSun, glm::vec3 sunIlluminance) {
  if (texture_ == 0 || fromFile_ || !physical_) {
    if (texture_ == 0) gl::glGenTextures(1, &texture_);
    gl::glBindTexture(GL_TEXTURE_2D, texture_);
    gl::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, kAtmosphereWidth, kAtmosphereHeight, 0, GL_RGBA, GL_FLOAT, nullptr);
    SetMapSampling();
    if (framebuffer_ == 0) gl::glGenFramebuffers(1, &framebuffer_);
    gl::glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    gl::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    if (emptyVao_ == 0) gl::glGenVertexArrays(1, &emptyVao_);
  }
  gl::glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  gl::glViewport(0, 0, kAtmosphereWidth, kAtmosphereHeight);
  gl::glDisable(GL_DEPTH_TEST);
  gl::glDisable(GL_CULL_FACE);
  gl::glDisable(GL_BLEND);
  Shader& program = *atmosphere_;
  program.Use();
  const float length = glm::length(toSun);
  program.Set("uSunDir", length > 0.0f ? toSun / length : glm::vec3(0.0f, 1.0f, 0.0f));
  program.Set("uSunIllum", sunIlluminance);
  program.Set("uGround", world.ground);
  program.Set("uAir", world.skyAir);
  program.Set("uDust", world.skyDust);
  program.Set("uOzone", world.skyOzone);
  program.Set("uAltitude", world.skyAltitude);
  gl::glBindVertexArray(emptyVao_);
  gl::glDrawArrays(GL_TRIANGLES, 0, 3);
  gl::glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl::glBindTexture(GL_TEXTURE_2D, texture_);
  gl::glGenerateMipmap(GL_TEXTURE_2D);
  maxLod_ = 9.0f;
  constexpr int w = kAtmosphereWidth >> kAtmosphereShLevel, h = kAtmosphereHeight >> kAtmosphereShLevel;
  std::vector<float> level(static_cast<size_t>(w) * h * 3);
  gl::glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl::glGetTexImage(GL_TEXTURE_2D, kAtmosphereShLevel, GL_RGB, GL_FLOAT, level.data());
  gl::glPixelStorei(GL_PACK_ALIGNMENT, 4);
  ProjectSH(level.data(), w, h, sh_.data());
}

void Environment::Release() {
  if (texture_ != 0) gl::glDeleteTextures(1, &texture_);
  if (framebuffer_ != 0) gl::glDeleteFramebuffers(1, &framebuffer_);
  if (emptyVao_ != 0) gl::glDeleteVertexArrays(1, &emptyVao_);
  texture_ = framebuffer_ = emptyVao_ = 0;
  built_ = false;
  fromFile_ = physical_ = false;
  key_.clear();
}

}  // namespace qv
