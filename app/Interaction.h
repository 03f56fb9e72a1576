#pragma once
// Grab, use and throw: what the player looks at, the prompt under the crosshair, and the three
// hand actions. "use" calls the on_interact hook of the looked-at entity's script or of one of
// its ancestors; "grab" picks up a light dynamic body or drops the held one; "throw" throws it.
// Holding the body at the hold point is the physics world's work. Main thread only.
#include <string>

#include <glm/vec3.hpp>

#include "scene/Entity.h"
#include "script/GameContext.h"  // AimRay

namespace qv {

class Scene;
class PhysicsWorld;
class ScriptSystem;

/// Reach of the aim ray beyond the eye (m).
inline constexpr float kInteractReach = 3.0f;
/// Largest distance from the eye to what the player may use or pick up (m).
inline constexpr float kInteractMaxDistance = 3.3f;
/// The third-person search for nearby targets: radius (m) and half-angle (degrees) around the
/// view, and how much nearer than the candidate a blocking hit may be (m).
inline constexpr float kNearbyRadius = 3.0f;
inline constexpr float kNearbyHalfAngle = 30.0f;
inline constexpr float kLineOfSightTolerance = 0.35f;
/// Heaviest body the player can pick up (kg).
inline constexpr float kMaxCarryMass = 150.0f;
/// Speed a throw adds to the player's own (m/s).
inline constexpr float kThrowSpeed = 14.0f;
/// Entities looked at up a Parent chain for an on_interact hook, the entity itself included.
inline constexpr int kInteractAncestors = 16;

/// What one frame of grab, use and throw reads.
struct InteractionFrame {
  bool usePressed = false;
  bool grabPressed = false;
  bool throwPressed = false;
  /// The actions' labels as the prompt shows them: "[" + the binding's name + "] ".
  std::string useLabel, grabLabel, throwLabel;
  /// Scripts may forbid picking things up; what is held can always be dropped or thrown.
  bool carryAllowed = true;
  bool thirdPerson = false;
  glm::vec3 cameraPosition{0.0f};
  glm::vec3 cameraForward{0.0f, 0.0f, -1.0f};
  /// The character's eye (PlayerController::EyePosition).
  glm::vec3 eye{0.0f};
  /// The VR right hand's aim, which replaces the camera's.
  AimRay vrAim;
};

struct InteractionResult {
  /// Shown under the crosshair; empty for none.
  std::string prompt;
  /// What the player looks at; null when nothing, and while holding.
  Entity lookedAt = kNullEntity;
};

/// One frame of grab, use and throw.
InteractionResult UpdateGrab(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts, const InteractionFrame& frame);

/// The entity or one of its ancestors (kInteractAncestors in all) has an on_interact hook, or
/// the entity itself is a dynamic body the player may pick up.
bool IsInteractableOrGrabbable(Scene& scene, const PhysicsWorld& physics, ScriptSystem& scripts, Entity entity);

/// The third-person search: the scripted, then the physical entity within kNearbyRadius of the
/// eye that lies nearest the view direction inside kNearbyHalfAngle, can be used or picked up
/// and is not hidden behind something else; null when none.
Entity FindNearbyTarget(Scene& scene, const PhysicsWorld& physics, ScriptSystem& scripts, const glm::vec3& eye,
                        const glm::vec3& forward);

}  // namespace qv
