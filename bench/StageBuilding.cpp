/*
 * Creates entities by filling component structs and emplacing them in the scene's registry, and
 * works out colours and camera angles from plain formulas. The entity helpers nest: AddFloor goes
 * through AddBody, which gets its drawable entity from AddMesh and then adds a PhysicsBody to it.
 * Nothing is kept here between calls, so a result depends on the arguments and the scene passed
 * in.
 */
#include "bench/StageBuilding.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "scene/Camera.h"
#include "scene/Scene.h"

namespace qv::bench {
namespace {

/// 400 kg per cubic metre of box, multiplied in this order so every run gets the same float.
constexpr float kBoxDensity = 400.0f;
constexpr float kDegreesPerRadian = 57.29578f;

}  // namespace

Entity AddMesh(Scene& scene, const std::string& name, const glm::vec3& position, std::shared_ptr<Mesh> mesh,
               std::shared_ptr<Material> material, const glm::quat& rotation) {
  Transform transform;
  transform.position = position;
  transform.rotation = rotation;
  Entity entity = scene.CreateEntity(name, transform);
  MeshRenderer renderer;
  renderer.parts.push_back({std::move(mesh), std::move(material)});
  scene.registry.Emplace<MeshRenderer>(entity, std::move(renderer));
  return entity;
}

Entity AddBody(Scene& scene, const std::string& name, const glm::vec3& position, const glm::vec3& halfExtents,
               std::shared_ptr<Material> material, BodyType bodyType, const glm::quat& rotation,
               std::shared_ptr<Mesh> mesh) {
  // A caller placing many equal boxes passes one shared mesh; the half extents must still match
  // it, because the mass comes from them.
  if (!mesh) mesh = Mesh::MakeBox(halfExtents, 0.5f);
  Entity entity = AddMesh(scene, name, position, std::move(mesh), std::move(material), rotation);
  PhysicsBody body;
  body.type = bodyType;
  body.shape = bodyType == BodyType::Dynamic ? BodyShape::Box : BodyShape::Mesh;
  // The factor 8 turns half extents into full volume: a crate with halves of 0.35 m is 0.343 cubic
  // metres, so 137.2 kg. Boxes under 0.0025 cubic metres get the 1 kg minimum.
  body.mass = std::max(1.0f, halfExtents.x * 8.0f * halfExtents.y * halfExtents.z * kBoxDensity);
  scene.registry.Emplace<PhysicsBody>(entity, body);
  return entity;
}

Entity AddFloor(Scene& scene, float halfSize, std::shared_ptr<Material> material) {
  const glm::vec3 half(halfSize, 0.5f, halfSize);
  return AddBody(scene, "Floor", glm::vec3(0.0f, -0.5f, 0.0f), half, std::move(material), BodyType::Static);
}

// Each channel is the same trapezoid wave over six steps, shifted by 0, 4 or 2. Hue 0 gives red
// (1, 0.2, 0.2) and 1/3 gives green. The floor wraps larger hues, so 1.25 gives about the colour
// of 0.25.
glm::vec3 Hue(float h) {
  auto channel = [h](float k) {
    const float x = 6.0f * h + k;
    const float wrapped = x - std::floor(x / 6.0f) * 6.0f;
    // 0.19999999 is the float just below 0.2: the brightest channel then lands exactly on 1.
    return std::clamp(std::fabs(wrapped - 3.0f) - 1.0f, 0.0f, 1.0f) * 0.8f + 0.19999999f;
  };
  return {channel(0.0f), channel(4.0f), channel(2.0f)};
}

std::shared_ptr<Material> MakeMaterial(const glm::vec3& color, float roughness, float metallic,
                                       const glm::vec3& emissive) {
  auto material = std::make_shared<Material>();
  material->baseColor = glm::vec4(color, 1.0f);
  material->roughness = roughness;
  material->metallic = metallic;
  material->emissive = emissive;
  return material;
}

// The position is computed afresh from the time, so no error builds up over frames. Radius and
// height must not both be 0, or there is no direction to normalize.
void Orbit(Camera& camera, float time, const glm::vec3& center, float radius, float height, float speed) {
  const float angle = time * speed + 0.6f;
  camera.position =
      glm::vec3(center.x + std::cos(angle) * radius, center.y + height, center.z + std::sin(angle) * radius);
  const glm::vec3 d = glm::normalize(center - camera.position);
  // Yaw 0 looks along +X and grows towards +Z. A positive height gives a negative pitch: radius 26
  // and height 12 look down about 24.8 degrees.
  camera.yaw = std::atan2(d.z, d.x) * kDegreesPerRadian;
  camera.pitch = std::asin(std::clamp(d.y, -1.0f, 1.0f)) * kDegreesPerRadian;
}

Entity AddPlayerStart(Scene& scene, const glm::vec3& position) {
  Transform transform;
  transform.position = position;
  Entity entity = scene.CreateEntity("PlayerStart", transform);
  scene.registry.Emplace<PlayerStart>(entity);
  return entity;
}

Entity AddSun(Scene& scene, const glm::vec3& direction, float strength) {
  Transform transform;
  // The light shines along the entity's local -Z axis, which this rotation turns onto the
  // direction. The direction must be non-zero and not vertical, since world up fixes the roll.
  transform.rotation = glm::quatLookAtRH(glm::normalize(direction), glm::vec3(0.0f, 1.0f, 0.0f));
  Entity entity = scene.CreateEntity("Sun", transform);
  Light light;
  light.type = LightKind::Sun;
  light.color = glm::vec3(1.0f, 0.95f, 0.88f);
  light.intensity = strength;
  light.castShadows = true;
  scene.registry.Emplace<Light>(entity, light);
  return entity;
}

}  // namespace qv::bench
