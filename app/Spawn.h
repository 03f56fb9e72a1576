#pragma once
// Where a level puts its player and its camera: the spawn pose (a checkpoint, a named spawn
// point, the first PlayerStart or the origin), the sideways step of each further multiplayer
// player, and the aim of a level's fixed camera. Plain functions of the scene, so level start
// and its tests share them.
#include <cstdint>
#include <string>

#include <glm/vec3.hpp>

namespace qv {

class Scene;

/// Yaw (degrees) of a spawn without a direction: looking along -Z.
inline constexpr float kDefaultSpawnYaw = -90.0f;
/// Metres between players spawning at the same start.
inline constexpr float kMultiplayerSpawnSpacing = 1.2f;

struct SpawnPose {
  glm::vec3 position{0.0f};
  float yaw = kDefaultSpawnYaw;  // degrees
};

/// What the scripts asked for: a checkpoint, or a spawn point by node name.
struct SpawnRequest {
  bool checkpointSet = false;
  glm::vec3 checkpointPosition{0.0f};
  std::string spawnName;
};

/// The checkpoint keeps `currentYaw`; an entity's pose looks along its local +Y axis flattened
/// (the default yaw when +Y is vertical); without a valid named entity the first PlayerStart in
/// the registry's view order; else the origin. World transforms must be up to date.
SpawnPose ChooseSpawnPose(const Scene& scene, const SpawnRequest& request, float currentYaw);

/// Player `id` (1 for the host or a lone player) steps (id - 1) x 1.2 m to the right of a start
/// seen with `yaw` degrees, so players arriving at one start do not stand inside each other.
glm::vec3 MultiplayerSpawnPosition(glm::vec3 position, float yaw, std::uint32_t id);

/// Yaw and pitch (degrees) that look from `from` to `to`; false, with both unchanged, when the
/// points coincide. Straight up or down gives the default yaw.
bool AimAt(glm::vec3 from, glm::vec3 to, float& yaw, float& pitch);

}  // namespace qv
