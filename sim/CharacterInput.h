#pragma once
// The player's movement request for one frame, made by the player controller and consumed by
// the physics step.
#include <glm/vec3.hpp>

namespace qv {

struct CharacterInput {
  /// Wished velocity (m/s, engine space); no movement is zero.
  glm::vec3 desiredVelocity{0.0f};
  /// A jump request; the first grounded fixed step uses it up.
  bool jump = false;
  /// Upward speed of a jump (m/s).
  float jumpSpeed = 5.5f;
};

}  // namespace qv
