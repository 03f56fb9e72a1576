#pragma once
// The local player's visible body: set up at every level start from a level node marked as the
// player model, else "player.glb" from the asset folder, else a capsule that only casts a
// shadow; then moved every frame: facing, locomotion clip, camera cutout and visibility, the
// aiming arm, both hands on a held object, and the point the held object is carried to.
//
// The per-frame steps are plain functions of the state below and of what the application hands
// them, so they run without a window. Main thread only.
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Entity.h"

namespace qv {

class Scene;
class PhysicsWorld;
struct Camera;
struct Material;
class Mesh;

/// Body state of the current level; a level start resets it.
struct PlayerBody {
  /// The entity whose subtree is the body: "PlayerAvatar", or the player entity for the capsule.
  Entity entity = kNullEntity;
  /// An entity of the body has a Skin.
  bool hasRig = false;
  /// Where the body faces (degrees, the camera's convention).
  float yaw = 0.0f;
  /// Speeds (m/s) of the body model's walk and run clips; a player.glb may set its own.
  float walkReferenceSpeed = 1.4f;
  float runReferenceSpeed = 2.6f;
  /// The locomotion clip last asked for.
  std::string clip;
  /// Seconds the character has been off the ground.
  float airTime = 0.0f;
  bool hasJumpClip = false;
  bool hasCrouchWalkClip = false;
  /// Shoulder, elbow and hand joints; null where the body has none.
  std::array<Entity, 3> leftArm{kNullEntity, kNullEntity, kNullEntity};
  std::array<Entity, 3> rightArm{kNullEntity, kNullEntity, kNullEntity};
  Entity head = kNullEntity;
  /// The body's private material copies (owned by its MeshRenderer parts).
  std::vector<Material*> materials;
  /// Recomputed every frame: the arms are seen and may be posed.
  bool armsShown = false;
  /// 0 arm down .. 1 arm raised along the view.
  float aimWeight = 0.0f;
};

/// The capsule body's mesh and "Player" material: made on first use, shared by every capsule
/// body of the run and released by the owner with the scene, before the renderer goes.
struct PlayerCapsule {
  std::shared_ptr<Mesh> mesh;
  std::shared_ptr<Material> material;
  /// Makes the mesh and material when missing. The owner calls it before a level is imported:
  /// the import reserves the mesh pool for exactly its own meshes, so a capsule placed after it
  /// would grow the pool and copy every mesh in it.
  void Make();
  void Release() {
    mesh.reset();
    material.reset();
  }
};

/// What the body setup needs of the run.
struct PlayerBodySetup {
  Entity player = kNullEntity;
  /// No body at all: the level disables the player, or the run is a benchmark.
  bool noBody = false;
  std::filesystem::path assetFolder;
  float cameraYaw = 0.0f;
};

/// Level start: resets `body` (keeping the reference speeds) and gives the player its body.
void SetUpPlayerBody(PlayerBody& body, Scene& scene, PlayerCapsule& capsule, const PlayerBodySetup& setup);
/// Reads the bones, the rig flag and the private material copies of the body under `root`, and
/// logs the summary line.
void ScanPlayerBody(PlayerBody& body, Scene& scene, Entity root);

/// Children of every entity with a Parent, built once for one walk over a hierarchy.
using ChildMap = std::unordered_map<Entity, std::vector<Entity>>;
ChildMap MakeChildMap(const Scene& scene);
/// Every entity of the subtree under `root` (itself first), depth first, each once, at most
/// `maxDepth` levels below it, so a Parent cycle cannot make the walk endless.
std::vector<Entity> SubtreeOf(const ChildMap& children, Entity root, int maxDepth = 64);

/// What the body update reads of the frame.
struct PlayerBodyFrame {
  float cameraYaw = 0.0f;
  bool thirdPerson = false;
  bool cameraHeld = false;
  bool flying = false;
  bool crouched = false;
  bool showBody = true;
  bool aiming = false;
  bool vrRunning = false;
  bool vrHands = false;
  bool holding = false;
  glm::vec3 velocity{0.0f};
  bool onGround = true;
};

/// A clip the body asks the animation player for.
struct BodyClipRequest {
  std::string clip;
  float rate = 1.0f;
  float fade = 0.2f;  // seconds
};

/// The body's facing, first-person offset, camera cutout, locomotion clip and visibility for
/// one frame of `dt` seconds (scaled time). Returns the clip to play, empty without a rigged
/// body.
BodyClipRequest UpdatePlayerBody(PlayerBody& body, Scene& scene, const PlayerBodyFrame& frame, float dt);

/// Plays the clip the body update asked for on the body's own joints: looping, at its rate, no
/// root motion. Asked again every frame, a playing clip keeps its time; nothing for an empty
/// request.
void PlayBodyClip(Scene& scene, const PlayerBody& body, const BodyClipRequest& request);

/// Both hands on the held object `held`, each arm bent toward its side of it. Only with a rig,
/// arms shown, something held and all six arm joints; then refreshes the world transforms. Call
/// after the world transforms of the frame's clips are up to date.
void ReachForHeldObject(const PlayerBody& body, Scene& scene, Entity held);

/// Moves the aim weight for one frame of real time: up at 9 per second while aiming, down at 5.
float StepAimWeight(float weight, bool aiming, float dt);

/// The right arm is raised this frame: some aim weight, a rig, arms shown, empty hands and the
/// three right arm joints.
bool ArmAims(const PlayerBody& body, const Scene& scene, Entity held);
/// Raises the right arm toward `aimPoint` (world) by the aim weight; the hand's child named
/// `aimItem` (none when empty) points at it. Call when ArmAims.
void AimArm(const PlayerBody& body, Scene& scene, const glm::vec3& aimPoint, const std::string& aimItem);

/// Half the largest extent of a held object's meshes in the world, between 0.05 and 1 m; 0.25 m
/// when nothing is held or it has no meshes or no usable scale.
float HeldObjectRadius(const Scene& scene, Entity held);

/// The VR right hand, when the application has one this frame.
struct VrHoldHand {
  bool valid = false;
  glm::vec3 position{0.0f};
};

/// Where a held object is carried: by the VR hand, low in front of a rigged body's hands, or 2 m
/// in front of the eye along the view. Not finite when its inputs are not.
glm::vec3 HoldPoint(const PlayerBody& body, const glm::vec3& eye, const glm::vec3& characterPosition,
                    const glm::vec3& forward, float radius, const VrHoldHand& vrHand = {});

/// Pole and target of one arm reaching for a held object of radius `radius` at `centre`;
/// side is -1 for the left arm, +1 for the right.
struct ArmReach {
  glm::vec3 pole{0.0f};
  glm::vec3 target{0.0f};
};
ArmReach TwoHandReach(float yaw, const glm::vec3& shoulder, const glm::vec3& centre, float radius, float side);

/// The body's side axis (-sin y, 0, cos y) and back axis (-cos y, 0, -sin y) for a yaw in
/// degrees; the body faces minus the back axis.
glm::vec3 BodySide(float yaw);
glm::vec3 BodyBack(float yaw);

}  // namespace qv
