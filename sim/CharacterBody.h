#pragma once
// The player's character body: a capsule that is moved by queries, not by the solver.
//
// Each update sweeps the capsule through the Bullet world and slides it along what it hits,
// walks it up steps, keeps it on the floor when the floor drops away a little, refuses slopes
// that are too steep, pushes dynamic bodies with a bounded force and reports what it stands
// on. A kinematic inner body of the same capsule follows it, so that other bodies collide with
// the character. The character's own position is its feet; its capsule stands on them.
//
// All queries run on the calling thread; the character never takes part in the solver's
// step, so it must be updated between two Bullet steps (main thread).
#include <glm/vec3.hpp>

#include <memory>
#include <vector>

#include "sim/BodyId.h"
#include "sim/CharacterInput.h"

class btCapsuleShape;
class btCollisionObject;
class btDiscreteDynamicsWorld;
class btRigidBody;

namespace qv {

/// What the character stands on after its last update.
enum class GroundState {
  /// On a floor flat enough to walk on.
  kOnGround,
  /// Its feet touch only a slope steeper than kMaxSlopeAngle.
  kOnSteepGround,
  /// It touches something, but nothing under its feet.
  kNotSupported,
  /// It touches nothing.
  kInAir,
};

/// A character capsule along Y whose bottom is at the feet and whose top is `height` above them.
struct CharacterCapsule {
  float height = 0.0f;
  float radius = 0.0f;
  /// Half the length of the straight part between the two half spheres (m).
  float halfHeight = 0.0f;
  /// Centred on its own origin: it lies height / 2 above the feet.
  std::shared_ptr<btCapsuleShape> shape;
  float CentreHeight() const { return 0.5f * height; }
};

/// Radius of every character capsule (m).
inline constexpr float kCharacterRadius = 0.3f;
/// Capsule heights of the two stances (m).
inline constexpr float kStandingHeight = 1.8f;
inline constexpr float kCrouchingHeight = 1.2f;
/// A capsule of radius kCharacterRadius, `height` tall, standing on the feet.
CharacterCapsule MakeCharacterCapsule(float height);

/// How the character is built; the defaults are the player's.
struct CharacterSettings {
  /// kg; what it weighs on bodies it stands on and how hard a push it can give.
  float mass = 80.0f;
  /// Largest force it pushes dynamic bodies with (N).
  float maxStrength = 200.0f;
  /// Steepest slope it can stand on and walk up (rad; 50 degrees).
  float maxSlopeAngle = 0.8726646f;
  /// Gap kept between its capsule and everything solid (m).
  float padding = 0.02f;
  /// Contacts nearer than this above the feet can support it (m).
  float supportHeight = 0.3f;
  /// Contacts are gathered this far beyond the capsule (m).
  float predictiveDistance = 0.1f;
  /// Fraction of a penetration undone per update.
  float penetrationRecovery = 1.0f;
  /// Sweep-and-slide passes per move; a move ends earlier when nothing is left of it.
  int collisionIterations = 5;
};

/// What an update does beyond moving: floor snapping and stairs.
struct CharacterUpdateSettings {
  /// How far down it looks for the floor when the floor drops away under it (m).
  float stickToFloorStepDown = 0.5f;
  /// Highest step it walks up (m).
  float walkStairsStepUp = 0.45f;
  /// Smallest distance it steps forward onto a step, so that a small time step still lands it
  /// on top (m).
  float minStepForward = 0.02f;
  /// How far ahead it looks for a flat place when a step's edge is too steep to stand on (m).
  float stepForwardTest = 0.15f;
  /// Cosine of the largest angle between the direction of motion and a wall it still climbs
  /// as a step (75 degrees).
  float cosForwardContactAngle = 0.258819f;
  /// Extra distance below the step height searched for the step's top (m).
  float walkStairsStepDownExtra = 0.0f;
};

/// One body the character touches or nearly touches.
struct CharacterContact {
  /// Points away from the other body, towards the character.
  glm::vec3 normal{0.0f, 1.0f, 0.0f};
  /// World-space point on the other body (m).
  glm::vec3 point{0.0f};
  /// Gap between the padded capsule and the body; negative when they overlap (m).
  float distance = 0.0f;
  /// Velocity of the other body at the point (m/s).
  glm::vec3 velocity{0.0f};
  BodyId body = kInvalidBodyId;
  bool dynamic = false;
  /// The other body; valid only while the query that found it runs (null in Contacts()).
  const btCollisionObject* object = nullptr;
};

class CharacterBody {
 public:
  /// Query filter and sweep result, defined with the queries in the .cpp.
  struct Query;
  struct Hit;

  /// Creates the character at `position` (feet) and adds its kinematic inner body to `world`
  /// on the moving layer with the id `innerBodyId`; `userPointer` becomes the inner body's
  /// user pointer (what the world's contact callbacks look for).
  CharacterBody(btDiscreteDynamicsWorld& world, const CharacterCapsule& capsule, const glm::vec3& position,
                BodyId innerBodyId, void* userPointer, const CharacterSettings& settings = {});
  /// Takes the inner body out of the world.
  ~CharacterBody();
  CharacterBody(const CharacterBody&) = delete;
  CharacterBody& operator=(const CharacterBody&) = delete;

