#pragma once
// The Vulkan renderer's shadow planning that needs no device: the sun's four cascades fitted
// around the camera's view and the shape of the lamp tiles. The split distances, the slice
// spheres, the lamp choice, the tile slots and the caster hash are the shared ones of
// render/frame; only the cascade fitting differs from the OpenGL renderer's (one layer per
// cascade, a light view standing r in front of the slice, the depth range 2 r).
// Pure functions, any thread.
#include <array>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/frame/FrameView.h"
#include "render/frame/ShadowAtlas.h"

namespace qv {

struct Camera;

namespace vk {

/// Texels on a side of one cascade layer.
inline constexpr int kCascadeResolution = 2048;
/// The closest first split, metres.
inline constexpr float kCascadeMinNear = 0.05f;

/// The lamp tiles of this renderer: a spot's cone widened by 0.05 rad, a far plane of at least
/// 0.2 m.
inline constexpr ShadowTileShape kLampTileShape{0.05f, 0.2f};

struct SunCascadePlan {
  /// False when the shadow distance does not reach past the near split (or nothing is finite):
  /// no sun shadow this frame.
  bool valid = false;
  std::array<float, 5> splits{};
  std::array<glm::mat4, 4> viewProj{};
  std::array<float, 4> far{};   // view distance where each cascade ends, metres
  std::array<float, 4> span{};  // metres across each cascade (2 r)
  std::array<glm::vec3, 4> centre{};
  /// Each cascade's light-view translation (x and y on whole texels) and half size: what the
  /// shared cascade cache judges a kept box by.
  std::array<glm::vec4, 4> boxes{};
  /// Each cascade's left, right, bottom and top planes: what casters are culled with (anything
  /// in front of the near plane still lands in the map through depth clamping).
  std::array<std::array<glm::vec4, 4>, 4> sidePlanes{};
};

/// The cascades for a sun travelling along `direction` (unit) seen by the camera at `aspect`:
/// splits between max(0.05, near) and min(far, shadow distance), each slice's sphere, a light
/// view from centre - direction x r (up +Z when the sun is within 8 degrees of vertical) whose
/// x / y translation is snapped to whole texels of the 2048 map, and an orthographic projection
/// r wide each way and 2 r deep.
SunCascadePlan PlanSunCascades(glm::vec3 direction, const Camera& camera, float aspect, float shadowDistance);

}  // namespace vk
}  // namespace qv
