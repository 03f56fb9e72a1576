// Remote players' avatars: the entity "Player <id>" with the body model (player.glb unless a
// script chose another), a kinematic capsule that local bodies bump into, and a right arm that
// points where that player aims. Posed every frame from the interpolated state.
#include <cmath>
#include <filesystem>
#include <glm/gtc/quaternion.hpp>
#include <memory>
#include <string>
#include <vector>

#include "app/core/Log.h"
#include "net/NetImpl.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "scene/GameplayComponents.h"
#include "scene/RenderComponents.h"
#include "scene/Scene.h"
#include "sim/PhysicsWorld.h"
#include "sim/PlayerController.h"

namespace qv {
namespace {

constexpr float kCapsuleRadius = 0.3f;
constexpr float kStandingHeight = 1.8f;
constexpr float kCrouchingHeight = 1.2f;
constexpr int kCapsuleSegments = 24;
constexpr int kCapsuleRings = 12;
/// Seconds off the ground before an avatar counts as airborne (steps and bumps do not).
constexpr float kAirborneAfter = 0.12f;
constexpr float kJumpFade = 0.12f;
constexpr float kFade = 0.25f;
/// How far ahead (m) an avatar's arm points.
constexpr float kAimDistance = 30.0f;
// At or below this aim amount the arm is left to the playing animation.
constexpr float kMinAim = 0.01f;

/// The colliders' meshes and material: built once, shared by every avatar of the run.
struct Capsules {
  std::shared_ptr<Mesh> standing;
  std::shared_ptr<Mesh> crouching;
  std::shared_ptr<Material> material;
};

const Capsules& SharedCapsules() {
  static const Capsules capsules = [] {
    Capsules c;
    c.standing = Mesh::MakeCapsule(kCapsuleRadius, kStandingHeight, kCapsuleSegments, kCapsuleRings);
    c.crouching = Mesh::MakeCapsule(kCapsuleRadius, kCrouchingHeight, kCapsuleSegments, kCapsuleRings);
    c.material = std::make_shared<Material>();
    c.material->baseColor = {0.2f, 0.55f, 0.9f, 1.0f};
    return c;
  }();
  return capsules;
}

/// The entity and everything below it through Parent links, depth first, the entity first.
std::vector<Entity> Subtree(const Registry& registry, Entity root) {
  // Children are pushed in reverse so the first is popped first: if A holds B and C, and B holds
  // D, the order is A, B, D, C. The depth limit ends the walk even if Parent links form a loop.
  std::vector<Entity> order;
  std::vector<std::pair<Entity, int>> stack{{root, 0}};
  while (!stack.empty()) {
    const auto [entity, depth] = stack.back();
    stack.pop_back();
    order.push_back(entity);
    if (depth >= Scene::kMaxParentDepth) continue;
    std::vector<Entity> children;
    for (Entity e : registry.View<Parent>()) {
      if (e != entity && registry.Get<Parent>(e).entity == entity) children.push_back(e);
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, depth + 1);
  }
  return order;
}

bool StartsWith(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

}  // namespace

void Net::SetModelLoader(ModelLoader loader) { impl_->loadModel = std::move(loader); }

void Net::SetAvatar(const std::string& path) {
  Impl& s = *impl_;
  if (path == s.avatarModel) return;
  s.avatarModel = path;
  if (!s.scene) return;
  for (auto& [id, player] : s.players) {
    // RemoveAvatar also clears the body handle, which SpawnAvatar needs: it returns at once for a
    // player whose body is still valid.
    s.RemoveAvatar(player);
    s.SpawnAvatar(id, player);
  }
}

void Net::Impl::SpawnAvatar(std::int32_t id, RemotePlayer& player) {
  if (!scene || scene->registry.Valid(player.body) || !scene->settings.playerEnabled) return;
  Registry& registry = scene->registry;
  const std::string name = "Player " + std::to_string(id);
  player.body = scene->CreateEntity(name, Transform{player.position, glm::quat(1, 0, 0, 0), glm::vec3(1.0f)});
  if (!registry.Valid(player.body)) return;

  std::filesystem::path model;
  if (avatarModel.empty()) {
    model = std::filesystem::path(assetFolder) / "player.glb";
  } else {
    model = avatarModel;
    if (model.is_relative()) model = std::filesystem::path(scene->levelFolder) / model;
  }
  std::error_code error;
  bool loaded = false;
  // The error code keeps `exists` from throwing; a path that cannot be checked counts as missing
  // and the avatar becomes a capsule.
  if (loadModel && std::filesystem::exists(model, error)) {
    // Clips from this index on were added by the load and belong to this avatar. The flags are
    // read before the suffix is added: for id 3, player_jump becomes player_jump#net3 and would no
    // longer match.
    const std::size_t clipsBefore = scene->clips.size();
    std::string properties;
    loaded = !loadModel(model.string(), player.body, &properties).empty();
    if (loaded) {
      // Each avatar's clips get their own names, apart from the local player's and each other's.
      player.animationSuffix = "#net" + std::to_string(id);
      for (std::size_t i = clipsBefore; i < scene->clips.size(); ++i) {
        std::string& clip = scene->clips[i].name;
        if (clip == "player_jump") player.hasJumpClip = true;
        if (clip == "player_crouch_walk") player.hasCrouchWalkClip = true;
        clip += player.animationSuffix;
      }
      ReadReferenceSpeeds(properties, walkReferenceSpeed, runReferenceSpeed);
    }
  }

  const Capsules& capsules = SharedCapsules();
  player.collider = scene->CreateEntity(name + " Collider");
  if (registry.Valid(player.collider)) {
    // As a child of the body, the collider follows when ApplyAvatarPose moves it, with or without
    // a model.
    registry.Emplace<Parent>(player.collider, Parent{player.body});
    MeshRenderer renderer;
    renderer.parts.push_back({capsules.standing, capsules.material});
    renderer.castShadows = true;
    renderer.visible = !loaded;  // a player without a model is a blue capsule
    registry.Emplace<MeshRenderer>(player.collider, std::move(renderer));
    PhysicsBody body;
    body.type = BodyType::Kinematic;
    body.shape = BodyShape::Capsule;
    body.mass = 1.0f;
    body.friction = 0.6f;
    body.restitution = 0.1f;
    body.grabbable = true;
    body.navIgnore = true;
    registry.Emplace<PhysicsBody>(player.collider, body);
    // The new entities' world transforms are brought up to date before the physics body is made
    // from the scene.
    scene->UpdateWorldTransforms();
    if (physics) physics->AddBody(*scene, player.collider);
  }

  // The arm joints are found by name anywhere below the body. Handles of joints the model lacks
  // stay null, and AimAvatarArm then does nothing without an upper arm or hand.
  for (Entity e : Subtree(registry, player.body)) {
    const auto* joint = registry.TryGet<NameComponent>(e);
    if (!joint) continue;
    if (joint->name == "RightArm") player.rightArm = e;
    if (joint->name == "RightForeArm") player.rightForeArm = e;
    if (joint->name == "RightHand") player.rightHand = e;
  }
  Log(kLogInfo, "Multiplayer: player %d's body added", id);
}

void Net::Impl::ApplyAvatarPose(RemotePlayer& player, const glm::vec3& position, float yaw, float speed, bool grounded,
                                float dt, bool crouching) {
  if (!scene || !scene->registry.Valid(player.body)) return;
  Transform& transform = scene->registry.Get<Transform>(player.body);
  transform.position = position;
  const float radians = glm::radians(yaw);
  // The body looks down its -Z axis; a yaw of -90 degrees is the identity.
  transform.rotation =
      glm::quatLookAtRH(glm::vec3(std::cos(radians), 0.0f, std::sin(radians)), glm::vec3(0.0f, 1.0f, 0.0f));
  if (player.animationSuffix.empty()) return;

  // Landing resets the timer at once, while leaving the ground has to last: at 60 frames a second
  // 7 frames (0.117 s) still count as grounded and the 8th (0.133 s) as airborne.
  player.airTime = grounded ? 0.0f : player.airTime + dt;
  const bool airborne = player.airTime > kAirborneAfter;
  const PlayerClipChoice choice = ChoosePlayerClip(speed, airborne, walkReferenceSpeed, runReferenceSpeed,
                                                   player.hasJumpClip, crouching, player.hasCrouchWalkClip);
  std::string clip;
  // Without a chosen clip the current one goes on, already carrying its suffix; an avatar that has
  // played nothing yet starts with idle.
  if (choice.clip) {
    clip = choice.clip + player.animationSuffix;
  } else {
    clip = player.currentClip.empty() ? "player_idle" + player.animationSuffix : player.currentClip;
  }
  float fade = kFade;
  // The shorter fade is used for a change into or out of the jump.
  if (clip != player.currentClip &&
      (StartsWith(clip, "player_jump") || StartsWith(player.currentClip, "player_jump"))) {
    fade = kJumpFade;
  }
  AnimationPlayParams params;
  params.loop = true;
  params.speed = choice.rate;
  params.fadeTime = fade;
  // The network state already moves the body, so a clip's own root movement must not be added to
  // it.
  params.rootMotion = false;
  scene->PlayAnimation(clip, params);
  player.currentClip = std::move(clip);
}

void Net::Impl::SetAvatarCrouch(RemotePlayer& player, bool crouching) {
  if (crouching == player.colliderCrouched || !scene || !scene->registry.Valid(player.collider)) return;
  // The flag matches the capsule in use. A new avatar starts standing, so a rebuilt one whose
  // player crouches is reshaped by the next call. The physics body is removed, the mesh swapped
  // and the body added again, so that it is built from the new shape.
  player.colliderCrouched = crouching;
  if (physics) physics->RemoveBody(player.collider);
  auto* renderer = scene->registry.TryGet<MeshRenderer>(player.collider);
  if (renderer && !renderer->parts.empty()) {
    const Capsules& capsules = SharedCapsules();
    renderer->parts[0].mesh = crouching ? capsules.crouching : capsules.standing;
  }
  scene->UpdateWorldTransforms();
  if (physics) physics->AddBody(*scene, player.collider);
}

void Net::Impl::AimAvatarArm(RemotePlayer& player) {
  if (!scene || player.sampledAim <= kMinAim) return;
  const Registry& registry = scene->registry;
  if (!registry.Valid(player.rightArm) || !registry.Valid(player.rightHand)) return;
  Entity held = kNullEntity;
  // The held item is the first entity directly under the hand that has a visible mesh; with none,
  // it stays null.
  for (Entity e : registry.View<Parent>()) {
    const auto* renderer = registry.TryGet<MeshRenderer>(e);
    if (registry.Get<Parent>(e).entity == player.rightHand && renderer && renderer->visible) {
      held = e;
      break;
    }
  }
  const float yaw = glm::radians(player.yaw);
  const float pitch = glm::radians(player.sampledAimPitch);
  // A unit vector in the same yaw convention as the body: yaw -90 with pitch 0 gives (0, 0, -1),
  // and with pitch 30 about (0, 0.5, -0.87).
  const glm::vec3 direction(std::cos(yaw) * std::cos(pitch), std::sin(pitch), std::sin(yaw) * std::cos(pitch));
  const auto* shoulder = registry.TryGet<WorldTransform>(player.rightArm);
  const glm::vec3 from =
      shoulder ? shoulder->Position() : WorldTransform::Position(scene->WorldMatrix(player.rightArm));
  // Horizontal and at right angles to the heading, on the body's right: yaw -90 gives (1, 0, 0).
  const glm::vec3 pole(-std::sin(yaw), 0.0f, std::cos(yaw));
  // The target is measured from the shoulder: at (0, 1.4, 0) with yaw -90 and pitch 0 it is (0,
  // 1.4, -30).
  scene->ReachWithArm(player.rightArm, player.rightForeArm, player.rightHand, held, from + kAimDistance * direction,
                      pole, player.sampledAim);
}

void Net::Impl::RemoveAvatar(RemotePlayer& player) {
  if (!scene) return;
  if (!player.animationSuffix.empty()) {
    // The clips stay in the level's list, nameless, so they can never be played again.
    for (AnimationClip& clip : scene->clips) {
      // The "#" in the suffix keeps ids apart: "#net1" does not match a clip ending in "#net11".
      // The clip is stopped while it still has the name StopAnimation is given.
      if (clip.name.size() > player.animationSuffix.size() && clip.name.ends_with(player.animationSuffix)) {
        scene->StopAnimation(clip.name, 0.0f);
        clip.name.clear();
      }
    }
  }
  // The tree is destroyed before ForgetAvatar, which clears the handle needed to find it.
  DestroyEntityTree(player.body);
  ForgetAvatar(player);
}

void Net::Impl::ForgetAvatar(RemotePlayer& player) {
  // Only the handles and clip state are reset, without touching the scene. Peer, name and position
  // stay in the record, so SpawnAvatar can build a new body for the same player.
  player.body = kNullEntity;
  player.collider = kNullEntity;
  player.rightArm = kNullEntity;
  player.rightForeArm = kNullEntity;
  player.rightHand = kNullEntity;
  player.animationSuffix.clear();
  player.currentClip.clear();
  player.hasJumpClip = false;
  player.hasCrouchWalkClip = false;
  player.colliderCrouched = false;
}

}  // namespace qv
