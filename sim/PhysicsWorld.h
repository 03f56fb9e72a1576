#pragma once
// The rigid-body world of the running level, on Bullet.
//
// The application owns one PhysicsWorld for the whole run; StartLevel replaces its contents at every
// level start and Step advances it once per frame at a fixed 60 Hz. Outside the simulation
// bodies are named by entity; body ids (BodyId.h) never leave this subsystem's records.
// Everything here runs on the main thread.
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <memory>
#include <vector>

#include "scene/Entity.h"
#include "scene/GameplayComponents.h"
#include "sim/BodyId.h"
#include "sim/CharacterInput.h"
#include "sim/VehicleTelemetry.h"

namespace qv {

struct BodyPlan;
struct ShapeResult;

class Scene;
struct BodySlot;

/// Simulation rate: one fixed step lasts this long (s).
inline constexpr float kFixedStep = 1.0f / 60.0f;
/// At most this many fixed steps run per Step call.
inline constexpr int kMaxStepsPerFrame = 4;
/// A frame's time is cut to this before it is added to the accumulator (s).
inline constexpr float kMaxFrameTime = 0.25f;
/// Impact events kept until they are taken; older ones are dropped first.
inline constexpr size_t kMaxImpactEvents = 4096;

/// A body entered or left a trigger.
struct TriggerEvent {
  Entity sensor = kNullEntity;
  Entity other = kNullEntity;
  bool entered = false;
};

/// Two solid bodies hit each other at least kImpactThreshold hard.
struct ImpactEvent {
  Entity a = kNullEntity;  // null when the body has no entity
  Entity b = kNullEntity;
  glm::vec3 point{0.0f};  // world contact point (m)
  /// Relative normal speed times the reduced mass of the pair (kg m/s).
  float impact = 0.0f;
};

/// What a ray met first. When `hit` is false the other fields are not meaningful.
struct RaycastHit {
  /// The body's entity; null when the body has none.
  Entity entity = kNullEntity;
  glm::vec3 point{0.0f};   // world hit point (m)
  glm::vec3 normal{0.0f};  // unit world surface normal there
  float distance = 0.0f;   // from the ray's origin (m)
  bool hit = false;
};

/// Longest ray a query casts (m); longer ones are cut to it.
inline constexpr float kMaxRayDistance = 10000.0f;

/// The world's record of one entity's body.
struct BodyRecord {
  BodyId bodyId = kInvalidBodyId;
  /// The body type after the world's adjustments (never None).
  BodyType kind = BodyType::Static;
  /// The body is in the simulation.
  bool added = true;
  /// prevPosition/prevRotation hold a real earlier pose.
  bool interpolationValid = false;
  /// Entity pose after the previous and the latest fixed step (dynamic bodies only).
  glm::vec3 prevPosition{0.0f};
  glm::vec3 position{0.0f};
  glm::quat prevRotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  /// Made kinematic for a network peer that does not own it.
  bool networkKinematic = false;
};

class PhysicsWorld {
 public:
  struct Impl;

  PhysicsWorld();
  ~PhysicsWorld();
  PhysicsWorld(const PhysicsWorld&) = delete;
  PhysicsWorld& operator=(const PhysicsWorld&) = delete;

  /// Rebuilds the world for a freshly loaded scene: clears it, makes one body per entity with a
  /// `PhysicsBody` and adds them all. Call at every level start.
  void StartLevel(Scene& scene);

  /// Drops every body, vehicle and the character. Mesh colliders keep their render meshes alive,
  /// so the owner calls it before the renderer that holds those meshes' GPU data shuts down.
  void Clear();

