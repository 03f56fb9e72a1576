#pragma once
// The local player's movement and camera state, between the input and the physics character.
//
// Once per unpaused frame Update turns the frame's input into the character's wished movement,
// turns the camera with the look input, and toggles fly mode, the third-person view and the
// crouch request; in fly mode it moves the camera itself. After the physics step CameraPosition
// puts the camera at the character's eye, or on a boom behind it that stops short of walls.
// The application owns one controller for the whole run: fly mode, the view and the boom carry
// over into the next level. Main thread only.
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <optional>
#include <string_view>

#include "scene/Camera.h"
#include "sim/CharacterInput.h"

namespace qv {

class PhysicsWorld;

/// What the controller reads of the input in one frame. The application fills it from its
/// input actions; a "pressed" flag is true only in the frame the action went down.
struct PlayerInput {
  /// x to the right, y forwards; length at most 1.
  glm::vec2 move{0.0f};
  /// This frame's look change (degrees): x is added to the yaw, y subtracted from the pitch.
  glm::vec2 look{0.0f};
  bool sprint = false;
  bool jumpPressed = false;
  bool crouchHeld = false;
  bool flyPressed = false;
  bool viewPressed = false;
  bool flyUpHeld = false;
  bool flyDownHeld = false;
};

/// The player's body clip for its speed and state; `clip` null chooses none.
struct PlayerClipChoice {
  const char* clip = nullptr;
  float rate = 1.0f;
};

/// Highest and lowest camera pitch (degrees).
inline constexpr float kMaxPitch = 89.0f;
/// The eye moves towards its crouched or standing height this fast (m/s).
inline constexpr float kCrouchEyeSpeed = 4.0f;
/// Fly speed is multiplied by this while sprinting.
inline constexpr float kFlySprintFactor = 3.0f;
/// The third-person camera stays this far in front of what blocks the boom (m) ...
inline constexpr float kBoomWallGap = 0.2f;
/// ... and never comes closer to the eye than this (m).
inline constexpr float kBoomMinDistance = 0.1f;

class PlayerController {
 public:
  /// The frame's movement request. `move` and `sprint`, when a script gives them, replace the
  /// input's move vector and sprint flag.
  CharacterInput Update(const PlayerInput& input, Camera& camera, float dt,
                        std::optional<glm::vec2> move = std::nullopt, bool sprint = false);
  /// The character's interpolated feet raised to the eye, lowered while crouched.
  glm::vec3 EyePosition(const PhysicsWorld& physics) const;
  /// Places the camera at the eye, or on the third-person boom; fly mode leaves it alone.
  void CameraPosition(Camera& camera, const PhysicsWorld& physics) const;

  // Fields, in order, with the values of a new controller.
  float walkSpeed = 4.5f;        // m/s
  float sprintSpeed = 8.0f;      // m/s
  float flySpeed = 12.0f;        // m/s
  float eyeHeight = 1.65f;       // m above the feet
  float crouchSpeed = 2.2f;      // m/s
  float crouchEyeHeight = 1.0f;  // m above the feet while crouched
  /// The camera moves freely; the character gets no movement.
  bool flying = false;
  /// The "fly" action may toggle flying.
  bool flyAllowed = true;
  /// The "crouch" action may ask for crouching.
  bool crouchAllowed = true;
  /// Output: crouch is held (and allowed) this frame.
  bool crouchRequested = false;
  /// The stance the physics world granted; the application writes it every frame.
  bool crouching = false;
  /// How far the eye is lowered now (m).
  float crouchOffset = 0.0f;
  /// The camera sits on the boom behind the player.
  bool thirdPerson = false;
  /// The "view" action may toggle the third-person view.
  bool viewSwitch = true;
  /// How far behind the eye the third-person camera sits (m).
  float boomDistance = 3.5f;
  /// How far right of the eye the third-person camera sits (m).
  float shoulderOffset = 0.35f;
};

/// The body clip and its playback rate: the jump clip in the air (none without one, rate 0.4),
/// the crouch clips while crouched, else idle, walk or run by speed (m/s) against the body
/// model's walk and run clip speeds.
PlayerClipChoice ChoosePlayerClip(float speed, bool airborne, float walkSpeed, float runSpeed, bool hasJumpClip,
                                  bool crouching, bool hasCrouchClips);

/// Slowest walk or run clip speed a body model may give (m/s).
inline constexpr float kMinReferenceSpeed = 0.3f;

/// Reads a body model's walk and run clip speeds (m/s) from its scene properties, the JSON text
/// of an object: "qv_walk_speed" and "qv_run_speed", raised to kMinReferenceSpeed. A member that
/// is absent, not a number or not finite as a float, or text that is not a JSON object, keeps
/// the speed as it was.
void ReadReferenceSpeeds(std::string_view properties, float& walkSpeed, float& runSpeed);

/// An angle (degrees) moved into [-180, 180) without changing the direction it gives.
float WrapDegrees(float degrees);

}  // namespace qv
