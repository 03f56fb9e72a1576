#pragma once
// The pieces every benchmark stage is built from: meshes, boxes with bodies, the floor, the sun,
// the player start, the stages' colours and materials, their seeded random numbers and the
// camera's orbit. Everything is a fixed formula, so two runs build the same scenes.
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "scene/Entity.h"
#include "scene/GameplayComponents.h"

namespace qv {

class Mesh;
class Scene;
struct Camera;
struct Material;

namespace bench {

/// Uniform numbers in [0, 1) from a 32-bit Mersenne Twister: each draw takes exactly one
/// output x and gives (x >> 8) x 2^-24, so every value is a float with 24 random bits.
class Random {
 public:
  explicit Random(std::uint32_t seed) : engine_(seed) {}
  float Next() { return static_cast<float>(engine_() >> 8) * 0x1p-24f; }
  std::mt19937& Engine() { return engine_; }

 private:
  std::mt19937 engine_;
};

/// A named entity at `position` drawing `mesh` with `material` (both shared), casting shadows.
Entity AddMesh(Scene& scene, const std::string& name, const glm::vec3& position, std::shared_ptr<Mesh> mesh,
               std::shared_ptr<Material> material, const glm::quat& rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f));

/// A box with a body: a static triangle-mesh body or a dynamic box of 400 kg per cubic metre
/// (at least 1 kg). Without `mesh`, a box of the half extents is made for it.
Entity AddBody(Scene& scene, const std::string& name, const glm::vec3& position, const glm::vec3& halfExtents,
               std::shared_ptr<Material> material, BodyType bodyType,
               const glm::quat& rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f), std::shared_ptr<Mesh> mesh = nullptr);

/// A static slab 2s x 1 x 2s whose top face is at y = 0.
Entity AddFloor(Scene& scene, float halfSize, std::shared_ptr<Material> material);

/// The fully saturated colour of hue `h` (0..1) with each channel mapped into 0.2..1.
glm::vec3 Hue(float h);

/// A default material with these values; no emission unless given.
std::shared_ptr<Material> MakeMaterial(const glm::vec3& color, float roughness, float metallic,
                                       const glm::vec3& emissive = glm::vec3(0.0f));

/// Places the camera on a circle about `center` at `height` above it, `speed` rad/s from the
/// angle 0.6 rad, looking at the centre. Only position, yaw and pitch change.
void Orbit(Camera& camera, float time, const glm::vec3& center, float radius, float height, float speed);

/// The entity "PlayerStart" at `position`; the level start puts the player there.
Entity AddPlayerStart(Scene& scene, const glm::vec3& position);

/// The entity "Sun": a warm white sun light shining along `direction` (any length) at
/// `strength`, casting shadows.
Entity AddSun(Scene& scene, const glm::vec3& direction, float strength);

}  // namespace bench
}  // namespace qv