  /// Gives an entity spawned after StartLevel its body (added and awake). True when the entity has
  /// or got a body.
  bool AddBody(Scene& scene, Entity entity);
  /// Removes and destroys an entity's body; no leave event is produced for it.
  void RemoveBody(Entity entity);
  /// The entity's record, or null.
  BodyRecord* FindBody(Entity entity);
  const BodyRecord* FindBody(Entity entity) const;
  /// The entity has a body of any kind.
  bool HasBody(Entity entity) const;
  /// The entity has a body that the simulation moves (not static, kinematic, a trigger, or made
  /// kinematic for the network).
  bool IsDynamic(Entity entity) const;
  /// Teleports the entity's body to an entity pose and wakes it, with every body whose box
  /// touches its box where it was or where it goes; a dynamic body stops. The pose is not
  /// interpolated from the previous one. Nothing without a body; a position or rotation that
  /// is not finite is refused with a warning.
  void SetBodyTransform(Entity entity, const glm::vec3& position, const glm::quat& rotation);
  /// Takes a body out of the simulation or puts it back, keeping it.
  void SetBodyEnabled(Entity entity, bool enabled);
  /// Stores a `PhysicsBody` lock2d mode and applies it to a dynamic body.
  void SetLock2D(Scene& scene, Entity entity, Lock2D mode);
  /// Number of bodies.
  int BodyCount() const;

  /// Advances the world by a frame's time (s): fixed steps from the accumulator, kinematic
  /// following, the held body, events, and interpolated poses written into `Transform`s.
  /// Needs StartLevel first.
  void Step(float dt, Scene& scene, CharacterInput& input);
  /// Moves out the trigger events collected since the last call, oldest first.
  std::vector<TriggerEvent> TakeTriggerEvents();
  /// Moves out the impact events collected since the last call (at most kMaxImpactEvents).
  std::vector<ImpactEvent> TakeImpactEvents();

  // The player's character body, moved inside every fixed step of Step (PhysicsCharacter.cpp).
  // Without a character the readers give zero or false and the rest does nothing.
  /// Creates the player's character standing with its feet at `position`, owned by `entity`;
  /// replaces any existing one.
  void CreateCharacter(const glm::vec3& position, Entity entity);
  /// Releases the character; sensors it was in hear no leave event.
  void DestroyCharacter();
  /// Teleports the character (feet); its velocity becomes 0 and no interpolation follows.
  void SetCharacterPosition(const glm::vec3& position);
  /// The feet, interpolated between the last two fixed steps (read also without a character).
  glm::vec3 CharacterPosition() const;
  /// The character's velocity (m/s).
  glm::vec3 CharacterVelocity() const;
  /// The character stands on walkable ground (not a steep slope, not in the air).
  bool CharacterOnGround() const;
  /// Asks for the crouching or the standing capsule; returns the stance in force afterwards
  /// (standing up is refused where the standing capsule does not fit).
  bool SetCrouching(bool crouch);

  /// Speed, engine and wheel contact of the entity's vehicle; not valid (all zero) without one.
  VehicleTelemetry VehicleStatus(Entity entity) const;

  // Queries and object control (PhysicsQueries.cpp).
  /// The closest solid body along a ray from `origin` in `direction` (any length) up to
  /// `maxDistance` metres (at most kMaxRayDistance). Every layer is seen; sensors and the
  /// character are not. A direction of zero length, values that are not finite or a distance
  /// that is not above 0 give no hit.
  RaycastHit Raycast(const glm::vec3& origin, const glm::vec3& direction, float maxDistance) const;
  /// Linear velocity (m/s): the character's for the character's entity, else the body's; zero
  /// without either.
  glm::vec3 Velocity(Entity entity) const;
  /// Sets a dynamic body's velocity (m/s) and wakes it; other bodies are left alone. A value that
  /// is not finite is refused with a warning.
  void SetVelocity(Entity entity, const glm::vec3& velocity);
  /// Adds an impulse (kg m/s) at a dynamic body's centre of mass; as SetVelocity otherwise.
  void AddImpulse(Entity entity, const glm::vec3& impulse);
  /// Starts holding a dynamic body that is in the simulation; it keeps its rotation relative to
  /// the view rotation of the hold target. False, with nothing changed, for any other entity.
  bool Grab(Entity entity);
  /// Lets the held body go with `velocity` (m/s); a velocity that is not finite is refused with a
  /// warning and the body is let go at rest. Nothing is held afterwards in every case.
  void Release(const glm::vec3& velocity);
  /// Another peer owns a dynamic body now: it becomes kinematic and follows its entity, its
  /// vehicle stops and the player lets go of it. Nothing for other bodies.
  void MakeKinematic(Entity entity);
  /// This peer owns a body MakeKinematic turned again: it is dynamic with its vehicle working.
  /// Bodies that the level made kinematic stay kinematic.
  void RestoreDynamic(Entity entity);

