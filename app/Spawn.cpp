/*
 * Turns the scene's entities and plain values into spawn poses and aim angles, keeping no state;
 * yaw is atan2(z, x) in degrees throughout, so 0 looks along +X and -90 along -Z.
 */
#include "app/Spawn.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "scene/Scene.h"

namespace qv {

namespace {

constexpr float kDegrees = 57.29577951308232f;

/// The entity's world pose: its position, and its local +Y axis flattened as the view yaw.
SpawnPose PoseOf(const WorldTransform& world) {
  SpawnPose pose;
  pose.position = world.Position();
  glm::vec3 y = glm::vec3(world.matrix[1]);
  // Too short a flattened axis has no usable heading, so the pose keeps its default yaw.
  if (std::fabs(y.x) + std::fabs(y.z) > 0.001f) pose.yaw = std::atan2(y.z, y.x) * kDegrees;
  return pose;
}

}  // namespace

SpawnPose ChooseSpawnPose(const Scene& scene, const SpawnRequest& request, float currentYaw) {
  if (request.checkpointSet) return SpawnPose{request.checkpointPosition, currentYaw};
  const Registry& registry = scene.registry;
  if (!request.spawnName.empty()) {
    Entity named = scene.FindEntity(request.spawnName);
    if (registry.Valid(named))
      if (const auto* world = registry.TryGet<WorldTransform>(named)) return PoseOf(*world);
  }
  for (Entity start : registry.View<PlayerStart, WorldTransform>()) return PoseOf(registry.Get<WorldTransform>(start));
  return SpawnPose{};
}

glm::vec3 MultiplayerSpawnPosition(glm::vec3 position, float yaw, std::uint32_t id) {
  // Also keeps id 0 out of the unsigned id - 1 below, which would wrap.
  if (id <= 1) return position;
  float c = static_cast<float>(id - 1) * kMultiplayerSpawnSpacing;
  float radians = yaw / kDegrees;
  // Example: id 3 at yaw -90 gives c = 2.4 and a sine of -1, so x grows by 2.4 and z stays.
  position.x -= std::sin(radians) * c;
  position.z += std::cos(radians) * c;
  return position;
}

bool AimAt(glm::vec3 from, glm::vec3 to, float& yaw, float& pitch) {
  glm::vec3 d = to - from;
  float length = glm::length(d);
  // Written as a negation so that a NaN length fails too.
  if (!(length > 0.00001f)) return false;
  d /= length;
  pitch = std::asin(std::clamp(d.y, -1.0f, 1.0f)) * kDegrees;
  yaw = std::fabs(d.y) < 0.9999f ? std::atan2(d.z, d.x) * kDegrees : kDefaultSpawnYaw;
  return true;
}

}  // namespace qv
