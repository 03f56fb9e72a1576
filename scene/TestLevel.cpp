// The built-in test level, played when the game starts without a level or the level fails to
// load. Its meshes and materials arrive with the render resources; until then its objects are
// placed, lit and given bodies, but not drawn.
#include <cmath>
#include <glm/gtc/quaternion.hpp>

#include "scene/Components.h"
#include "scene/Scene.h"

namespace qv {
namespace {

// The position is the box's centre. The half extents enter only the mass, and the entity's scale
// stays 1.
Entity AddTestBox(Scene& scene, const std::string& name, glm::vec3 position, glm::vec3 halfExtents,
                  int bodyType, glm::quat rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f)) {
  Transform transform;
  transform.position = position;
  transform.rotation = rotation;
  Entity e = scene.CreateEntity(name, transform);
  PhysicsBody body;
  body.type = bodyType;
  body.shape = bodyType == PhysicsBody::kDynamic ? PhysicsBody::kShapeBox : PhysicsBody::kShapeMesh;
  // The factor 8 turns half extents into the full volume, and 50 is the mass per cubic metre: a
  // crate with halves of 0.5 has volume 1 and mass 50.
  body.mass = 8.0f * halfExtents.x * halfExtents.y * halfExtents.z * 50.0f;
  body.friction = 0.6f;
  body.restitution = 0.1f;
  body.grabbable = true;
  scene.registry.Emplace<PhysicsBody>(e, body);
  return e;
}

}  // namespace

// Heights count from the floor's top face at y = 0. Stairs, platform and ramp line up at x = -8 as
// one route up and down, so moving one means moving the others.
void Scene::BuildTestLevel() {
  Clear();
  levelName = "Built-in test level";
  const int kStatic = PhysicsBody::kStatic;

  AddTestBox(*this, "Floor", {0, -0.5f, 0}, {30, 0.5f, 30}, kStatic);
  AddTestBox(*this, "Wall_N", {0, 2, -30}, {30, 2.5f, 0.5f}, kStatic);
  AddTestBox(*this, "Wall_S", {0, 2, 30}, {30, 2.5f, 0.5f}, kStatic);
  AddTestBox(*this, "Wall_E", {30, 2, 0}, {0.5f, 2.5f, 30}, kStatic);
  AddTestBox(*this, "Wall_W", {-30, 2, 0}, {0.5f, 2.5f, 30}, kStatic);
  for (int i = 0; i < 10; ++i) {
    // Centre height equals half height, so each step stands on the floor with its top at twice
    // that: 0.2 for i = 0, and 2.0 for i = 9, level with the platform.
    AddTestBox(*this, "Stair", {-8, 0.1f * (i + 1), -4 - 0.4f * i}, {1.5f, 0.1f * (i + 1), 0.2f}, kStatic);
  }
  AddTestBox(*this, "Platform", {-8, 1, -12}, {4, 1, 4}, kStatic);
  // A quaternion takes half the angle, so this tilts the ramp by -16 degrees about X, which lifts
  // its +Z end to about y = 2 at the platform's edge, z = -16.
  const float halfRamp = glm::radians(-8.0f);
  AddTestBox(*this, "Ramp", {-8, 0.9f, -19.5f}, {1.5f, 0.1f, 3.7f}, kStatic,
             glm::quat(std::cos(halfRamp), std::sin(halfRamp), 0.0f, 0.0f));
  for (int i = 0; i < 6; ++i) AddTestBox(*this, "Pillar", {10, 2, 6.0f * i - 14}, {0.6f, 2.5f, 0.6f}, kStatic);
  for (int r = 0; r < 4; ++r) {
    // Rows hold 4, 3, 2 and 1 crates. The 0.52 shift per row is about half the 1.05 spacing, so
    // each upper crate rests across two below.
    for (int j = 0; j <= 3 - r; ++j) {
      AddTestBox(*this, "Crate", {2 + 1.05f * j + 0.52f * r, r + 0.5f, -6}, {0.5f, 0.5f, 0.5f},
                 PhysicsBody::kDynamic);
    }
  }
  for (int i = 0; i < 5; ++i) {
    Transform transform;
    transform.position = {1.2f * i - 2, 3.0f + i, 4};
    Entity ball = CreateEntity("Ball", transform);
    PhysicsBody body;
    body.type = PhysicsBody::kDynamic;
    body.shape = PhysicsBody::kShapeSphere;
    body.mass = 10.0f;
    body.friction = 0.6f;
    body.restitution = 0.5f;
    body.grabbable = true;
    registry.Emplace<PhysicsBody>(ball, body);
  }

  // The sun shines along d: its local Z axis.
  glm::vec3 d = glm::normalize(glm::vec3(0.45f, 0.8f, 0.35f));
  // This needs a d that is not vertical, or the cross product is zero and cannot be normalised.
  glm::vec3 x = glm::normalize(glm::cross(glm::vec3(0, 1, 0), d));
  // The order d, x keeps the basis right-handed, as quat_cast requires; the result already has
  // unit length.
  glm::vec3 y = glm::cross(d, x);
  Transform sunTransform;
  sunTransform.rotation = glm::quat_cast(glm::mat3(x, y, d));
  Entity sun = CreateEntity("Sun", sunTransform);
  Light sunLight;
  sunLight.type = Light::kSun;
  sunLight.color = {1.0f, 0.95f, 0.88f};
  sunLight.intensity = 4.0f;
  registry.Emplace<Light>(sun, sunLight);

  const glm::vec3 lampColours[3] = {{1.0f, 0.55f, 0.25f}, {0.3f, 0.6f, 1.0f}, {0.5f, 1.0f, 0.5f}};
  // The bound must match the size of lampColours.
  for (int i = 0; i < 3; ++i) {
    Transform transform;
    transform.position = {14, 1.5f, 8.0f * i - 10};
    Entity lamp = CreateEntity("Lamp", transform);
    Light light;
    light.type = Light::kPoint;
    light.color = lampColours[i];
    light.intensity = 400.0f;
    light.range = 20.0f;
    registry.Emplace<Light>(lamp, light);
  }

  Transform startTransform;
  startTransform.position = {0, 0, 10};
  Entity start = CreateEntity("PlayerStart", startTransform);
  registry.Emplace<PlayerStart>(start);
}

}  // namespace qv
