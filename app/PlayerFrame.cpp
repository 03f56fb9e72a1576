// The player in the frame: the controller's input before the scripts, the hold target before
// the physics step, the camera after it, the body, and grab, use and throw.
#include <GLFW/glfw3.h>
#include <glm/gtc/quaternion.hpp>

#include <cmath>

#include "app/Application.h"
#include "render/core/Material.h"
#include "sim/BulletMath.h"

namespace qv {
namespace {

/// How far the aiming arm looks for what it points at (m).
constexpr float kAimRayLength = 200.0f;

PlayerInput ReadPlayerInput(const Input& input, float dt) {
  PlayerInput out;
  out.move = input.MoveVector();
  out.look = input.LookDelta(dt);
  out.sprint = input.IsDown(InputAction::Sprint);
  out.jumpPressed = input.WasPressed(InputAction::Jump);
  out.crouchHeld = input.IsDown(InputAction::Crouch);
  out.flyPressed = input.WasPressed(InputAction::Fly);
  out.viewPressed = input.WasPressed(InputAction::View);
  out.flyUpHeld = input.IsDown(InputAction::FlyUp);
  out.flyDownHeld = input.IsDown(InputAction::FlyDown);
  return out;
}

}  // namespace

CharacterInput Application::UpdatePlayerController(float scaledDt, bool control) {
  LevelState& level = context_.level;
  player_.flyAllowed = level.flyAllowed;
  player_.crouchAllowed = level.crouchAllowed;
  // A run started at a given camera keeps flying there.
  if (!level.flyAllowed && player_.flying && !options_.cameraGiven) player_.flying = false;
  player_.crouchRequested = false;
  if (level.cameraHeld) return {};
  if (level.scriptMove) {
    return player_.Update(ReadPlayerInput(input_, scaledDt), camera_, scaledDt, level.scriptMoveAxes,
                          level.scriptSprint);
  }
  if (control) return player_.Update(ReadPlayerInput(input_, scaledDt), camera_, scaledDt);
  return {};
}

// Where the held object is carried this frame, with the view's turn about the vertical (the
// held object keeps its yaw relative to it). A hold point that is not finite keeps the last.
void Application::UpdateHoldTarget() {
  const Entity held = physics_.HeldEntity();
  const float radius = HeldObjectRadius(scene_, held);
  const VrHandRecord& right = context_.vrHands[1];
  const bool vrHand = (xr_.IsRunning() || vrHands_.testMode) && right.active;
  const glm::vec3 point = HoldPoint(playerBody_, player_.EyePosition(physics_), physics_.CharacterPosition(),
                                    camera_.Forward(), radius, VrHoldHand{vrHand, right.position});
  const float a = -glm::radians(camera_.yaw) / 2.0f;
  physics_.SetHoldTarget(point, glm::quat(std::cos(a), 0.0f, std::sin(a), 0.0f));
}

// The player's body after the camera is placed: facing, clips and visibility on the scaled
// time, then the held object in both hands, then the aiming arm on the real time.
void Application::UpdatePlayerBodyFrame(float scaledDt, float dt) {
  const LevelState& level = context_.level;
  PlayerBodyFrame frame;
  frame.cameraYaw = camera_.yaw;
  frame.thirdPerson = player_.thirdPerson;
  frame.cameraHeld = level.cameraHeld;
  frame.flying = player_.flying;
  frame.crouched = level.crouched;
  frame.showBody = level.showPlayerBody;
  frame.aiming = level.aiming;
  frame.vrRunning = xr_.IsRunning();
  frame.vrHands = vrHands_.testMode;
  frame.holding = physics_.HeldEntity() != kNullEntity;
  frame.velocity = physics_.CharacterVelocity();
  frame.onGround = physics_.CharacterOnGround();
  PlayBodyClip(scene_, playerBody_, UpdatePlayerBody(playerBody_, scene_, frame, scaledDt));
  // Items the body carried are in the VR hand now, in front of the eyes: never cut away.
  for (Material* material : vrHands_.heldMaterials) material->cameraCutout = 0.0f;
  scene_.UpdateWorldTransforms();
  const Entity held = physics_.HeldEntity();
  ReachForHeldObject(playerBody_, scene_, held);

  context_.level.aimAmount = playerBody_.aimWeight = StepAimWeight(playerBody_.aimWeight, level.aiming, dt);
  if (ArmAims(playerBody_, scene_, held)) {
    const glm::vec3 forward = camera_.Forward();
    const RaycastHit hit = physics_.Raycast(camera_.position + 0.5f * forward, forward, kAimRayLength);
    AimArm(playerBody_, scene_, hit.hit ? hit.point : camera_.position + kAimRayLength * forward, level.aimItem);
  }
}

// Grab, use and throw while the player has control; the looked-at entity is what scripts see
// as the player's focus.
void Application::UpdateInteraction(bool active) {
  HudState& hud = context_.level.hud;
  lookedAt_ = kNullEntity;
  if (active) {
    const bool vr = xr_.IsRunning();
    auto label = [&](InputAction action) { return "[" + input_.ActionLabel(action, vr) + "] "; };
    InteractionFrame frame;
    frame.usePressed = input_.WasPressed(InputAction::Use);
    frame.grabPressed = input_.WasPressed(InputAction::Grab);
    frame.throwPressed = input_.WasPressed(InputAction::Throw);
    frame.useLabel = label(InputAction::Use);
    frame.grabLabel = label(InputAction::Grab);
    frame.throwLabel = label(InputAction::Throw);
    frame.carryAllowed = context_.level.carryAllowed;
    frame.thirdPerson = player_.thirdPerson;
    frame.cameraPosition = camera_.position;
    frame.cameraForward = camera_.Forward();
    frame.eye = player_.EyePosition(physics_);
    // The right controller aims in VR (and in its desktop test mode); scripts read the same ray.
    const VrHandRecord& right = context_.vrHands[1];
    context_.vrAim = {(xr_.IsRunning() || vrHands_.testMode) && right.active, right.aimPosition, right.aimForward};
    frame.vrAim = {context_.vrAim.valid, context_.vrAim.origin, context_.vrAim.direction};
    const InteractionResult result = UpdateGrab(scene_, physics_, scripts_, frame);
    hud.prompt = result.prompt;
    lookedAt_ = result.lookedAt;
  } else {
    hud.prompt.clear();
  }
  context_.level.focusEntity = lookedAt_;
}

}  // namespace qv
