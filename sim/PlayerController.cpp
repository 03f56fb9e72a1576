/*
 * Turns input into a wished velocity and jump for the physics character, and into camera motion,
 * and picks the body clip that suits a speed. Update changes the view angles, the modes and
 * crouchOffset; CameraPosition then combines them with the character's position, so it belongs
 * after the physics step. While flying the roles change: Update moves the camera itself and
 * CameraPosition returns at once. The clip functions keep no state.
 */
#include "sim/PlayerController.h"

#include <glm/geometric.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "sim/PhysicsWorld.h"

namespace qv {

float WrapDegrees(float degrees) {
  if (!std::isfinite(degrees)) return degrees;
  float wrapped = std::fmod(degrees + 180.0f, 360.0f);
  // fmod keeps the sign of its first operand: -190 gives -10 here, then 350, and finally 170.
  if (wrapped < 0.0f) wrapped += 360.0f;
  wrapped -= 180.0f;
  // fmod of a value just below a multiple of 360 can round up to 180 itself.
  return wrapped >= 180.0f ? wrapped - 360.0f : wrapped;
}

CharacterInput PlayerController::Update(const PlayerInput& input, Camera& camera, float dt,
                                        std::optional<glm::vec2> move, bool sprint) {
  CharacterInput result;
  if (flyAllowed && input.flyPressed) flying = !flying;
  // Read after the fly toggle, so the frame that starts flying already drops the crouch request.
  crouchRequested = crouchAllowed && !flying && input.crouchHeld;

  // Follows the granted stance, not the request. With the default heights the target is 0.65 m,
  // reached in about 0.16 s. dt must not be negative, or the clamp bounds below would cross.
  const float eyeTarget = crouching ? eyeHeight - crouchEyeHeight : 0.0f;
  const float eyeStep = kCrouchEyeSpeed * dt;
  crouchOffset += std::clamp(eyeTarget - crouchOffset, -eyeStep, eyeStep);

  if (viewSwitch && input.viewPressed) thirdPerson = !thirdPerson;

  // A long session adds up many turns: the yaw stays in one turn's range so it keeps its
  // precision.
  camera.yaw = WrapDegrees(camera.yaw + input.look.x);
  camera.pitch = std::clamp(camera.pitch - input.look.y, -kMaxPitch, kMaxPitch);

  glm::vec2 m = input.move;
  // The sprint argument counts only together with a scripted move; otherwise the input's flag
  // replaces it.
  if (move) {
    m = *move;
  } else {
    sprint = input.sprint;
  }

  if (flying) {
    glm::vec3 d = m.x * camera.Right() + m.y * camera.Forward();
    if (input.flyUpHeld) d.y += 1.0f;
    if (input.flyDownHeld) d.y -= 1.0f;
    camera.position += d * flySpeed * (sprint ? kFlySprintFactor : 1.0f) * dt;
    return result;
  }

  glm::vec3 forward = camera.Forward();
  forward.y = 0.0f;
  // Looking straight up or down leaves no horizontal direction: walk along -Z.
  if (forward.x * forward.x + forward.z * forward.z > 0.000001f) {
    forward = glm::normalize(forward);
  } else {
    forward = glm::vec3(0.0f, 0.0f, -1.0f);
  }
  // Forward turned a quarter to the right: (0, 0, -1) gives (1, 0, 0).
  const glm::vec3 right = glm::normalize(glm::vec3(-forward.z, 0.0f, forward.x));
  const float speed = crouching ? crouchSpeed : sprint ? sprintSpeed : walkSpeed;
  result.desiredVelocity = (forward * m.y + right * m.x) * speed;
  result.jump = input.jumpPressed && !crouching;
  return result;
}

glm::vec3 PlayerController::EyePosition(const PhysicsWorld& physics) const {
  return physics.CharacterPosition() + glm::vec3(0.0f, eyeHeight - crouchOffset, 0.0f);
}

void PlayerController::CameraPosition(Camera& camera, const PhysicsWorld& physics) const {
  if (flying) return;
  const glm::vec3 eye = EyePosition(physics);
  if (!thirdPerson) {
    camera.position = eye;
    return;
  }
  const glm::vec3 offset = shoulderOffset * camera.Right() - boomDistance * camera.Forward();
  const float length = glm::length(offset);
  // Written as a negation so that a NaN length also falls back to the eye.
  if (!(length > 0.0f) || !std::isfinite(length)) {
    camera.position = eye;
    return;
  }
  const glm::vec3 direction = offset / length;
  // The ray reaches one gap past the boom, so a wall just behind the camera's full distance still
  // pulls it in. A hit at 2.0 m puts the camera at 1.8 m.
  const RaycastHit hit = physics.Raycast(eye, direction, length + kBoomWallGap);
  const float t = hit.hit ? std::max(kBoomMinDistance, hit.distance - kBoomWallGap) : length;
  camera.position = eye + direction * t;
}

PlayerClipChoice ChoosePlayerClip(float speed, bool airborne, float walkSpeed, float runSpeed, bool hasJumpClip,
                                  bool crouching, bool hasCrouchClips) {
  if (airborne) return hasJumpClip ? PlayerClipChoice{"player_jump", 1.0f} : PlayerClipChoice{nullptr, 0.4f};
  if (crouching && hasCrouchClips) {
    if (speed < 0.3f) return {"player_crouch", 1.0f};
    return {"player_crouch_walk", std::clamp(speed / 2.2f, 0.6f, 1.5f)};
  }
  if (speed < 0.4f) return {"player_idle", 1.0f};
  // The switch to running is at a fixed speed, while the rate fits the stride to the model: 4.5
  // m/s with a 3 m/s walk clip plays at 1.5. Both reference speeds must be above zero.
  if (speed < 6.25f) return {"player_walk", std::clamp(speed / walkSpeed, 0.6f, 1.7f)};
  return {"player_run", std::clamp(speed / runSpeed, 0.8f, 1.9f)};
}

void ReadReferenceSpeeds(std::string_view properties, float& walkSpeed, float& runSpeed) {
  // Malformed text yields a discarded value instead of throwing; that is not an object, so both
  // speeds stay.
  const nlohmann::json parsed = nlohmann::json::parse(properties, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return;
  const auto read = [&parsed](const char* key, float& speed) {
    const auto it = parsed.find(key);
    if (it == parsed.end() || !it->is_number()) return;
    const auto value = static_cast<float>(it->get<double>());
    // Tested after narrowing, because a finite double can be too large for a float.
    if (std::isfinite(value)) speed = std::max(value, kMinReferenceSpeed);
  };
  read("qv_walk_speed", walkSpeed);
  read("qv_run_speed", runSpeed);
}

}  // namespace qv
