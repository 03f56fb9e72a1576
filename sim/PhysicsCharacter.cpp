// The player's character in the physics world: creation, stance, teleports, read-back, and its
// part of every fixed step (velocity from the input, the move, entering and leaving triggers).
#include <algorithm>
#include <unordered_set>

#include "app/core/Log.h"
#include "sim/BulletMath.h"
#include "sim/PhysicsWorld.h"
#include "sim/PhysicsWorldImpl.h"

namespace qv {
namespace {

/// The player's floor snapping and stair climbing.
constexpr CharacterUpdateSettings kPlayerUpdate{};
/// Overlap accepted after a stance switch: 1.5 times the character padding (m).
constexpr float kStanceOverlap = 1.5f * CharacterSettings{}.padding;

const CharacterCapsule& StandingCapsule() {
  static const CharacterCapsule capsule = MakeCharacterCapsule(kStandingHeight);
  return capsule;
}

const CharacterCapsule& CrouchingCapsule() {
  static const CharacterCapsule capsule = MakeCharacterCapsule(kCrouchingHeight);
  return capsule;
}

}  // namespace

void PhysicsWorld::Impl::ReleaseCharacter() {
  if (!character) return;
  ids.Release(character->InnerBodyId());
  character.reset();
  listener.ignoredBody = kInvalidBodyId;
  characterSensors.clear();
}

void PhysicsWorld::CreateCharacter(const glm::vec3& position, Entity entity) {
  if (!impl->physicsSystem) return;
  if (!IsFinite(position)) {
    Log(kLogWarn, "Physics: the character's position is not a finite number; no character is made");
    return;
  }
  impl->ReleaseCharacter();
  const BodyId inner = impl->ids.Allocate();
  if (inner == kInvalidBodyId) {
    Log(kLogWarn, "Out of physics bodies");
    return;
  }
  impl->character = std::make_unique<CharacterBody>(*impl->physicsSystem, MakeCharacterCapsule(kStandingHeight),
                                                    position, inner, impl.get());
  impl->crouching = false;
  impl->listener.ignoredBody = inner;
  impl->playerEntity = entity;
  impl->characterSensors.clear();
  impl->characterPrevPosition = impl->characterPosition = position;
}

void PhysicsWorld::DestroyCharacter() { impl->ReleaseCharacter(); }

void PhysicsWorld::SetCharacterPosition(const glm::vec3& position) {
  if (!impl->character) return;
  if (!IsFinite(position)) {
    Log(kLogWarn, "Physics: the character's new position is not a finite number; it stays where it is");
    return;
  }
  impl->character->SetPosition(position);
  impl->character->SetLinearVelocity(glm::vec3(0.0f));
  impl->characterPrevPosition = impl->characterPosition = position;
}

glm::vec3 PhysicsWorld::CharacterPosition() const {
  const float alpha = std::clamp(impl->accumulator * 60.0f, 0.0f, 1.0f);
  return impl->characterPrevPosition + alpha * (impl->characterPosition - impl->characterPrevPosition);
}

glm::vec3 PhysicsWorld::CharacterVelocity() const {
  return impl->character ? impl->character->LinearVelocity() : glm::vec3(0.0f);
}

bool PhysicsWorld::CharacterOnGround() const {
  return impl->character && impl->character->GetGroundState() == GroundState::kOnGround;
}

bool PhysicsWorld::SetCrouching(bool crouch) {
  if (!impl->character || crouch == impl->crouching) return impl->crouching;
  // Crouching always fits; standing up under a low ceiling does not and keeps the crouch.
  if (!impl->character->SetShape(crouch ? CrouchingCapsule() : StandingCapsule(), kStanceOverlap)) {
    return impl->crouching;
  }
  impl->crouching = crouch;
  return crouch;
}

void PhysicsWorld::StepCharacter(CharacterInput& input) {
  CharacterBody& character = *impl->character;
  if (!IsFinite(input.desiredVelocity) || !std::isfinite(input.jumpSpeed)) {
    Log(kLogWarn, "Physics: the character's wished velocity or jump speed is not a finite number; it stands still");
    input.desiredVelocity = glm::vec3(0.0f);
    input.jumpSpeed = CharacterInput{}.jumpSpeed;
  }
  character.UpdateGroundVelocity(kFixedStep);
  character.SetLinearVelocity(CharacterStepVelocity(character.GetGroundState(), character.LinearVelocity(),
                                                    character.GroundVelocity(), impl->gravity, kFixedStep, input));
  const BodyRecord* held = heldEntity != kNullEntity ? FindBody(heldEntity) : nullptr;
  character.ExtendedUpdate(kFixedStep, impl->gravity, kPlayerUpdate, held ? held->bodyId : kInvalidBodyId);
  impl->characterPrevPosition = impl->characterPosition;
  impl->characterPosition = character.Position();

  // Triggers: entered ones first, then the ones left, each named by its entity.
  std::unordered_set<BodyId> inside;
  for (BodyId sensor : character.OverlappingSensors()) {
    if (impl->bodyEntities.count(sensor)) inside.insert(sensor);
  }
  for (BodyId sensor : inside) {
    if (!impl->characterSensors.count(sensor)) {
      impl->triggerEvents.push_back({impl->bodyEntities.at(sensor), impl->playerEntity, true});
    }
  }
  for (BodyId sensor : impl->characterSensors) {
    if (inside.count(sensor)) continue;
    const auto entity = impl->bodyEntities.find(sensor);
    if (entity != impl->bodyEntities.end()) impl->triggerEvents.push_back({entity->second, impl->playerEntity, false});
  }
  impl->characterSensors = std::move(inside);
}

}  // namespace qv
