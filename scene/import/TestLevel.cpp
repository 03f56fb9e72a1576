/*
 * Fills a scene from code alone, with geometry, physics bodies, lights and a spawn point.
 * BuildTestLevel empties the scene, makes five shared materials and passes each box to AddTestBox,
 * which creates the entity and gives it a renderer and a body. Balls, lights and the player start
 * get their components directly. Positions are box centres and sizes are half extents. Placements
 * depend on each other: the floor's top is at y = 0 and the platform's at y = 2.
 */
#include "scene/import/TestLevel.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "scene/Scene.h"

namespace qv {

std::shared_ptr<Material> MakeTestMaterial(glm::vec3 colour, float roughness, float metallic, bool grid) {
  auto material = std::make_shared<Material>();
  material->baseColor = glm::vec4(colour, 1.0f);
  material->metallic = metallic;
  material->roughness = roughness;
  if (grid) {
    // The colour is already in the texture, so the factor must be white; keeping it would tint the
    // grid with the same colour twice.
    material->baseColor = glm::vec4(1.0f);
    material->baseColorTexture = Texture::MakeGrid(colour, 0.55f * colour);
  }
  return material;
}

Entity AddTestBox(Scene& scene, const std::string& name, glm::vec3 position, glm::vec3 halfExtents,
                  const std::shared_ptr<Material>& material, BodyType bodyType, glm::quat rotation) {
  Transform transform;
  transform.position = position;
  transform.rotation = rotation;
  Entity e = scene.CreateEntity(name, transform);
  MeshRenderer renderer;
  renderer.parts.push_back({Mesh::MakeBox(halfExtents, 0.5f), material});
  scene.registry.Emplace<MeshRenderer>(e, std::move(renderer));
  PhysicsBody body;
  body.type = bodyType;
  body.shape = bodyType == BodyType::Dynamic ? BodyShape::Box : BodyShape::Mesh;
  // Each full side is twice its half extent, hence the 8: a crate with half extents of 0.5 has 1
  // m³ and weighs 50 kg.
  body.mass = 8.0f * halfExtents.x * halfExtents.y * halfExtents.z * 50.0f;
  body.friction = 0.6f;
  body.restitution = 0.1f;
  body.grabbable = true;
  scene.registry.Emplace<PhysicsBody>(e, body);
  return e;
}

void BuildTestLevel(Scene& scene) {
  scene.Clear();
  scene.levelName = "Built-in test level";

  auto a = MakeTestMaterial({0.55f, 0.56f, 0.58f}, 0.85f, 0.0f, true);
  auto b = MakeTestMaterial({0.78f, 0.74f, 0.68f}, 0.8f, 0.0f, true);
  auto c = MakeTestMaterial({0.95f, 0.45f, 0.12f}, 0.45f, 0.0f, true);
  auto d = MakeTestMaterial({0.95f, 0.93f, 0.88f}, 0.25f, 1.0f, false);
  auto e = MakeTestMaterial({0.15f, 0.35f, 0.85f}, 0.35f, 0.0f, false);
  const BodyType kStatic = BodyType::Static;

  AddTestBox(scene, "Floor", {0, -0.5f, 0}, {30, 0.5f, 30}, a, kStatic);
  AddTestBox(scene, "Wall_N", {0, 2, -30}, {30, 2.5f, 0.5f}, b, kStatic);
  AddTestBox(scene, "Wall_S", {0, 2, 30}, {30, 2.5f, 0.5f}, b, kStatic);
  AddTestBox(scene, "Wall_E", {30, 2, 0}, {0.5f, 2.5f, 30}, b, kStatic);
  AddTestBox(scene, "Wall_W", {-30, 2, 0}, {0.5f, 2.5f, 30}, b, kStatic);
  // Each step stands on the floor and is 0.2 higher than the last: step 0 tops out at 0.2, step 9
  // at 2.0, level with the platform. The 0.4 spacing equals the step depth, so treads meet without
  // gaps.
  for (int i = 0; i < 10; ++i)
    AddTestBox(scene, "Stair", {-8, 0.1f * (i + 1), -4 - 0.4f * i}, {1.5f, 0.1f * (i + 1), 0.2f}, c, kStatic);
  AddTestBox(scene, "Platform", {-8, 1, -12}, {4, 1, 4}, b, kStatic);
  // -16 degrees about X.
  const float half = glm::radians(-8.0f);
  // The negative angle raises the +Z end. Its top edge comes to about y = 2.02 at z = -15.9, by
  // the platform's edge at z = -16, while the other end dips just below the floor.
  AddTestBox(scene, "Ramp", {-8, 0.9f, -19.5f}, {1.5f, 0.1f, 3.7f}, c, kStatic,
             glm::quat(std::cos(half), std::sin(half), 0.0f, 0.0f));
  for (int i = 0; i < 6; ++i) AddTestBox(scene, "Pillar", {10, 2, 6.0f * i - 14}, {0.6f, 2.5f, 0.6f}, b, kStatic);
  // A pyramid of 4, 3, 2 and 1 crates; neighbours are 0.05 apart, and each row shifts by about
  // half a crate to rest on two below.
  for (int r = 0; r < 4; ++r)
    for (int j = 0; j <= 3 - r; ++j)
      AddTestBox(scene, "Crate", {2 + 1.05f * j + 0.52f * r, r + 0.5f, -6}, {0.5f, 0.5f, 0.5f}, c, BodyType::Dynamic);

  // One mesh serves all five balls, which start at heights 3 to 7 and so land one after another.
  auto sphere = Mesh::MakeSphere(0.4f, 32, 16);
  for (int i = 0; i < 5; ++i) {
    Transform t;
    t.position = {1.2f * i - 2, 3.0f + i, 4};
    Entity ball = scene.CreateEntity("Ball", t);
    MeshRenderer renderer;
    renderer.parts.push_back({sphere, i % 2 == 0 ? e : d});
    scene.registry.Emplace<MeshRenderer>(ball, std::move(renderer));
    PhysicsBody body;
    body.type = BodyType::Dynamic;
    body.shape = BodyShape::Sphere;
    body.mass = 10.0f;
    body.friction = 0.6f;
    body.restitution = 0.5f;
    body.grabbable = true;
    scene.registry.Emplace<PhysicsBody>(ball, body);
  }

  // The sun looks along -Z of its rotation; Z is the direction toward the sun.
  const glm::vec3 toSun = glm::normalize(glm::vec3(0.45f, 0.8f, 0.35f));
  // Builds a right-handed orthonormal basis, which quat_cast needs to give a pure rotation. The
  // sun direction must not be vertical: the cross product with the up axis would be zero and could
  // not be normalized.
  const glm::vec3 x = glm::normalize(glm::cross(glm::vec3(0, 1, 0), toSun));
  const glm::vec3 y = glm::cross(toSun, x);
  Transform sunTransform;
  sunTransform.rotation = glm::quat_cast(glm::mat3(x, y, toSun));
  Entity sun = scene.CreateEntity("Sun", sunTransform);
  Light sunLight;
  sunLight.type = LightKind::Sun;
  sunLight.color = {1.0f, 0.95f, 0.88f};
  sunLight.intensity = 4.0f;
  scene.registry.Emplace<Light>(sun, sunLight);

  const glm::vec3 lampColours[3] = {{1.0f, 0.55f, 0.25f}, {0.3f, 0.6f, 1.0f}, {0.5f, 1.0f, 0.5f}};
  for (int i = 0; i < 3; ++i) {
    Transform t;
    t.position = {14, 1.5f, 8.0f * i - 10};
    Entity lamp = scene.CreateEntity("Lamp", t);
    Light light;
    light.type = LightKind::Point;
    light.color = lampColours[i];
    light.intensity = 400.0f;
    light.range = 20.0f;
    scene.registry.Emplace<Light>(lamp, light);
  }

  Transform start;
  start.position = {0, 0, 10};
  Entity playerStart = scene.CreateEntity("PlayerStart", start);
  scene.registry.Emplace<PlayerStart>(playerStart);
}

}  // namespace qv
