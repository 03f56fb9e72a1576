#pragma once
// Components of game objects read by physics, navigation, animation, scripts, audio and the
// network. Plain values: copying copies every field (runtime fields included); lists and
// strings copy deeply; moving leaves the source's strings and lists empty. Units are metres,
// seconds and kilograms.
#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Entity.h"
#include "scene/Transform.h"

namespace qv {

/// Read by the physics world when it builds the level.
/// How a dynamic body is held to the X-Y plane: not at all, moving in X and Y and turning about
/// Z (plane), or moving in X and Y only (fixed).
enum class Lock2D : std::uint8_t { None, Plane, Fixed };

/// What kind of body an entity gets: none is made for None; Trigger is a sensor.
enum class BodyType : std::uint8_t { Static, Dynamic, Kinematic, Trigger, None };

/// The collider a body gets: the mesh's triangles (static and kinematic bodies only; a moving
/// one gets its hull), the mesh's convex hull, or a box, sphere or capsule around its points.
enum class BodyShape : std::uint8_t { Mesh, Convex, Box, Sphere, Capsule };

struct PhysicsBody {
  BodyType type = BodyType::Static;
  BodyShape shape = BodyShape::Mesh;
  float mass = 1.0f;  // kilograms, dynamic bodies
  float friction = 0.6f;
  float restitution = 0.1f;
  /// The player may grab and throw it.
  bool grabbable = true;
  /// Left out of the navigation mesh.
  bool navIgnore = false;
  /// A kinematic body below a skin joint that follows the animated joint.
  bool followsJoint = false;
  /// Set on the pieces a Breakable leaves.
  bool breakablePiece = false;
  Lock2D lock2d = Lock2D::None;
  /// Written by the physics world: its body for this entity, -1 while none exists.
  int bodyId = -1;
};

struct Vehicle {
  float engineTorque = 500.0f;  // N m
  float maxRpm = 6000.0f;
  float steeringAngle = 30.0f;  // degrees
  bool fourWheelDrive = false;
  float suspension = 0.3f;
  float stiffness = 1.5f;
  float damping = 0.5f;
  float grip = 1.0f;
  // Driver inputs, written by scripts; readers clamp forward and right to -1..1, brake and
  // hand brake to 0..1.
  float forward = 0.0f;
  float right = 0.0f;
  float brake = 0.0f;
  float handBrake = 0.0f;
};

struct Breakable {
  /// The impact at which it breaks.
  float strength = 80.0f;
  /// Seconds its pieces stay after the break.
  float lifetime = 10.0f;
  bool broken = false;
};

struct BreakablePiece {
  /// Game time (s) at which the piece starts to vanish; -1 = never.
  float despawnTime = -1.0f;
  // Runtime: a vanishing piece shrinks from the scale it had when it began to vanish.
  bool vanishing = false;
  glm::vec3 vanishScale{1.0f};
};

/// Locomotion clips chosen from how the entity moves.
struct CharacterAnimation {
  std::string idleClip;
  std::string walkClip;
  std::string runClip;
  std::string jumpClip;
  /// Speeds (m/s) at which the walk and run clips play at rate 1.
  float walkSpeed = 1.4f;
  float runSpeed = 4.0f;
  /// The locomotion update chooses clips; scripts may turn it off.
  bool automatic = true;

  // Locomotion state (runtime).
  glm::vec3 lastPosition{0.0f};  // world position at the previous update
  bool hasLastPosition = false;
  float smoothedSpeed = 0.0f;  // horizontal, m/s
  /// Seconds for which the vertical speed has stayed above 1.5 m/s.
  float airTime = 0.0f;
  std::string currentClip;
};

/// The local pose an animated entity had when its level was imported.
struct RestPose : Transform {};

struct Script {
  std::string name;
  /// Lua source text.
  std::string source;
};

struct SoundSource {
  /// Sound file, resolved against the level folder.
  std::string path;
  float volume = 1.0f;
  /// Size of the spatial sound in metres; the audio service derives its distances from it.
  float range = 10.0f;
  bool loop = false;
  /// Starts when the level starts.
  bool autoplay = false;
  /// Positional, else plain stereo.
  bool spatial = true;
  float pitch = 1.0f;
  /// Runtime: the sound's slot in the audio system, -1 while none.
  int soundIndex = -1;
};

struct NavAgent {
  float radius = 0.4f;
  float height = 1.8f;
  float speed = 3.0f;          // maximum
  float acceleration = 10.0f;  // maximum
  // Runtime.
  /// The agent's slot in the crowd, -1 while not added.
  int crowdIndex = -1;
  /// Height of the entity's origin above the navigation mesh where it was added.
  float footOffset = 0.0f;
  bool hasTarget = false;
  /// The point it walks to.
  glm::vec3 target{0.0f};
};

struct Replicated {
  /// 0 until the multiplayer layer assigns one.
  std::uint32_t networkId = 0;
  /// The node name for level objects, or "model:" and a model path for spawned models.
  std::string source;
  /// For a spawned model: its root entities, which replicate with it.
  std::vector<Entity> parts;
  /// One of another replicated object's parts; never announced on its own.
  bool isPart = false;
};

/// The node's custom properties whose keys do not begin with "qv_", as compact JSON text.
struct CustomProps {
  std::string json;
};

// Tags: their presence is what counts.

/// A spawn point of the player.
struct PlayerStart {};
/// The player's body model; it never gets a PhysicsBody.
struct PlayerModel {};
/// A wheel child of a Vehicle entity; it never gets a PhysicsBody.
struct Wheel {};
/// A template for spawning; physics, navigation and ray tracing ignore it.
struct Template {};
/// The local player's entity.
struct PlayerTag {};

}  // namespace qv
