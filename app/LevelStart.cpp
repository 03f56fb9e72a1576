// Turning a level file into a playable level, and putting the player into it.
#include <cmath>
#include <glm/gtc/quaternion.hpp>

#include "app/Application.h"
#include "app/core/Log.h"
#include "scene/import/SceneLoading.h"

namespace qv {
namespace {

constexpr float kDegrees = 57.29577951308232f;

// Where an entity's spawn pose points: its local +Y axis in world space, flattened.
float SpawnYaw(const glm::mat4& world, float fallback) {
  glm::vec3 y = glm::vec3(world[1]);
  if (std::fabs(y.x) + std::fabs(y.z) > 0.001f) return std::atan2(y.z, y.x) * kDegrees;
  return fallback;
}

}  // namespace

bool Application::LoadLevel() {
  if (options_.levelPath.empty()) return false;
  std::error_code ec;
  auto fileTime = std::filesystem::last_write_time(options_.levelPath, ec);
  if (ec) {
    Log(kLogError, "Could not open level %s", options_.levelPath.c_str());
    return false;
  }
  Scene fresh;
  if (!qv::LoadLevel(fresh, options_.levelPath)) return false;
  scripts_.Stop();  // script instances hold entities of the old scene
  scene_ = std::move(fresh);
  levelFileTime_ = fileTime;
  window_.SetTitle(options_.packaged ? options_.title : "Quorvane - " + scene_.levelName);
  return true;
}

void Application::StartLevel() {
  scripts_.Stop();
  context_.hud = HudState{};
  context_.timeScale = 1.0f;
  context_.cameraHeld = false;

  Transform identity;
  context_.playerEntity = scene_.CreateEntity("Player", identity);
  scene_.registry.Emplace<PlayerTag>(context_.playerEntity);

  scene_.UpdateWorldTransforms();
  physics_.Build(scene_);
  if (useVulkan_) {
    vkRenderer_.ResetLevel();
  } else {
    renderer_.ResetLevel();
  }
  SpawnPlayer();

  const WorldSettings& world = scene_.settings;
  camera_.orthographic = world.orthographicSize > 0.0f;
  if (camera_.orthographic) camera_.orthoSize = world.orthographicSize;
  if (world.fixedCamera) {
    camera_.position = world.cameraPosition;
    glm::vec3 d = world.cameraTarget - world.cameraPosition;
    float length = glm::length(d);
    if (length > 0.00001f) {
      d /= length;
      camera_.pitch = std::asin(std::clamp(d.y, -1.0f, 1.0f)) * kDegrees;
      camera_.yaw = std::fabs(d.y) < 0.9999f ? std::atan2(d.z, d.x) * kDegrees : -90.0f;
    }
  }
  context_.cameraHeld = world.fixedCamera || !world.playerEnabled;

  audio_.LoadScene(scene_.registry);

  context_.cursorVisible = false;
  context_.controlHints.clear();
  context_.showPlayerBody = true;
  context_.scriptMove = false;
  context_.controlsEnabled = true;
  context_.respawnAllowed = true;
  context_.carryAllowed = true;
  context_.flyAllowed = !options_.packaged;
  context_.crouchAllowed = true;
  context_.crouchRequest = false;
  context_.aiming = false;
  context_.aimItem.clear();
  context_.cameraKick = glm::vec2(0.0f);
  context_.pauseAllowed = true;
  // Every level fades in from black over 0.8 s.
  context_.hud.fade = 1.0f;
  context_.hud.fadeTarget = 0.0f;
  context_.hud.fadeSpeed = 1.25f;
  context_.checkpointState = context_.carriedState;

  scripts_.Start(context_);

  std::string levelFile = options_.levelPath.substr(options_.levelPath.find_last_of("/\\") + 1);
  net_->OnLevelLoaded(scene_, physics_, scripts_, levelFile, options_.assetFolder);
}

glm::vec3 Application::FindSpawnPosition() {
  if (context_.checkpointSet) return context_.checkpointPosition;
  if (!context_.spawnName.empty()) {
    Entity named = scene_.FindEntity(context_.spawnName);
    if (scene_.registry.Valid(named)) {
      if (const auto* world = scene_.registry.TryGet<WorldTransform>(named)) return world->Position();
    }
  }
  for (Entity start : scene_.registry.View<PlayerStart, WorldTransform>()) {
    return scene_.registry.Get<WorldTransform>(start).Position();
  }
  return glm::vec3(0.0f);
}

void Application::SpawnPlayer() {
  if (!scene_.settings.playerEnabled) {
    physics_.DestroyCharacter();
    return;
  }
  glm::vec3 position(0.0f);
  float yaw = -90.0f;
  if (context_.checkpointSet) {
    position = context_.checkpointPosition;
    yaw = camera_.yaw;
  } else {
    Entity start = kNullEntity;
    if (!context_.spawnName.empty()) start = scene_.FindEntity(context_.spawnName);
    if (!scene_.registry.Valid(start) || !scene_.registry.AllOf<WorldTransform>(start)) {
      start = kNullEntity;
      for (Entity candidate : scene_.registry.View<PlayerStart, WorldTransform>()) {
        start = candidate;
        break;
      }
    }
    if (start != kNullEntity) {
      const auto& world = scene_.registry.Get<WorldTransform>(start);
      position = world.Position();
      yaw = SpawnYaw(world.matrix, yaw);
    }
  }
  // Every spawn gets a fresh character, standing.
  physics_.CreateCharacter(position, context_.playerEntity);
  context_.crouched = false;
  if (scene_.registry.Valid(context_.playerEntity)) {
    scene_.registry.Get<Transform>(context_.playerEntity).position = position;
  }
  camera_.pitch = 0.0f;
  camera_.yaw = yaw;
  // Until the player controller places it, the camera stands at the player's eye.
  camera_.position = position + glm::vec3(0.0f, 1.65f, 0.0f);
}

}  // namespace qv
