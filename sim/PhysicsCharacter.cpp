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

// Built on the first call and kept, so changing stance does not make a new capsule each time.
const CharacterCapsule& StandingCapsule() {
  static const CharacterCapsule capsule = MakeCharacterCapsule(kStandingHeight);
  return capsule;
}

const CharacterCapsule& CrouchingCapsule() {
  static const CharacterCapsule capsule = MakeCharacterCapsule(kCrouchingHeight);
  return capsule;
}

}  // namespace

// The inner body's id has to be read before the character is destroyed. The listener forgets the
// id too, or a later body given the same one would be ignored. Triggers the character stood in get
// no leaving event.
void PhysicsWorld::Impl::ReleaseCharacter() {
  if (!character) return;
  ids.Release(character->InnerBodyId());
  character.reset();
  listener.ignoredBody = kInvalidBodyId;
  characterSensors.clear();
}

void PhysicsWorld::CreateCharacter(const glm::vec3& position, Entity entity) {
  if (!impl_->physicsSystem) return;
  if (!IsFinite(position)) {
    Log(kLogWarn, "Physics: the character's position is not a finite number; no character is made");
    return;
  }
  // The old character goes first, which frees its id for the new one. If no id is left, the world
  // has no character afterwards, whereas a bad position above keeps the old one.
  impl_->ReleaseCharacter();
  const BodyId inner = impl_->ids.Allocate();
  if (inner == kInvalidBodyId) {
    Log(kLogWarn, "Out of physics bodies");
    return;
  }
  impl_->character = std::make_unique<CharacterBody>(*impl_->physicsSystem, MakeCharacterCapsule(kStandingHeight),
                                                     position, inner, impl_.get());
  // Has to match the standing capsule just made, since SetCrouching does nothing when the asked
  // stance equals this flag.
  impl_->crouching = false;
  impl_->listener.ignoredBody = inner;
  impl_->playerEntity = entity;
  impl_->characterSensors.clear();
  // Both ends of the interpolation start at the same point, so CharacterPosition does not glide in
  // from an earlier place.
  impl_->characterPrevPosition = impl_->characterPosition = position;
}

void PhysicsWorld::DestroyCharacter() { impl_->ReleaseCharacter(); }

void PhysicsWorld::SetCharacterPosition(const glm::vec3& position) {
  if (!impl_->character) return;
  if (!IsFinite(position)) {
    Log(kLogWarn, "Physics: the character's new position is not a finite number; it stays where it is");
    return;
  }
  // The trigger set is left alone here: the next step compares it with the new place and reports
  // what was left and entered.
  impl_->character->SetPosition(position);
  impl_->character->SetLinearVelocity(glm::vec3(0.0f));
  impl_->characterPrevPosition = impl_->characterPosition = position;
}

glm::vec3 PhysicsWorld::CharacterPosition() const {
  // Share of a 1/60 s step left in the accumulator: 0.005 s gives 0.3, so the result lies 30% of
  // the way from the previous step's position to the latest.
  const float alpha = std::clamp(impl_->accumulator * 60.0f, 0.0f, 1.0f);
  return impl_->characterPrevPosition + alpha * (impl_->characterPosition - impl_->characterPrevPosition);
}

glm::vec3 PhysicsWorld::CharacterVelocity() const {
  return impl_->character ? impl_->character->LinearVelocity() : glm::vec3(0.0f);
}

bool PhysicsWorld::CharacterOnGround() const {
  return impl_->character && impl_->character->GetGroundState() == GroundState::kOnGround;
}

// Returns the stance in force afterwards, not whether the call succeeded: true after a request to
// stand means there was no room.
bool PhysicsWorld::SetCrouching(bool crouch) {
  if (!impl_->character || crouch == impl_->crouching) return impl_->crouching;
  // Crouching always fits; standing up under a low ceiling does not and keeps the crouch.
  if (!impl_->character->SetShape(crouch ? CrouchingCapsule() : StandingCapsule(), kStanceOverlap)) {
    return impl_->crouching;
  }
  impl_->crouching = crouch;
  return crouch;
}

void PhysicsWorld::StepCharacter(CharacterInput& input) {
  // The caller must make sure a character exists; there is no check here. Bad values are also
  // replaced in the caller's input.
  CharacterBody& character = *impl_->character;
  if (!IsFinite(input.desiredVelocity) || !std::isfinite(input.jumpSpeed)) {
    Log(kLogWarn, "Physics: the character's wished velocity or jump speed is not a finite number; it stands still");
    input.desiredVelocity = glm::vec3(0.0f);
    input.jumpSpeed = CharacterInput{}.jumpSpeed;
  }
  // Must come before the new velocity is worked out, which reads the ground's velocity.
  character.UpdateGroundVelocity(kFixedStep);
  character.SetLinearVelocity(CharacterStepVelocity(character.GetGroundState(), character.LinearVelocity(),
                                                    character.GroundVelocity(), impl_->gravity, kFixedStep, input));
  // The held body's id goes along with the move; kInvalidBodyId stands for empty hands or a held
  // entity without a body.
  const BodyRecord* held = heldEntity_ != kNullEntity ? FindBody(heldEntity_) : nullptr;
  character.ExtendedUpdate(kFixedStep, impl_->gravity, kPlayerUpdate, held ? held->bodyId : kInvalidBodyId);
  // Saved before the new position overwrites it, as CharacterPosition blends between the two.
  impl_->characterPrevPosition = impl_->characterPosition;
  impl_->characterPosition = character.Position();

  // Triggers: entered ones first, then the ones left, each named by its entity.
  std::unordered_set<BodyId> inside;
  // Sensors without an entity are dropped here, so the lookup with at() below cannot throw.
  for (BodyId sensor : character.OverlappingSensors()) {
    if (impl_->bodyEntities.count(sensor)) inside.insert(sensor);
  }
  for (BodyId sensor : inside) {
    // Only changes make events: with 4 and 7 before and 7 and 9 now, 9 is entered, 4 is left and 7
    // stays silent.
    if (!impl_->characterSensors.count(sensor)) {
      impl_->triggerEvents.push_back({impl_->bodyEntities.at(sensor), impl_->playerEntity, true});
    }
  }
  for (BodyId sensor : impl_->characterSensors) {
    if (inside.count(sensor)) continue;
    const auto entity = impl_->bodyEntities.find(sensor);
    if (entity != impl_->bodyEntities.end())
      impl_->triggerEvents.push_back({entity->second, impl_->playerEntity, false});
  }
  // Replaced last, because both loops compare against the previous step's set.
  impl_->characterSensors = std::move(inside);
}

}  // namespace qv
