#pragma once
// What the application tells the network service about the local player every frame.
#include <glm/vec3.hpp>

namespace qv {

/// Without a player the application sends the defaults: no player, zero position, yaw and
/// speed, grounded, no aim, not crouching.
struct LocalPlayerState {
  bool hasPlayer = false;    // the level has a player and its entity is alive
  glm::vec3 position{0.0f};  // metres, engine frame
  float yaw = 0.0f;          // heading of the player's body, degrees
  float speed = 0.0f;        // horizontal speed, m/s
  bool grounded = true;      // standing on ground, or flying
  float aim = 0.0f;          // aim amount 0..1
  float aimPitch = 0.0f;     // the camera's pitch, degrees
  bool crouching = false;
};

}  // namespace qv
