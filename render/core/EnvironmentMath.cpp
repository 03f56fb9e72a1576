/*
 * Turns world settings and radiance images into sky colours, harmonic coefficients, sun
 * transmittance and a rebuild key. Nothing is kept between calls; only FileTime looks beyond its
 * arguments, and its result is what Key takes as `fileTime`. ProjectSH, UVToDir and DirToUV share
 * one mapping between texels and directions, so a changed sign or axis in one must be changed in
 * all three. SunTransmittance marches through the atmosphere the constants describe, with FarRoot
 * giving the path's length and Extinction the loss per metre at each step.
 */
#include "render/core/EnvironmentMath.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>

#include <glm/common.hpp>
#include <glm/exponential.hpp>
#include <glm/geometric.hpp>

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

// Air and haze thin by a factor of e every 8000 m and 1200 m of height; ozone is a tent that peaks
// at 25 km and is zero below 10 km and above 40 km.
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
  // From inside the sphere c is negative, so the root is real and exceeds |b|, which makes the
  // distance positive; the clamp keeps the square root's argument from going below zero.
  return -b + std::sqrt(std::max(b * b - c, 0.0f));
}

}  // namespace

glm::vec3 EnvironmentMath::ProceduralColor(const WorldSettings& world, glm::vec3 direction) {
  const float y = direction.y;
  if (y >= 0.0f) {
    const float t = std::pow(y, 0.6f);
    return t * world.skyZenith + (1.0f - t) * world.skyHorizon;
  }
  // The ground takes over quickly below the horizon: y = -0.0625 gives t = 0.5, and from y = -0.25
  // down the colour is pure ground. At y = 0 both branches give skyHorizon, so there is no seam.
  const float t = std::sqrt(std::min(1.0f, -4.0f * y));
  return t * world.ground + (1.0f - t) * world.skyHorizon;
}

void EnvironmentMath::ProjectSH(const float* rgb, int width, int height, float out[27]) {
  std::fill(out, out + 27, 0.0f);
  if (width < 1 || height < 1) return;
  const int step = std::max(1, width / 256);
  double weightSum = 0.0;
  for (int r = 0; r < height; r += step) {
    const float latitude = (1.0f - (r + 0.5f) / height - 0.5f) * kPi;
    // Rows near the poles cover less of the sphere, so a sample counts by the cosine of its
    // latitude.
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
  // Dividing by the summed weights makes the samples stand for the whole sphere's 4 pi, whatever
  // the image size or step.
  if (weightSum <= 0.0) return;
  // Cosine-lobe convolution per band (pi, 2 pi / 3, pi / 4), divided by pi.
  const float k = static_cast<float>(4.0 * std::numbers::pi / weightSum);
  for (int i = 0; i < 9; ++i) {
    const float band = i == 0 ? 1.0f : i < 4 ? 2.0f / 3.0f : 0.25f;
    for (int ch = 0; ch < 3; ++ch) out[3 * i + ch] *= k * band;
  }
}

glm::vec3 EnvironmentMath::UVToDir(glm::vec2 uv) {
  const float phi = (0.5f - uv.x) * 2.0f * kPi;
  const float theta = ((1.0f - uv.y) - 0.5f) * kPi;
  // Blender's Z-up frame, turned into the engine's Y-up one.
  const glm::vec3 b(std::cos(theta) * std::cos(phi), std::cos(theta) * std::sin(phi), std::sin(theta));
  return {b.x, b.z, -b.y};
}

// The inverse of UVToDir. Both arctangents take ratios, so the direction need not be normalised;
// straight up gives a second coordinate of 0, the image's top row.
glm::vec2 EnvironmentMath::DirToUV(glm::vec3 e) {
  const glm::vec3 b(e.x, -e.z, e.y);
  const float u = -std::atan2(b.y, b.x) / (2.0f * kPi) + 0.5f;
  const float v = std::atan2(b.z, std::sqrt(b.x * b.x + b.y * b.y)) / kPi + 0.5f;
  return {u, 1.0f - v};
}

glm::vec3 EnvironmentMath::SunTransmittance(const WorldSettings& world, glm::vec3 toSun) {
  const float length = glm::length(toSun);
  if (!(length > 0.0f) || !std::isfinite(length)) return glm::vec3(0.0f);
  const glm::vec3 direction = toSun / length;
  const float altitude = std::isfinite(world.skyAltitude) ? std::max(world.skyAltitude, 1.0f) : 1.0f;
  const glm::vec3 origin(0.0f, kPlanetRadius + altitude, 0.0f);
  // The planet is in front when the ray meets its sphere at a positive distance.
  const float b = glm::dot(origin, direction);
  // This is |origin|^2 - kPlanetRadius^2 factored, as a float near 6.36e6 resolves only half a
  // metre. It is positive because altitude is at least 1, so both roots have the same sign and b <
  // 0 alone tells that they lie ahead.
  const float c = altitude * (2.0f * kPlanetRadius + altitude);
  if (b < 0.0f && b * b - c >= 0.0f) return glm::vec3(0.0f);
  const float far = FarRoot(origin, direction, kTopRadius);
  const float step = far / 32.0f;
  glm::vec3 depth(0.0f);
  // Midpoint rule over 32 equal steps: with the sun overhead and an altitude of 1 m the path is
  // about 100 km, so a step is about 3125 m.
  for (int i = 0; i < 32; ++i) {
    const glm::vec3 p = origin + direction * ((i + 0.5f) * step);
    depth += Extinction(world, glm::length(p) - kPlanetRadius) * step;
  }
  return glm::exp(-depth);
}

// The sky's kinds are tried in order: file, physical, then gradient. Each has its own prefix, and
// only the settings of the chosen kind enter the text. Values are rounded, so a change too small
// to alter the printed digits leaves the key as it was.
std::string EnvironmentMath::Key(const WorldSettings& world, glm::vec3 toSun, glm::vec3 sun, int64_t fileTime) {
  char text[512];
  if (!world.skyTexture.empty()) {
    return "file:" + world.skyTexture + ":" + std::to_string(fileTime);
  }
  if (world.physicalSky) {
    const float length = glm::length(toSun);
    // Normalised so that the vector's length does not affect the key; a zero vector is kept as it
    // is to avoid dividing by zero.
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

int64_t EnvironmentMath::FileTime(const std::string& path) {
  std::error_code error;
  // The error_code overload reports a missing file through `error` instead of throwing.
  const auto time = std::filesystem::last_write_time(path, error);
  if (error) return 0;
  return static_cast<int64_t>(time.time_since_epoch().count());
}

}  // namespace qv
