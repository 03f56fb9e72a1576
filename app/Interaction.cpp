/*
 * Turns one frame of aim and button input into a prompt, a looked-at entity and calls on the
 * script and physics systems. With empty hands, UpdateGrab casts a ray, falls back in third person
 * to a cone search around the view, and lets a script hook take precedence over picking up. With a
 * body held it offers only drop and throw. PhysicsWorld remembers what is held, so no state is
 * kept here between frames.
 */
#include "app/Interaction.h"

#include <glm/geometric.hpp>

#include <cmath>

#include "scene/Scene.h"
#include "script/ScriptSystem.h"
#include "sim/BulletMath.h"
#include "sim/PhysicsWorld.h"

namespace qv {
namespace {

/// The entity or the nearest of its ancestors whose script has on_interact, with its prompt;
/// null when none within kInteractAncestors.
Entity FindInteractable(Scene& scene, ScriptSystem& scripts, Entity entity, std::string* prompt) {
  // The count also ends the walk on a Parent chain that loops. At 16, the entity and up to 15
  // ancestors are asked.
  for (int i = 0; i < kInteractAncestors && scene.registry.Valid(entity); ++i) {
    if (scripts.InteractPrompt(entity, prompt)) return entity;
    const Parent* parent = scene.registry.TryGet<Parent>(entity);
    if (!parent) break;
    entity = parent->entity;
  }
  return kNullEntity;
}

bool IsCarryable(Scene& scene, const PhysicsWorld& physics, Entity entity) {
  const PhysicsBody* body = scene.registry.TryGet<PhysicsBody>(entity);
  return body && physics.IsDynamic(entity) && body->grabbable && body->mass <= kMaxCarryMass;
}

/// A unit direction, or null when the vector has no usable length.
bool Normalised(const glm::vec3& v, glm::vec3& out) {
  const float length = glm::length(v);
  // The negated test rejects NaN as well as zero. out is untouched on failure, so callers can try
  // another vector next.
  if (!(length > 0.0f) || !std::isfinite(length)) return false;
  out = v / length;
  return true;
}

/// Which pools the nearby search tries, in order.
template <class Component>
void TryNearby(Scene& scene, const PhysicsWorld& physics, ScriptSystem& scripts, const glm::vec3& eye,
               const glm::vec3& forward, Entity& best, float& bestCosine) {
  const Storage<Component>* pool = scene.registry.FindPool<Component>();
  for (std::size_t i = 0; pool && i < pool->Size(); ++i) {
    const Entity candidate = pool->At(i);
    const WorldTransform* world = scene.registry.TryGet<WorldTransform>(candidate);
    if (!world || scene.registry.AllOf<Template>(candidate)) continue;
    const glm::vec3 v = WorldTransform::Position(world->matrix) - eye;
    const float d = glm::length(v);
    // Under a millimetre there is no dependable direction, and the negated test also drops a NaN
    // distance.
    if (!(d <= kNearbyRadius) || d < 0.001f) continue;
    const float cosine = glm::dot(v / d, forward);
    // A larger cosine is a smaller angle: 20 degrees off (0.940) beats 25 (0.906). Ties keep the
    // earlier candidate. This cheap test comes before the script lookup and the raycast.
    if (!(cosine > bestCosine)) continue;
    if (!IsInteractableOrGrabbable(scene, physics, scripts, candidate)) continue;
    const RaycastHit sight = physics.Raycast(eye, v, d);
    // For a candidate 2 m away, another entity hit at 1.5 m hides it, while one at 1.7 m is within
    // the tolerance.
    if (sight.hit && sight.distance < d - kLineOfSightTolerance && sight.entity != candidate) continue;
    best = candidate;
    bestCosine = cosine;
  }
}

}  // namespace

bool IsInteractableOrGrabbable(Scene& scene, const PhysicsWorld& physics, ScriptSystem& scripts, Entity entity) {
  // The null prompt asks only whether a hook exists; UpdateGrab fetches the text for the target it
  // settles on.
  return FindInteractable(scene, scripts, entity, nullptr) != kNullEntity || IsCarryable(scene, physics, entity);
}

Entity FindNearbyTarget(Scene& scene, const PhysicsWorld& physics, ScriptSystem& scripts, const glm::vec3& eye,
                        const glm::vec3& forward) {
  Entity best = kNullEntity;
  // Starting at cos 30 degrees, about 0.866, makes the cone's edge the first score to beat. The
  // score carries over to the second pool. forward must have unit length for the comparison to
  // hold.
  float bestCosine = std::cos(glm::radians(kNearbyHalfAngle));
  TryNearby<Script>(scene, physics, scripts, eye, forward, best, bestCosine);
  TryNearby<PhysicsBody>(scene, physics, scripts, eye, forward, best, bestCosine);
  return best;
}

InteractionResult UpdateGrab(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts,
                             const InteractionFrame& frame) {
  InteractionResult result;
  glm::vec3 forward = frame.cameraForward;
  // Filled only when vr is true, so later reads test vr first.
  glm::vec3 vrDirection;
  // A controller whose aim has no direction this frame aims like the camera.
  const bool vr = frame.vrAim.valid && IsFinite(frame.vrAim.origin) && Normalised(frame.vrAim.direction, vrDirection);

  if (physics.HeldEntity() == kNullEntity) {
    const glm::vec3 origin = vr ? frame.vrAim.origin : frame.cameraPosition;
    const glm::vec3 direction = vr ? vrDirection : forward;
    const glm::vec3 eyePoint = vr ? frame.vrAim.origin : frame.eye;
    // The ray must first cover the gap from camera to eye: a camera 4 m behind casts 4 + 3 = 7 m.
    // In VR the ray starts at the eye point, so the gap is zero.
    const float m = vr ? 0.0f : glm::length(frame.cameraPosition - frame.eye);

    Entity target = kNullEntity;
    const RaycastHit hit = physics.Raycast(origin, direction, m + kInteractReach);
    // In third person, a hit nearer than the eye's distance is something between camera and
    // character, not a target.
    if (hit.hit && !(!vr && frame.thirdPerson && hit.distance < m) &&
        glm::length(hit.point - eyePoint) <= kInteractMaxDistance && scene.registry.Valid(hit.entity)) {
      target = hit.entity;
    }
    // The search result replaces an unusable ray hit even when it is null, so a plain wall is not
    // reported as looked at in third person.
    if (frame.thirdPerson && (target == kNullEntity || !IsInteractableOrGrabbable(scene, physics, scripts, target))) {
      target = FindNearbyTarget(scene, physics, scripts, eyePoint, forward);
    }
    if (target == kNullEntity) return result;
    result.lookedAt = target;

    std::string prompt;
    // The hook may sit on an ancestor: that entity is called, while lookedAt stays the one hit.
    // Returning here means a scripted body cannot also be picked up.
    if (const Entity user = FindInteractable(scene, scripts, target, &prompt); user != kNullEntity) {
      result.prompt = frame.useLabel + prompt;
      if (frame.usePressed) scripts.Interact(user);
      return result;
    }
    if (frame.carryAllowed && IsCarryable(scene, physics, target)) {
      result.prompt = frame.grabLabel + "Pick up";
      if (frame.grabPressed) physics.Grab(target);
    }
    return result;
  }

  result.prompt = frame.grabLabel + "Drop    " + frame.throwLabel + "Throw";
  const glm::vec3 carried = physics.CharacterVelocity();
  // Drop wins if both buttons are pressed. Either way the body keeps the character's velocity.
  if (frame.grabPressed) {
    physics.Release(carried);
  } else if (frame.throwPressed) {
    glm::vec3 direction;
    // Tries the controller's aim, then the camera's; with neither, the zero direction turns the
    // throw into a plain drop.
    if (!(vr && Normalised(vrDirection, direction)) && !Normalised(forward, direction)) direction = glm::vec3(0.0f);
    physics.Release(carried + kThrowSpeed * direction);
  }
  return result;
}

}  // namespace qv
