/*
 * Gives the player a visible body and moves it with the view. SetUpPlayerBody chooses a model
 * marked in the level, else player.glb from the asset folder, else a capsule, and ScanPlayerBody
 * finds a model's joints and materials. From then on the functions share one PlayerBody:
 * UpdatePlayerBody turns and shows it and returns a clip request for PlayBodyClip.
 * ReachForHeldObject and AimArm then bend the arms, relying on the yaw and armsShown which that
 * update left behind.
 */
#include "app/PlayerBody.h"

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_access.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "app/core/Log.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "scene/Scene.h"
#include "scene/import/SceneLoading.h"
#include "sim/PlayerController.h"

namespace qv {
namespace {

// The capsule body.
constexpr float kCapsuleRadius = 0.3f;
constexpr float kCapsuleHeight = 1.8f;
constexpr int kCapsuleSegments = 24;
constexpr int kCapsuleRings = 12;

// The body in the frame.
constexpr float kTurnRate = 12.0f;               // of the remaining turn per second
// Below this speed the direction of motion is too unsteady to turn the body by, so it faces the
// view.
constexpr float kMotionFacingSpeed = 0.5f;       // m/s: faster, a third-person body faces its motion
constexpr float kFirstPersonBodyOffset = 0.22f;  // m along the body's local Z
constexpr float kFirstPersonCutout = 0.36f;      // m around the camera
constexpr float kVrCutout = 1000000.0f;          // the body never shows near a VR camera
constexpr float kAirborneTime = 0.12f;           // s off the ground before the jump clip
constexpr float kAirborneRiseSpeed = 1.5f;       // m/s upwards counts as airborne at once
constexpr float kJumpFade = 0.12f;               // s
constexpr float kClipFade = 0.2f;                // s
constexpr float kAimRaise = 9.0f;                // weight per second
constexpr float kAimLower = 5.0f;

// Ordered from shoulder to hand: the arm solvers take the joints in this order, and index 2 is
// used as the hand. Names must match exactly, including case.
const char* const kLeftArm[3] = {"LeftArm", "LeftForeArm", "LeftHand"};
const char* const kRightArm[3] = {"RightArm", "RightForeArm", "RightHand"};

using NameTable = std::unordered_map<std::string, Entity>;

Entity Lookup(const NameTable& names, const char* name) {
  const auto it = names.find(name);
  return it == names.end() ? kNullEntity : it->second;
}

// An entity between the player and the model, so UpdatePlayerBody can shift the body without
// writing to the player's own Transform. Callers must check for kNullEntity.
Entity CreateAvatar(Scene& scene, Entity player) {
  const Entity avatar = scene.CreateEntity("PlayerAvatar", Transform{});
  if (avatar != kNullEntity && scene.registry.Valid(player)) scene.registry.Emplace<Parent>(avatar, Parent{player});
  return avatar;
}

// A model from the level may already hang under another entity; its Parent is then redirected in
// place instead of a second one being added.
void SetParent(Scene& scene, Entity child, Entity parent) {
  if (Parent* existing = scene.registry.TryGet<Parent>(child)) {
    existing->entity = parent;
  } else {
    scene.registry.Emplace<Parent>(child, Parent{parent});
  }
}

bool ArmJointsExist(const Registry& registry, const std::array<Entity, 3>& arm) {
  return registry.Valid(arm[0]) && registry.Valid(arm[1]) && registry.Valid(arm[2]);
}

bool SceneHasClip(const Scene& scene, const char* name) {
  return std::any_of(scene.clips.begin(), scene.clips.end(),
                     [&](const AnimationClip& clip) { return clip.name == name; });
}

void ReadClipFlags(PlayerBody& body, const Scene& scene) {
  body.hasJumpClip = SceneHasClip(scene, "player_jump");
  body.hasCrouchWalkClip = SceneHasClip(scene, "player_crouch_walk");
}

}  // namespace

// Yaw 0 faces +X, so this unit vector is +Z there and -X at yaw 90. It points to the body's right,
// which is why the right arm uses side +1 and the left arm -1.
glm::vec3 BodySide(float yaw) {
  const float y = glm::radians(yaw);
  return {-std::sin(y), 0.0f, std::cos(y)};
}

glm::vec3 BodyBack(float yaw) {
  const float y = glm::radians(yaw);
  return {-std::cos(y), 0.0f, -std::sin(y)};
}

// Parent links only point upwards, so this inverts them for walking down. The map is a snapshot:
// it must be made again after any Parent is added or changed.
ChildMap MakeChildMap(const Scene& scene) {
  ChildMap children;
  const Storage<Parent>* parents = scene.registry.FindPool<Parent>();
  // The pool's packed order is the order Parents were added: an imported body's file order.
  for (std::size_t i = 0; parents && i < parents->Size(); ++i) {
    children[parents->AtPosition(i).entity].push_back(parents->At(i));
  }
  return children;
}

// Depth first, each parent before its children and the root always first. The visited set ends
// loops in the hierarchy and lists an entity once. An entity at maxDepth is still included but not
// its children, so a depth of 1 gives the root and its direct children.
std::vector<Entity> SubtreeOf(const ChildMap& children, Entity root, int maxDepth) {
  std::vector<Entity> order;
  std::unordered_set<Entity> visited;
  std::vector<std::pair<Entity, int>> stack{{root, 0}};
  while (!stack.empty()) {
    const auto [entity, depth] = stack.back();
    stack.pop_back();
    if (!visited.insert(entity).second) continue;
    order.push_back(entity);
    if (depth >= maxDepth) continue;
    const auto it = children.find(entity);
    if (it == children.end()) continue;
    // Reversed onto the stack, so children are visited in the order they were found.
    for (auto child = it->second.rbegin(); child != it->second.rend(); ++child) stack.push_back({*child, depth + 1});
  }
  return order;
}

// Creates only what is not there yet, so a capsule kept across levels reuses its mesh and
// material.
void PlayerCapsule::Make() {
  if (!mesh) mesh = Mesh::MakeCapsule(kCapsuleRadius, kCapsuleHeight, kCapsuleSegments, kCapsuleRings);
  if (!material) {
    material = std::make_shared<Material>();
    material->name = "Player";
    material->baseColor = {0.85f, 0.45f, 0.15f, 1.0f};
    material->roughness = 0.6f;
  }
}

void SetUpPlayerBody(PlayerBody& body, Scene& scene, PlayerCapsule& capsule, const PlayerBodySetup& setup) {
  // The reset below clears everything tied to the previous level's entities. The reference speeds
  // are carried over because only a player.glb sets them here.
  const float walk = body.walkReferenceSpeed, run = body.runReferenceSpeed;
  body = PlayerBody{};
  body.walkReferenceSpeed = walk;
  body.runReferenceSpeed = run;
  body.yaw = setup.cameraYaw;
  ReadClipFlags(body, scene);
  if (setup.noBody) return;

  Registry& registry = scene.registry;
  if (const Storage<PlayerModel>* models = registry.FindPool<PlayerModel>(); models && !models->Empty()) {
    // When several models are marked, the last one in the pool becomes the body and the others
    // stay where the level put them.
    const Entity model = models->At(models->Size() - 1);
    const Entity avatar = CreateAvatar(scene, setup.player);
    if (avatar == kNullEntity) return;
    SetParent(scene, model, avatar);
    // The place and turn the model had in the level would now act as an offset from the player, so
    // both are cleared. Its scale is kept.
    Transform& transform = registry.Get<Transform>(model);
    transform.position = glm::vec3(0.0f);
    transform.rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    body.entity = avatar;
    ScanPlayerBody(body, scene, avatar);
    return;
  }

  const std::filesystem::path file = setup.assetFolder / "player.glb";
  std::error_code error;
  // With an empty asset folder the path would be plain "player.glb", looked up in the working
  // directory. The error_code form reports a failed lookup as false instead of throwing.
  if (!setup.assetFolder.empty() && std::filesystem::exists(file, error)) {
    const Entity avatar = CreateAvatar(scene, setup.player);
    std::string properties;
    const std::vector<Entity> roots =
        avatar == kNullEntity ? std::vector<Entity>{} : LoadModel(scene, file.string(), avatar, &properties);
    // A model that did not load leaves an empty avatar behind; it is removed and the capsule below
    // takes over.
    if (roots.empty()) {
      if (avatar != kNullEntity) registry.Destroy(avatar);
    } else {
      ReadReferenceSpeeds(properties, body.walkReferenceSpeed, body.runReferenceSpeed);
      body.entity = avatar;
      ScanPlayerBody(body, scene, avatar);
      ReadClipFlags(body, scene);  // the model's clips joined the scene's
      return;
    }
  }

  if (!registry.Valid(setup.player)) return;
  capsule.Make();
  MeshRenderer renderer;
  renderer.parts.push_back({capsule.mesh, capsule.material});
  renderer.castShadows = true;
  // Starts hidden until UpdatePlayerBody decides. The capsule has no rig, so it only ever shows in
  // third person, outside VR and while the camera is not held.
  renderer.visible = false;
  renderer.hiddenByScript = false;
  registry.Emplace<MeshRenderer>(setup.player, std::move(renderer));
  body.entity = setup.player;
}

// Run again whenever the entities under `root` are replaced: the joints and material pointers
// stored here refer to them directly.
void ScanPlayerBody(PlayerBody& body, Scene& scene, Entity root) {
  Registry& registry = scene.registry;
  NameTable names;
  const std::vector<Entity> subtree = SubtreeOf(MakeChildMap(scene), root);
  for (Entity entity : subtree) {
    // Since emplace does not overwrite, the first entity in tree order wins when a name occurs
    // twice.
    if (const NameComponent* name = registry.TryGet<NameComponent>(entity)) names.emplace(name->name, entity);
  }
  for (int i = 0; i < 3; ++i) {
    body.leftArm[i] = Lookup(names, kLeftArm[i]);
    body.rightArm[i] = Lookup(names, kRightArm[i]);
  }
  // A neck joint is preferred to the head; without any of the three names the result is
  // kNullEntity.
  body.head = names.count("neck") ? names["neck"] : names.count("Neck") ? names["Neck"] : Lookup(names, "Head");
  body.hasRig = false;
  // The body counts as rigged when an entity with a Skin bears a name found under the root. This
  // flag decides whether clips, arms and the first-person body are used at all.
  for (Entity skinned : registry.View<Skin, NameComponent>()) {
    if (names.count(registry.Get<NameComponent>(skinned).name)) body.hasRig = true;
  }
  // Private copies: the body's cutout and fades must not touch other objects that shared them.
  body.materials.clear();
  for (const auto& [name, entity] : names) {
    MeshRenderer* renderer = registry.TryGet<MeshRenderer>(entity);
    if (!renderer) continue;
    for (MeshPart& part : renderer->parts) {
      if (!part.material) continue;
      part.material = std::make_shared<Material>(*part.material);
      // A plain pointer: the mesh part owns the copy, so it is valid only while that part keeps
      // this material.
      body.materials.push_back(part.material.get());
    }
  }
  Log(kLogInfo, "Player body: %zu parts, rigged %d, arms %d %d, head %d", names.size(), body.hasRig ? 1 : 0,
      body.leftArm[2] != kNullEntity ? 1 : 0, body.rightArm[2] != kNullEntity ? 1 : 0,
      body.head != kNullEntity ? 1 : 0);
}

// Call once per frame, before the arm functions. Only a rigged body gets a clip; otherwise the
// request comes back empty and PlayBodyClip ignores it.
BodyClipRequest UpdatePlayerBody(PlayerBody& body, Scene& scene, const PlayerBodyFrame& frame, float dt) {
  Registry& registry = scene.registry;
  if (!registry.Valid(body.entity) || !registry.TryGet<Transform>(body.entity)) {
    // Without a body there is nothing to turn smoothly, but the yaw is still read elsewhere, so it
    // jumps to the view's.
    body.yaw = frame.cameraYaw;
    body.armsShown = false;
    return {};
  }
  const bool vr = frame.vrRunning || frame.vrHands;
  const bool firstPerson = !frame.thirdPerson && !frame.cameraHeld;
  // A rig may also show in first person, where the cutout keeps it away from the camera. In VR the
  // rig stays shown with a huge cutout, but armsShown is false, so the arm functions leave it
  // alone.
  const bool shown =
      frame.showBody && !frame.flying && (body.hasRig || (frame.thirdPerson && !frame.cameraHeld && !vr));
  body.armsShown = shown && !vr;

  const float speed = glm::length(glm::vec2(frame.velocity.x, frame.velocity.z));
  float target = frame.cameraYaw;
  // While holding or aiming the body faces the view instead, which keeps the arms in front of it
  // when walking sideways or backwards.
  if (frame.thirdPerson && speed > kMotionFacingSpeed && !frame.holding && !frame.aiming) {
    target = glm::degrees(std::atan2(frame.velocity.z, frame.velocity.x));
  }
  // The IEEE remainder turns through the smaller angle, across 180 when that is shorter.
  const float turn = std::remainder(target - body.yaw, 360.0f);
  // From yaw -170 to a target of 170 the difference is 340, which the remainder makes -20; at 60
  // frames a second the step is 12/60 of that, -4, giving -174. The factor is capped at 1 so that
  // a frame longer than 1/12 s lands on the target instead of overshooting. A non-finite turn is
  // dropped, because the yaw builds on itself and would never recover.
  if (std::isfinite(turn)) body.yaw += std::min(kTurnRate * dt, 1.0f) * turn;

  BodyClipRequest request;
  if (body.hasRig) {
    registry.Get<Transform>(body.entity).position = glm::vec3(0.0f, 0.0f, firstPerson ? kFirstPersonBodyOffset : 0.0f);
    const float cutout = vr ? kVrCutout : firstPerson ? kFirstPersonCutout : 0.0f;
    for (Material* material : body.materials) material->cameraCutout = cutout;

    // Small steps and bumps leave the ground briefly without starting the jump clip: at 60 frames
    // a second it takes eight frames to pass 0.12 s. A real jump rises faster than
    // kAirborneRiseSpeed and does not wait.
    body.airTime = frame.onGround || frame.flying ? 0.0f : body.airTime + dt;
    const bool airborne = body.airTime > kAirborneTime || frame.velocity.y > kAirborneRiseSpeed;
    const PlayerClipChoice choice = ChoosePlayerClip(speed, airborne, body.walkReferenceSpeed, body.runReferenceSpeed,
                                                     body.hasJumpClip, frame.crouched, body.hasCrouchWalkClip);
    // When no clip is chosen the last one goes on, or player_idle if there was none yet.
    const std::string clip = choice.clip ? choice.clip : body.clip.empty() ? "player_idle" : body.clip;
    request.clip = clip;
    request.rate = choice.rate;
    // At this point body.clip is still the previous clip, so the short fade applies both into and
    // out of a jump. It must be overwritten only afterwards.
    request.fade = clip == "player_jump" || body.clip == "player_jump" ? kJumpFade : kClipFade;
    body.clip = clip;
  }

  // The body and everything under it, each once however its hierarchy loops.
  // Written only where it changes: any writing access marks the renderer pool changed, which
  // sends the renderer's kept draw items through their full comparison.
  for (Entity entity : SubtreeOf(MakeChildMap(scene), body.entity)) {
    const MeshRenderer* seen = std::as_const(registry).TryGet<MeshRenderer>(entity);
    if (seen && seen->visible != (shown && !seen->hiddenByScript))
      registry.TryGet<MeshRenderer>(entity)->visible = shown && !seen->hiddenByScript;
  }
  return request;
}

// Root motion is off because the physics character moves the player; the clip should only pose the
// joints.
void PlayBodyClip(Scene& scene, const PlayerBody& body, const BodyClipRequest& request) {
  if (request.clip.empty()) return;
  scene.PlayAnimation(
      request.clip, {.loop = true, .speed = request.rate, .fadeTime = request.fade, .rootMotion = false}, body.entity);
}

// Needs up-to-date world matrices for the arms and the object. Both arms must be complete, or
// neither reaches.
void ReachForHeldObject(const PlayerBody& body, Scene& scene, Entity held) {
  const Registry& registry = scene.registry;
  if (!body.hasRig || !body.armsShown || held == kNullEntity || !registry.Valid(held) ||
      !ArmJointsExist(registry, body.leftArm) || !ArmJointsExist(registry, body.rightArm)) {
    return;
  }
  const float radius = HeldObjectRadius(scene, held);
  const glm::vec3 centre = WorldTransform::Position(scene.WorldMatrix(held));
  for (const auto& [arm, side] : {std::pair{&body.leftArm, -1.0f}, std::pair{&body.rightArm, 1.0f}}) {
    const glm::vec3 shoulder = WorldTransform::Position(scene.WorldMatrix((*arm)[0]));
    const ArmReach reach = TwoHandReach(body.yaw, shoulder, centre, radius, side);
    scene.SolveTwoBoneIk((*arm)[0], (*arm)[1], (*arm)[2], reach.target, reach.pole);
  }
  // The solver changed the joints, so the world matrices are refreshed for whatever reads the
  // hands next.
  scene.UpdateWorldTransforms();
}

// Moves at a constant rate between 0 and 1: raising the arm fully takes 1/9 s, about 0.11 s, and
// lowering it 0.2 s.
float StepAimWeight(float weight, bool aiming, float dt) {
  return aiming ? std::min(1.0f, weight + kAimRaise * dt) : std::max(0.0f, weight - kAimLower * dt);
}

// Check this before AimArm, which uses the arm joints without testing them. It goes by the weight
// and not by the aim button, so the arm is still posed while it lowers.
bool ArmAims(const PlayerBody& body, const Scene& scene, Entity held) {
  return body.aimWeight > 0.0f && body.hasRig && body.armsShown && held == kNullEntity &&
         ArmJointsExist(scene.registry, body.rightArm);
}

void AimArm(const PlayerBody& body, Scene& scene, const glm::vec3& aimPoint, const std::string& aimItem) {
  const Registry& registry = scene.registry;
  Entity item = kNullEntity;
  // The hand's first child of that name, in the order the Parents were added.
  const Storage<Parent>* parents = registry.FindPool<Parent>();
  // Only direct children of the hand are searched. With no name given or no match, `item` stays
  // kNullEntity and is passed on like that.
  for (std::size_t i = 0; !aimItem.empty() && parents && i < parents->Size(); ++i) {
    if (parents->AtPosition(i).entity != body.rightArm[2]) continue;
    const NameComponent* name = registry.TryGet<NameComponent>(parents->At(i));
    if (name && name->name == aimItem) {
      item = parents->At(i);
      break;
    }
  }
  scene.ReachWithArm(body.rightArm[0], body.rightArm[1], body.rightArm[2], item, aimPoint, BodySide(body.yaw),
                     body.aimWeight);
}

// Half the longest side of the object's scaled bounding box, kept between 0.05 and 1 m. A box of
// 0.4 by 0.2 by 0.2 at scale 2 has a longest side of 0.8 and gives 0.4, while a 5 m crate gives 1.
// Without usable bounds the answer is kNothing.
float HeldObjectRadius(const Scene& scene, Entity held) {
  constexpr float kNothing = 0.25f;
  const MeshRenderer* renderer = held != kNullEntity ? scene.registry.TryGet<MeshRenderer>(held) : nullptr;
  if (!renderer) return kNothing;
  glm::vec3 low(1e30f), high(-1e30f);
  for (const MeshPart& part : renderer->parts) {
    if (!part.mesh) continue;
    low = glm::min(low, part.mesh->BoundsMin());
    high = glm::max(high, part.mesh->BoundsMax());
  }
  // Still the starting values, with low above high: no part had a mesh.
  if (low.x > high.x) return kNothing;
  const glm::mat4 world = scene.WorldMatrix(held);
  // The length of each matrix column is the scale along that local axis, whatever the rotation.
  const glm::vec3 scale(glm::length(glm::vec3(glm::column(world, 0))), glm::length(glm::vec3(glm::column(world, 1))),
                        glm::length(glm::vec3(glm::column(world, 2))));
  const glm::vec3 extent = (high - low) * scale;
  const float largest = std::max({extent.x, extent.y, extent.z});
  // A scale that is not a number must not slip through min and max as if it were small.
  if (!std::isfinite(largest)) return kNothing;
  return std::clamp(0.5f * largest, 0.05f, 1.0f);
}

// Where the centre of a carried object belongs: under the tracked hand in VR, in front of the
// chest for a body with arms, otherwise 2 m along the view.
glm::vec3 HoldPoint(const PlayerBody& body, const glm::vec3& eye, const glm::vec3& characterPosition,
                    const glm::vec3& forward, float radius, const VrHoldHand& vrHand) {
  auto horizontal = [](const glm::vec3& v) {
    const glm::vec2 flat(v.x, v.z);
    const float length = glm::length(flat);
    // Looking straight up or down leaves no horizontal direction, and dividing by that length
    // would give NaN, so +X stands in.
    return length > 0.001f ? flat / length : glm::vec2(1.0f, 0.0f);
  };
  if (vrHand.valid) {
    glm::vec3 p = vrHand.position;
    const glm::vec2 away(p.x - characterPosition.x, p.z - characterPosition.z);
    const float d = glm::length(away);
    const float g = radius + 0.35f;
    // Keeps the object out of the player's own body. With radius 0.25 the least distance is 0.6,
    // so a hand 0.3 m away is moved out to 0.6 in the same direction. Within 5 cm that direction
    // means little, and the view's is used.
    if (d < g) {
      const glm::vec2 along = d > 0.05f ? away / d : horizontal(forward);
      p.x = characterPosition.x + along.x * g;
      p.z = characterPosition.z + along.y * g;
    }
    // The object hangs below the hand, its top 4 cm under it.
    return {p.x, p.y - (radius + 0.04f), p.z};
  }
  if (body.hasRig && body.armsShown) {
    const glm::vec2 h = horizontal(forward);
    // The horizontal distance stays `k` at any pitch, so looking down does not pull the object
    // into the body. With radius 0.25, k is 0.7: a level view holds it 0.35 m below the eye, and a
    // forward.y of 0.5 raises it to eye height.
    const float k = radius + 0.45f;
    return eye + k * glm::vec3(h.x, 0.0f, h.y) + glm::vec3(0.0f, k * forward.y - 0.35f, 0.0f);
  }
  return eye + 2.0f * forward;
}

// The point by the shoulder lies outwards, behind and below it, so the elbow bends that way. The
// hand's point sits on the object's near side: with radius 0.25 it is 0.18 m to the side of the
// centre and about 0.11 m back towards the body.
ArmReach TwoHandReach(float yaw, const glm::vec3& shoulder, const glm::vec3& centre, float radius, float side) {
  const glm::vec3 s = BodySide(yaw), b = BodyBack(yaw);
  return {shoulder + 0.4f * side * s + 0.2f * b + glm::vec3(0.0f, -0.6f, 0.0f),
          centre + 0.72f * radius * side * s + 0.45f * radius * b};
}

}  // namespace qv
