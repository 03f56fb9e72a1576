#pragma once
// The sun's four shadow cascades: split distances between the camera's near plane and the
// shadow distance, and for each split an orthographic light view around the bounding sphere of
// that slice of the camera's view, snapped to whole shadow-map texels so the shadows stand still
// while the camera moves. Plus the limits the shadow settings are used within.
//
// Pure functions, any thread. GPU-free, shared by both renderers.
#include <array>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/frame/FrameView.h"

namespace qv {

struct Camera;

struct CascadeSet {
  std::array<glm::mat4, 4> viewProj{glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f)};
  glm::vec4 splits{0.0f};       // far distance of each cascade from the camera, metres
  glm::vec4 texelSizes{0.0f};   // world size of one shadow-map texel of each cascade
  glm::vec4 depthRanges{0.0f};  // metres each cascade's depth range covers
  /// FrustumPlanes of each matrix.
  std::array<FrustumPlaneSet, 4> planes{};
  /// Each cascade's box in the sun's view: its centre (x and y on whole texels) and half size.
  std::array<glm::vec4, 4> boxes{};
};

/// Metres added towards the sun, so casters outside the view still cast into it.
inline constexpr float kCascadeCasterReach = 150.0f;

/// The five split distances from `nearDistance` to `farDistance` (metres, 0 < near < far): 0.2
/// of the even split mixed with 0.8 of the geometric one.
std::array<float, 5> CascadeSplits(float nearDistance, float farDistance);

/// A sphere around the slice of the camera's view between two distances: the mean of its eight
/// corners and the farthest corner's distance raised to the next 1/16 m, so the sphere keeps its
/// size while the camera turns.
struct CascadeSphere {
  glm::vec3 centre{0.0f};
  float radius = 0.0f;
};
CascadeSphere CascadeSlice(const Camera& camera, float aspect, float from, float to);

/// Cascades for a sun travelling along `direction` (unit), seen by the camera at that aspect, for
/// a cascade of `resolution` texels square covering up to `shadowDistance` metres (both within
/// the limits below). A camera near plane of 0 counts as 1e-3.
CascadeSet SunCascades(glm::vec3 direction, const Camera& camera, float aspect, int resolution, float shadowDistance);

/// The sun cascade resolution in use: 256..min(4096, maxTextureSize / 2), since the map holds
/// 2 x 2 cascades.
int ShadowResolutionInUse(int requested, int maxTextureSize);
/// The shadow distance in use: 1..10000 m; not finite: 120.
float ShadowDistanceInUse(float requested);

}  // namespace qv