  glm::vec3 Position() const { return position_; }
  /// Puts the feet at `position`, the inner body with them. Ground contacts are kept until the
  /// next update.
  void SetPosition(const glm::vec3& position);
  glm::vec3 LinearVelocity() const { return velocity_; }
  void SetLinearVelocity(const glm::vec3& velocity) { velocity_ = velocity; }

  GroundState GetGroundState() const { return groundState_; }
  /// On a walkable floor or a steep slope.
  bool IsSupported() const {
    return groundState_ == GroundState::kOnGround || groundState_ == GroundState::kOnSteepGround;
  }
  /// Normal of the supporting contact; up when there is none.
  glm::vec3 GroundNormal() const { return groundNormal_; }
  /// Velocity of what the character stands on, as of the last UpdateGroundVelocity (m/s).
  glm::vec3 GroundVelocity() const { return groundVelocity_; }
  /// Contacts after the last update.
  const std::vector<CharacterContact>& Contacts() const { return contacts_; }

  /// Re-reads the velocity of the supporting body at the feet. A kinematic body moved since the
  /// last Bullet step counts with the velocity of that move over `step` seconds.
  void UpdateGroundVelocity(float step);
  /// Moves the character by its velocity over dt: sweep and slide, pushing dynamic bodies,
  /// stick to the floor, walk up steps; then the inner body follows. `ignoredBody` (for example
  /// a held body) is not collided with; sensors and the inner body never are. `gravity` (m/s^2)
  /// weighs on the dynamic body it stands on.
  void ExtendedUpdate(float dt, const glm::vec3& gravity, const CharacterUpdateSettings& update,
                      BodyId ignoredBody = kInvalidBodyId);

  /// Switches to another capsule when it overlaps nothing solid by more than `maxPenetration`
  /// (m) where the character stands; the inner body gets it too. False (and no change) when it
  /// does not fit.
  bool SetShape(const CharacterCapsule& capsule, float maxPenetration, BodyId ignoredBody = kInvalidBodyId);
  const CharacterCapsule& Shape() const { return capsule_; }

  /// Ids of the sensors the capsule overlaps now (all layers).
  std::vector<BodyId> OverlappingSensors() const;

  BodyId InnerBodyId() const { return innerBodyId_; }
  btRigidBody& InnerBody() { return *inner_; }
  const CharacterSettings& Settings() const { return settings_; }

 private:
  /// Sweeps and slides by a displacement; projects the velocity on what it hits.
  void MoveAndSlide(const glm::vec3& displacement, float dt, const Query& query);
  /// Pushes the capsule out of anything it sinks into.
  void RecoverFromPenetration(const Query& query);
  /// Reads the contacts at the current position and the ground state from them.
  void RefreshContacts(const Query& query);
  bool StickToFloor(float stepDown, const Query& query);
  bool CanWalkStairs(const glm::vec3& desiredVelocity, const CharacterUpdateSettings& update) const;
  bool WalkStairs(const glm::vec3& stepForward, const CharacterUpdateSettings& update, const Query& query);
  /// Distance the padded capsule can travel from `from` along `displacement` before it hits
  /// something, kept a hair's breadth from what it hits.
  Hit Sweep(const glm::vec3& from, const glm::vec3& displacement, const Query& query) const;
  std::vector<CharacterContact> GatherContacts(const btCapsuleShape& shape, float centreHeight, const glm::vec3& feet,
                                               float threshold, const Query& query) const;
  void PushBody(const btCollisionObject& body, const glm::vec3& normal, const glm::vec3& point, float dt);
  void PlaceInnerBody();
  bool IsWalkable(const glm::vec3& normal) const;

  btDiscreteDynamicsWorld& world_;
  CharacterSettings settings_;
  CharacterCapsule capsule_;
  /// The capsule grown by the padding: what every movement query sweeps.
  std::unique_ptr<btCapsuleShape> padded_;
  std::unique_ptr<btRigidBody> inner_;
  BodyId innerBodyId_ = kInvalidBodyId;
  float cosMaxSlope_ = 0.0f;

  glm::vec3 position_{0.0f};
  glm::vec3 velocity_{0.0f};
  GroundState groundState_ = GroundState::kInAir;
  glm::vec3 groundNormal_{0.0f, 1.0f, 0.0f};
  glm::vec3 groundVelocity_{0.0f};
  std::vector<CharacterContact> contacts_;
  /// What it stands on and where, between RefreshContacts and the end of the same update.
  const btCollisionObject* groundObject_ = nullptr;
  glm::vec3 groundPoint_{0.0f};
  /// Length of the step being taken (s): kinematic bodies' velocities are their moves over it.
  float lastStep_ = 0.0f;
  /// Dynamic bodies already pushed during this update: each gets one push per update.
  std::vector<const btCollisionObject*> pushed_;
};

/// Velocity the player's character is given before a fixed step moves it (m/s): on the ground
/// it rides what it stands on (ground velocity capped at 25 m/s) plus its wished velocity, and
/// a jump request is used up there; in the air it keeps its vertical speed and steers 1/15 of
/// the way towards the wish. Gravity adds one step's worth either way.
glm::vec3 CharacterStepVelocity(GroundState state, const glm::vec3& velocity, const glm::vec3& groundVelocity,
                                const glm::vec3& gravity, float dt, CharacterInput& input);

}  // namespace qv
