#pragma once
// The light record the lit passes and the cluster build read from the light storage buffer
// (std430, binding 0): five vec4, 80 bytes. The frame fills one per visible point, spot and area
// light (FrameLights); the shadow tiles write the light's first atlas tile into params.z.
#include <glm/vec4.hpp>

namespace qv {

struct GpuLight {
  static constexpr float kPoint = 0.0f;
  static constexpr float kSpot = 1.0f;
  static constexpr float kArea = 2.0f;

  glm::vec4 posRange{0.0f};  // world position; w influence radius, metres
  glm::vec4 color{0.0f};     // radiant intensity: colour x intensity / (4 pi), area lights / pi
  glm::vec4 dir{0.0f};       // the light's normalised -Z axis, where a spot or area light faces
  /// Point and spot: (cos outer, cos inner); area: (half width, half height). z the first
  /// shadow tile (-1 none), w the type above.
  glm::vec4 params{0.0f};
  glm::vec4 axis{0.0f};  // area: the normalised +X (width) axis, w 1 for a disk; else 0
};
static_assert(sizeof(GpuLight) == 80, "GpuLight is a std430 record of 80 bytes");

}  // namespace qv