  /// The entity the player holds (null lets go). Step drops it when its body is gone or it is
  /// more than 4 m from the hold point.
  void SetHeldEntity(Entity entity) { heldEntity_ = entity; }
  Entity HeldEntity() const { return heldEntity_; }
  /// Where the held body should be (m) and the player's view rotation, which the held body keeps
  /// its rotation relative to. The owner sets them every frame before Step. Values that are not
  /// finite are refused with a warning; the last target stays.
  void SetHoldTarget(const glm::vec3& point, const glm::quat& viewRotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f));

  /// The state behind this object (PhysicsWorldImpl.h), for tests that check Bullet's side.
  Impl& ImplForTests() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
  // The hold: what the owner set, and this subsystem's state of it.
  Entity heldEntity_ = kNullEntity;
  glm::vec3 holdTarget_{0.0f};
  glm::quat viewRotation_{1.0f, 0.0f, 0.0f, 0.0f};
  /// The hold target at the last velocity sample.
  glm::vec3 holdPrevTarget_{0.0f};
  /// Smoothed velocity of the hold target (m/s).
  glm::vec3 holdVelocity_{0.0f};
  /// Seconds since the last velocity sample.
  float holdSampleTime_ = 0.0f;
  /// The held body's rotation relative to viewRotation_, taken when it was grabbed.
  glm::quat heldRelativeRotation_{1.0f, 0.0f, 0.0f, 0.0f};
  /// Nothing was held at the previous Step.
  bool notHolding_ = true;

  struct Created {
    BodyId id = kInvalidBodyId;
    bool created = false;
  };
  /// The slot of the entity's body when the body is dynamic, else null.
  BodySlot* DynamicSlot(Entity entity);
  Created CreateBody(Scene& scene, Entity entity, bool animated);
  /// Decides an entity's body (logging why it gets none); false when it gets none.
  bool PlanBody(Scene& scene, Entity entity, bool animated, BodyPlan& plan);
  /// Makes the planned body from its collider, or logs why the collider failed.
  Created MakePlannedBody(Scene& scene, const BodyPlan& plan, ShapeResult collider);
  // The steps of Step, in order.
  void SampleHoldVelocity();
  void FollowKinematicTargets(Scene& scene, int stepsLeft);
  void DriveHeldBody(Scene& scene, float remainder, int stepsLeft);
  void RecordDynamicPoses();
  void WriteInterpolatedPoses(Scene& scene);
  /// The character's part of a fixed step: its velocity from the input, its move, its triggers.
  void StepCharacter(CharacterInput& input);

  // Vehicles (PhysicsVehicles.cpp).
  /// Makes the vehicle of a `Vehicle` entity with a dynamic body and its `Wheel` children, or
  /// logs why not.
  void CreateVehicle(Scene& scene, Entity entity);
  /// Before every fixed step: the `Vehicle` driver inputs to the vehicles; a driven car wakes.
  void ApplyVehicleInputs(Scene& scene);
  /// After the fixed steps: wheel poses into the wheel entities' Transforms (parent space).
  void WriteWheelPoses(Scene& scene);
};

}  // namespace qv
