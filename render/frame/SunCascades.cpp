/*
 * Fits four orthographic shadow views to successive slices of the camera's view. SunCascades gets
 * the distances from CascadeSplits, wraps each slice in a sphere with CascadeSlice, and snaps that
 * sphere's centre in light space before building the matrix. The two limit functions at the end
 * supply a resolution and distance that keep these divisions and ranges valid.
 */
#include "render/frame/SunCascades.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "scene/Camera.h"

namespace qv {
namespace {

// The share of the logarithmic split in the mix with the linear one.
constexpr float kLogShare = 0.8f;

}  // namespace

std::array<float, 5> CascadeSplits(float n, float d) {
  std::array<float, 5> splits{n, 0, 0, 0, 0};
  for (int i = 1; i <= 4; ++i) {
    const float t = static_cast<float>(i) / 4.0f;
    // For 0.1 to 100 m the middle split mixes 3.16 geometric with 50.05 even, giving about 12.5 m.
    // The near distance must be above 0 because it divides.
    splits[i] = kLogShare * n * std::pow(d / n, t) + (1.0f - kLogShare) * (n + (d - n) * t);
  }
  return splits;
}

CascadeSphere CascadeSlice(const Camera& camera, float aspect, float from, float to) {
  const glm::vec3 forward = camera.Forward();
  const glm::vec3 right = camera.Right();
  const glm::vec3 cameraUp = glm::cross(right, forward);
  glm::vec3 corners[8];
  int c = 0;
  for (float w : {from, to}) {
    const glm::vec2 half = camera.HalfExtents(w, aspect);
    for (float sx : {-1.0f, 1.0f}) {
      for (float sy : {-1.0f, 1.0f})
        corners[c++] = camera.position + forward * w + right * (half.x * sx) + cameraUp * (half.y * sy);
    }
  }
  CascadeSphere sphere;
  for (const glm::vec3& p : corners) sphere.centre += p;
  sphere.centre /= 8.0f;
  float radius = 0.0f;
  for (const glm::vec3& p : corners) radius = std::max(radius, glm::length(p - sphere.centre));
  // Rounding goes upwards so the sphere still holds every corner: 10.01 becomes 10.0625.
  sphere.radius = std::ceil(16.0f * radius) / 16.0f;  // fixed steps, so the texel size holds still
  return sphere;
}

CascadeSet SunCascades(glm::vec3 direction, const Camera& camera, float aspect, int resolution, float shadowDistance) {
  CascadeSet set;
  const float n = camera.nearPlane > 0.0f ? camera.nearPlane : 1e-3f;
  const std::array<float, 5> splits = CascadeSplits(n, std::min(camera.farPlane, shadowDistance));

  const glm::vec3 up = std::abs(direction.y) > 0.99f ? glm::vec3(0, 0, 1) : glm::vec3(0, 1, 0);
  // The view sits at the origin and depends on the sun alone. Camera movement therefore changes
  // only the box centre, which is what lets snapping hold the texel grid still.
  const glm::mat4 lightView = glm::lookAt(glm::vec3(0.0f), direction, up);

  for (int i = 0; i < 4; ++i) {
    const CascadeSphere sphere = CascadeSlice(camera, aspect, splits[i], splits[i + 1]);
    const float r = sphere.radius;
    const float texel = 2.0f * r / static_cast<float>(resolution);

    glm::vec3 lc(lightView * glm::vec4(sphere.centre, 1.0f));
    lc.x = std::floor(lc.x / texel) * texel;
    lc.y = std::floor(lc.y / texel) * texel;
    // The light looks down negative z, so distances are negated. With lc.z = -20 and r = 8 the
    // range runs from -138 to 28, 166 m in all; a negative near is valid for an orthographic view.
    const glm::mat4 projection =
        glm::ortho(lc.x - r, lc.x + r, lc.y - r, lc.y + r, -lc.z - r - kCascadeCasterReach, -lc.z + r);
    set.viewProj[i] = projection * lightView;
    set.splits[i] = splits[i + 1];
    set.texelSizes[i] = texel;
    set.depthRanges[i] = 2.0f * r + kCascadeCasterReach;
    set.planes[i] = FrustumPlanes(set.viewProj[i]);
    set.boxes[i] = glm::vec4(lc, r);
  }
  return set;
}

int ShadowResolutionInUse(int requested, int maxTextureSize) {
  // The outer max keeps the upper limit from falling below 256, which clamp requires: a texture
  // limit of 300 would otherwise give 150.
  const int high = std::max(256, std::min(4096, maxTextureSize / 2));
  return std::clamp(requested, 256, high);
}

float ShadowDistanceInUse(float requested) {
  // Tested first because clamp would let NaN through and turn infinity into a bound.
  if (!std::isfinite(requested)) return 120.0f;
  return std::clamp(requested, 1.0f, 10000.0f);
}

}  // namespace qv
