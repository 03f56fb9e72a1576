/*
 * Builds two jointed hands from capsules and a box, poses them from controller input, places an
 * aim dot by raycast and moves carried items between the body and the right controller. Setup
 * creates hidden entities whose handles live in VrHands; the per-frame functions then write their
 * transforms and visibility. Meshes and materials sit in VrHandGeometry and are shared by the
 * entities. Without a session or test mode the handles stay null, and the functions that use them
 * accept that.
 */
#include "app/VrHands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/matrix_inverse.hpp>
#include <glm/gtx/quaternion.hpp>
#include <string>
#include <utility>

#include "app/PlayerBody.h"
#include "app/core/Log.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "scene/RenderComponents.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "sim/PhysicsWorld.h"

namespace qv {
namespace {

// One finger in the right hand's frame, lengths in metres and joints ordered from the knuckle
// outwards. The directions are not unit length, so users normalise them after mirroring x.
struct Finger {
  glm::vec3 base;
  glm::vec3 direction;
  float radius;
  float lengths[3];
  float bends[3];  // degrees per joint at full curl
};

// The hand frame: fingers extend along +Y; x is mirrored for the left hand.
constexpr Finger kFingers[5] = {
    {{0.031f, 0.046f, 0.0f}, {0.1f, 1.0f, 0.0f}, 0.0092f, {0.04f, 0.024f, 0.019f}, {70.0f, 95.0f, 55.0f}},
    {{0.01f, 0.049f, 0.0f}, {0.02f, 1.0f, 0.0f}, 0.0096f, {0.044f, 0.027f, 0.021f}, {75.0f, 95.0f, 55.0f}},
    {{-0.01f, 0.047f, 0.0f}, {-0.05f, 1.0f, 0.0f}, 0.009f, {0.041f, 0.025f, 0.02f}, {78.0f, 95.0f, 55.0f}},
    {{-0.029f, 0.042f, 0.0f}, {-0.14f, 1.0f, 0.0f}, 0.008f, {0.032f, 0.02f, 0.018f}, {80.0f, 95.0f, 55.0f}},
    {{0.036f, -0.006f, 0.012f}, {0.46f, 0.78f, 0.42f}, 0.011f, {0.03f, 0.028f, 0.024f}, {15.0f, 40.0f, 60.0f}},
};
constexpr int kThumb = 4;
// Added to hand-frame points before GripRotation. VrFingerBase repeats the y and z values as
// literals, so the two must change together or the fingers leave the palm.
const glm::vec3 kHandToGrip{0.0f, -0.035f, -0.032f};

constexpr float kDotRay = 150.0f;  // m
// Used only when the ray hits nothing; a hit between 60 and 150 m keeps its own distance.
constexpr float kDotMissDistance = 60.0f;
constexpr float kDotInFront = 0.02f;  // m before the surface

/// m: +1 for the right hand, -1 for the left (the table's x mirror).
float HandSign(int h) { return h == 1 ? 1.0f : -1.0f; }

/// The grip frame's rotation of the hand frame: columns (0, 0, s), (0, -1, 0), (s, 0, 0).
glm::mat3 GripRotation(int h) {
  // The determinant is s * s = 1 for both hands, so this is a pure rotation and triangle winding
  // is kept. The mirroring comes from negating x in the finger table.
  const float s = h == 1 ? -1.0f : 1.0f;
  return glm::mat3(glm::vec3(0.0f, 0.0f, s), glm::vec3(0.0f, -1.0f, 0.0f), glm::vec3(s, 0.0f, 0.0f));
}

// The offset applies first, then the rotation: the right hand's origin lands at (0.032, 0.035, 0)
// in the grip frame, the left's at (-0.032, 0.035, 0).
glm::mat4 HandToGrip(int h) { return glm::mat4(GripRotation(h)) * glm::translate(glm::mat4(1.0f), kHandToGrip); }

/// The rotation that turns +Y onto `direction` (unit).
glm::quat TurnUpOnto(const glm::vec3& direction) {
  const glm::vec3 up(0.0f, 1.0f, 0.0f);
  const float cosine = glm::dot(up, direction);
  if (cosine > 0.9999999f) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  // Opposite vectors have no unique rotation axis, so a half turn about X is chosen.
  if (cosine < -0.9999999f) return glm::angleAxis(glm::pi<float>(), glm::vec3(1.0f, 0.0f, 0.0f));
  return glm::rotation(up, direction);
}

/// Appends `mesh` transformed by `m`: positions by m, normals by its inverse transpose, tangents
/// by its rotation, indices after the vertices already there.
void Append(std::vector<Vertex>& vertices, std::vector<uint32_t>& indices, const Mesh& mesh, const glm::mat4& m) {
  // The palm parts are scaled unevenly, and the plain matrix would tilt their normals off the
  // surface.
  const glm::mat3 normals = glm::inverseTranspose(glm::mat3(m));
  // Normalising the columns strips the scale; tangent.w, the handedness sign, is passed through
  // unchanged.
  const glm::mat3 rotation =
      glm::mat3(glm::normalize(glm::vec3(m[0])), glm::normalize(glm::vec3(m[1])), glm::normalize(glm::vec3(m[2])));
  // Must be read before the loop adds vertices, or the indices of a second shape would point at
  // the wrong ones.
  const uint32_t first = static_cast<uint32_t>(vertices.size());
  for (Vertex v : mesh.Vertices()) {
    v.position = glm::vec3(m * glm::vec4(v.position, 1.0f));
    v.normal = glm::normalize(normals * v.normal);
    v.tangent = glm::vec4(rotation * glm::vec3(v.tangent), v.tangent.w);
    vertices.push_back(v);
  }
  for (uint32_t i : mesh.Indices()) indices.push_back(first + i);
}

// Merges three overlapping shapes into one mesh whose vertices are already in the grip frame, so
// the palm needs no extra transform under its root entity.
std::shared_ptr<Mesh> MakePalm(int h) {
  const float m = HandSign(h);
  const glm::mat4 b = HandToGrip(h);
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  Append(vertices, indices, *Mesh::MakeBox({0.04f, 0.047f, 0.013f}, 1.0f), b);
  // The heel hangs below the palm, flattened front to back.
  Append(vertices, indices, *Mesh::MakeCapsule(0.026f, 0.1f, 16, 8),
         b * glm::translate(glm::mat4(1.0f), {0.0f, -0.025f, -0.002f}) *
             glm::mat4_cast(glm::angleAxis(glm::pi<float>(), glm::vec3(1.0f, 0.0f, 0.0f))) *
             glm::scale(glm::mat4(1.0f), {1.25f, 1.0f, 0.75f}));
  // The web between thumb and palm.
  const glm::vec3 s(0.018f * m, -0.04f, 0.004f);
  const glm::vec3 t(kFingers[kThumb].base.x * m, kFingers[kThumb].base.y, kFingers[kThumb].base.z);
  const glm::vec3 thumb = glm::normalize(
      glm::vec3(kFingers[kThumb].direction.x * m, kFingers[kThumb].direction.y, kFingers[kThumb].direction.z));
  // The web aims 1 cm along the thumb past its base, so it runs into the first thumb segment. Its
  // capsule is 3 cm longer than the gap and shifted back 1.5 cm, which buries both ends.
  const glm::vec3 e = t + 0.01f * thumb;
  Append(vertices, indices, *Mesh::MakeCapsule(0.017f, glm::length(t - s) + 0.03f, 16, 8),
         b * glm::translate(glm::mat4(1.0f), s) * glm::mat4_cast(TurnUpOnto(glm::normalize(e - s))) *
             glm::scale(glm::mat4(1.0f), {1.0f, 1.0f, 0.8f}) * glm::translate(glm::mat4(1.0f), {0.0f, -0.015f, 0.0f}));
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

// Tapers each joint by 7% of the base radius, or 10% for the thumb: the index finger gets 0.0092,
// 0.00856 and 0.00791 m. The shape is symmetric about its axis, so both hands can use the same
// segment.
std::shared_ptr<Mesh> MakeSegment(int finger, int joint) {
  const float k = finger == kThumb ? 0.1f : 0.07f;
  const float r = (1.0f - static_cast<float>(joint) * k) * kFingers[finger].radius;
  const float length = kFingers[finger].lengths[joint];
  // Moved down by r: the cap centres sit at the joint and one segment length above it.
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  Append(vertices, indices, *Mesh::MakeCapsule(r, 2.0f * r + length, 10, 6),
         glm::translate(glm::mat4(1.0f), {0.0f, -r, 0.0f}));
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

MeshRenderer HiddenRenderer(std::shared_ptr<Mesh> mesh, std::shared_ptr<Material> material) {
  MeshRenderer renderer;
  renderer.parts.push_back({std::move(mesh), std::move(material)});
  renderer.castShadows = false;
  renderer.visible = false;
  return renderer;
}

// Written only when it changes: any writing access marks the renderer pool changed.
void SetShown(Scene& scene, Entity e, bool shown) {
  // The const lookup reads without marking the pool. A null entity or one without a renderer is
  // ignored, which lets HideVrHands run when no hands were built.
  const MeshRenderer* seen = e != kNullEntity ? std::as_const(scene.registry).TryGet<MeshRenderer>(e) : nullptr;
  if (seen && seen->visible != shown) scene.registry.TryGet<MeshRenderer>(e)->visible = shown;
}

}  // namespace

void VrHandGeometry::MakeOnce() {
  // The hand material doubles as the "already made" mark; Release clears it, so the next call
  // builds everything again.
  if (handMaterial) return;
  for (int h = 0; h < 2; ++h) palm[h] = MakePalm(h);
  for (int f = 0; f < 5; ++f) {
    for (int j = 0; j < 3; ++j) segments[f][j] = MakeSegment(f, j);
  }
  handMaterial = std::make_shared<Material>();
  handMaterial->name = "VR Hand";
  handMaterial->baseColor = {0.2f, 0.15f, 0.11f, 1.0f};
  handMaterial->roughness = 0.65f;
  dot = Mesh::MakeSphere(1.0f, 12, 6);
  dotMaterial = std::make_shared<Material>();
  dotMaterial->name = "VR Aim Dot";
  dotMaterial->baseColor = {0.0f, 0.0f, 0.0f, 1.0f};
  // With a black base colour the dot's colour comes from emission, not from the scene's lights.
  dotMaterial->emissive = {6.0f, 0.6f, 0.4f};
}

void VrHandGeometry::Release() { *this = {}; }

void SetUpVrHands(VrHands& hands, VrHandGeometry& geometry, Scene& scene, bool session, bool fakeVr) {
  // Only forgets the old handles; no entity is destroyed here.
  hands = {};
  hands.testMode = fakeVr && !session;
  if (!session && !hands.testMode) return;
  geometry.MakeOnce();
  for (int h = 0; h < 2; ++h) {
    const std::string name = h == 0 ? "VR Hand Left" : "VR Hand Right";
    hands.root[h] = scene.CreateEntity(name);
    scene.registry.Emplace<MeshRenderer>(hands.root[h], HiddenRenderer(geometry.palm[h], geometry.handMaterial));
    for (int f = 0; f < 5; ++f) {
      Entity parent = hands.root[h];
      for (int j = 0; j < 3; ++j) {
        Transform transform;
        // Each joint starts where the previous segment ends, along its parent's +Y. Joint 0 keeps
        // a default transform until PoseVrFingers places it.
        if (j > 0) transform.position = {0.0f, kFingers[f].lengths[j - 1], 0.0f};
        const Entity joint =
            scene.CreateEntity(name + " " + kVrFingerNames[f] + " " + std::to_string(j + 1), transform);
        scene.registry.Emplace<MeshRenderer>(joint, HiddenRenderer(geometry.segments[f][j], geometry.handMaterial));
        scene.registry.Emplace<Parent>(joint, Parent{parent});
        // The new joint becomes the parent of the next, so bending one carries the rest of the
        // finger along.
        hands.joints[h][f][j] = parent = joint;
      }
      hands.curl[h][f] = VrHands::kRestingCurl;
    }
  }
  hands.dot = scene.CreateEntity("VR Aim Dot");
  scene.registry.Emplace<MeshRenderer>(hands.dot, HiddenRenderer(geometry.dot, geometry.dotMaterial));
}

// Builds a frame with +Y along the finger and +Z on the side it curls towards, so a positive turn
// about X closes it. For the right index finger the position works out as (0.032, -0.011, -0.031);
// the left one has x negated.
Transform VrFingerBase(int h, int finger) {
  const float m = HandSign(h);
  const Finger& table = kFingers[finger];
  const glm::vec3 d = glm::normalize(glm::vec3(m * table.direction.x, table.direction.y, table.direction.z));
  const glm::vec3 hint = finger == kThumb ? glm::vec3(-0.6f * m, 0.0f, 0.8f) : glm::vec3(0.0f, 0.0f, 1.0f);
  // Removes the part of the hint along the finger, leaving z perpendicular to it. The hint must
  // not be parallel to d, or this would normalise a zero vector.
  const glm::vec3 z = glm::normalize(hint - glm::dot(hint, d) * d);
  const glm::mat3 axes(glm::cross(d, z), d, z);
  const glm::mat3 g = GripRotation(h);
  Transform base;
  base.rotation = glm::normalize(glm::quat_cast(g * axes));
  base.position = g * glm::vec3(m * table.base.x, table.base.y - 0.035f, table.base.z - 0.032f);
  return base;
}

void PoseVrFingers(VrHands& hands, Scene& scene, int h, float trigger, float squeeze, bool touching, bool show,
                   double now) {
  if (hands.root[h] == kNullEntity || !scene.registry.Valid(hands.root[h])) return;
  // The clamp keeps a clock that steps back from uncurling the hand and limits long gaps. On the
  // first pose lastPose is 0, so a later clock gives up to 0.1 s.
  const float dt = static_cast<float>(std::clamp(now - hands.lastPose[h], 0.0, 0.1));
  hands.lastPose[h] = now;
  // At 90 Hz this is about 0.22 of the remaining way per call; from 0.05 s on it is 1 and the
  // finger reaches its target at once.
  const float w = std::min(20.0f * dt, 1.0f);
  float targets[5] = {trigger, squeeze, squeeze, squeeze, touching ? 0.85f : 0.3f};
  // A hand that holds an item keeps it in its fist.
  if (h == 1 && !hands.held.empty()) {
    // The index finger still follows the trigger around the item, from 0.35 released to 0.8 fully
    // pulled.
    targets[0] = 0.35f + 0.45f * trigger;
    for (int f = 1; f <= 3; ++f) targets[f] = std::max(squeeze, 0.9f);
    targets[kThumb] = std::max(targets[kThumb], 0.7f);
  }
  const MeshRenderer* rootRenderer = scene.registry.TryGet<MeshRenderer>(hands.root[h]);
  // The script flag is read from the root alone but applied to the joints too, because each has
  // its own renderer.
  const bool shown = show && !(rootRenderer != nullptr && rootRenderer->hiddenByScript);
  SetShown(scene, hands.root[h], shown);
  for (int f = 0; f < 5; ++f) {
    float& curl = hands.curl[h][f];
    // The resting curl is a floor: with no input the target is 0.15, which bends an index finger's
    // middle joint by 14.25 degrees.
    curl += (std::max(VrHands::kRestingCurl, targets[f]) - curl) * w;
    const Transform base = VrFingerBase(h, f);
    for (int j = 0; j < 3; ++j) {
      const Entity joint = hands.joints[h][f][j];
      if (!scene.registry.Valid(joint)) continue;
      const glm::quat bend = glm::angleAxis(glm::radians(kFingers[f].bends[j] * curl), glm::vec3(1.0f, 0.0f, 0.0f));
      Transform& transform = scene.registry.Get<Transform>(joint);
      if (j == 0) {
        transform.position = base.position;
        transform.rotation = base.rotation * bend;
      } else {
        // Only the rotation changes here; the position set at creation holds the segment spacing.
        transform.rotation = bend;
      }
      SetShown(scene, joint, shown);
    }
  }
}

void UpdateVrAimDot(VrHands& hands, Scene& scene, const PhysicsWorld& physics, const GameContext& context, bool paused,
                    const glm::vec3& cameraPosition) {
  if (hands.dot == kNullEntity || !scene.registry.Valid(hands.dot)) return;
  // Hidden first, so the early return below leaves no stale dot behind.
  SetShown(scene, hands.dot, false);
  const VrHandRecord& right = context.vrHands[1];
  if (!context.vrHead.valid || !right.active || paused || context.level.cursorVisible || context.level.cameraHeld ||
      !context.level.controlsEnabled) {
    return;
  }
  const glm::vec3 direction = right.aimForward;
  // The ray starts 5 cm ahead of the aim position, and g adds that back: a hit at 3 m gives g =
  // 3.05 and puts the dot at 3.03 m.
  const RaycastHit hit = physics.Raycast(right.aimPosition + 0.05f * direction, direction, kDotRay);
  const float g = hit.hit ? hit.distance + 0.05f : kDotMissDistance;
  Transform& transform = scene.registry.Get<Transform>(hands.dot);
  transform.position = right.aimPosition + (g - kDotInFront) * direction;
  const float distance = glm::length(right.aimPosition + g * direction - cameraPosition);
  // Scaling with the camera distance keeps the dot's apparent size steady: 0.012 at 3 m. Below 0.3
  // m it stops shrinking at 0.0012.
  transform.scale = glm::vec3(std::max(0.3f, distance) * 0.004f);
  SetShown(scene, hands.dot, true);
}

namespace {

// Gathers materials from e and its descendants as borrowed pointers; one used by several parts is
// listed several times. The depth limit ends the recursion if the parent links form a loop.
void CollectMaterials(Scene& scene, Entity e, std::vector<Material*>& materials, int depth) {
  if (depth > 64) return;
  if (const MeshRenderer* renderer = scene.registry.TryGet<MeshRenderer>(e)) {
    for (const MeshPart& part : renderer->parts) {
      if (part.material) materials.push_back(part.material.get());
    }
  }
  std::vector<Entity> children;
  for (Entity child : scene.registry.View<Parent>()) {
    if (scene.registry.Get<Parent>(child).entity == e && child != e) children.push_back(child);
  }
  for (Entity child : children) CollectMaterials(scene, child, materials, depth + 1);
}

}  // namespace

void TakeItemsFromBody(VrHands& hands, Scene& scene, const PlayerBody& body) {
  if (hands.itemsMoved) return;
  // Set before the rig is checked, so a body without a usable hand is not tried again until
  // ReturnItemsToBody or SetUpVrHands clears the flag.
  hands.itemsMoved = true;
  const Entity hand = body.rightArm[2];
  if (!body.hasRig || hand == kNullEntity || !scene.registry.Valid(hand)) return;
  // Collected before any change, because removing Parent below would alter the pool this view
  // walks.
  std::vector<Entity> items;
  for (Entity child : scene.registry.View<Parent>()) {
    if (scene.registry.Get<Parent>(child).entity == hand && scene.registry.TryGet<MeshRenderer>(child) != nullptr)
      items.push_back(child);
  }
  for (Entity item : items) {
    // Read while the item is still parented: the column lengths give its world size, including the
    // scale inherited from the body.
    const glm::mat4 world = scene.WorldMatrix(item);
    hands.held.push_back({item, scene.registry.Get<Transform>(item),
                          glm::vec3(glm::length(glm::vec3(world[0])), glm::length(glm::vec3(world[1])),
                                    glm::length(glm::vec3(world[2])))});
    // Without a parent the item's Transform is in world space, which HeldItemsFollow relies on.
    scene.registry.Remove<Parent>(item);
    CollectMaterials(scene, item, hands.heldMaterials, 0);
  }
  if (!items.empty())
    Log(kLogInfo, "VR: %d item(s) from the body's right hand in the right controller", static_cast<int>(items.size()));
}

void HeldItemsFollow(VrHands& hands, Scene& scene, const PlayerBody& body, const glm::quat& rotation,
                     const glm::vec3& gripPosition) {
  TakeItemsFromBody(hands, scene, body);
  for (const VrHeldItem& item : hands.held) {
    if (!scene.registry.Valid(item.entity)) continue;
    Transform& transform = scene.registry.Get<Transform>(item.entity);
    // Multiplied on the right, so the quarter turn is about the controller's own X axis, not the
    // world's.
    transform.rotation = rotation * glm::angleAxis(glm::radians(90.0f), glm::vec3(1.0f, 0.0f, 0.0f));
    transform.position = gripPosition + rotation * glm::vec3(0.0f, 0.01f, -0.02f);
    transform.scale = item.worldScale;
  }
}

void ReturnItemsToBody(VrHands& hands, Scene& scene, const PlayerBody& body) {
  const Entity hand = body.rightArm[2];
  for (const VrHeldItem& item : hands.held) {
    if (!scene.registry.Valid(item.entity) || hand == kNullEntity || !scene.registry.Valid(hand)) continue;
    scene.registry.Emplace<Parent>(item.entity, Parent{hand});
    // Puts back the transform recorded under the hand, replacing the world-space one written while
    // held.
    scene.registry.Get<Transform>(item.entity) = item.local;
  }
  hands.held.clear();
  hands.heldMaterials.clear();
  // Lets the next VR start take the items again.
  hands.itemsMoved = false;
}

void HideVrHands(VrHands& hands, Scene& scene) {
  for (int h = 0; h < 2; ++h) {
    SetShown(scene, hands.root[h], false);
    for (int f = 0; f < 5; ++f) {
      // The next time the hands are shown they start from rest, not from the last grip.
      hands.curl[h][f] = VrHands::kRestingCurl;
      for (Entity joint : hands.joints[h][f]) SetShown(scene, joint, false);
    }
  }
  SetShown(scene, hands.dot, false);
}

}  // namespace qv
