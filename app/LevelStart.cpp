// Turning a level file into a playable level, and putting the player into it.
#include <cmath>
#include <glm/gtc/quaternion.hpp>

#include "app/Application.h"
#include "app/Spawn.h"
#include "app/core/Log.h"
#include "scene/import/SceneLoading.h"
#include "platform/Environment.h"
#include "scene/import/TestLevel.h"

namespace qv {

bool Application::LoadLevel() {
  if (options_.levelPath.empty()) return false;
  std::error_code ec;
  if (!std::filesystem::exists(options_.levelPath, ec)) {
    Log(kLogError, "Could not open level %s", options_.levelPath.c_str());
    return false;
  }
  Scene fresh;
  std::vector<std::filesystem::path> bufferFiles;
  // The start's reading is used once; a reload reads the file as it is then.
  std::shared_ptr<LevelFile> read = levelReadAhead_.valid() ? levelReadAhead_.get() : nullptr;
  if (!qv::LoadLevel(fresh, options_.levelPath, &bufferFiles, read.get())) return false;
  scripts_.EndLevel();  // script instances hold entities of the old scene
  scene_ = std::move(fresh);
  // The time of what was read: the file and the buffers it named.
  const auto fileTime = LevelFileTime(options_.levelPath, bufferFiles);
  levelWatch_.Record(fileTime.value_or(std::filesystem::file_time_type{}), std::move(bufferFiles));
  window_.SetTitle(options_.packaged ? options_.title : "Quorvane - " + scene_.levelName);
  return true;
}

void Application::LoadLevelOrTestLevel() {
  if (LoadLevel()) return;
  // The player should know why this level plays.
  if (!options_.levelPath.empty()) {
    Log(kLogInfo, "Playing the built-in test level instead of %s", options_.levelPath.c_str());
  }
  BuildTestLevel(scene_);
}

void Application::StartLevel() {
  scripts_.EndLevel();
  // Nothing of the previous level's state survives; a development (unpackaged) run may fly.
  context_.level = LevelState{.flyAllowed = !options_.packaged};

  Transform identity;
  context_.playerEntity = scene_.CreateEntity("Player", identity);
  scene_.registry.Emplace<PlayerTag>(context_.playerEntity);

  const WorldSettings& world = scene_.settings;
  player_.thirdPerson = world.thirdPersonView;
  player_.viewSwitch = world.viewSwitchAllowed;
  SetUpPlayerBody(
      playerBody_, scene_, playerCapsule_,
      {context_.playerEntity, !world.playerEnabled || options_.benchmark, options_.assetFolder, camera_.yaw});
  SetUpVrHands(vrHands_, vrHandGeometry_, scene_, xr_.HasSession(), platform::GetEnv("QV_FAKE_VR").has_value());
  streaming_.Start(scene_, world.fixedCamera && !world.playerEnabled ? world.cameraPosition : FindSpawnPosition());

  scene_.UpdateWorldTransforms();
  startup_.Mark("player and streaming");
  physics_.StartLevel(scene_);
  startup_.Mark("physics");
  navigation_.Build(scene_);
  startup_.Mark("navmesh");
  if (useVulkan_) {
    // A failed set-up ends the start-up once this returns; the level has no graphics then.
    if (FinishVulkanStart()) vkRenderer_.StartLevel();
  } else {
    renderer_.StartLevel();
  }
  startup_.Mark("level graphics");
  SpawnPlayer();

  camera_.orthographic = world.orthographicSize > 0.0f;
  if (camera_.orthographic) camera_.orthoSize = world.orthographicSize;
  if (world.fixedCamera) {
    camera_.position = world.cameraPosition;
    AimAt(world.cameraPosition, world.cameraTarget, camera_.yaw, camera_.pitch);
  }
  context_.level.cameraHeld = world.fixedCamera || !world.playerEnabled;

  audio_.StartLevel(scene_.registry);

  context_.checkpointState = context_.carriedState;

  scripts_.StartLevel(context_);
  plugins_.BroadcastEvent(scene_.levelName);

  std::string levelFile = options_.levelPath.substr(options_.levelPath.find_last_of("/\\") + 1);
  net_->StartLevel(scene_, physics_, scripts_, levelFile, options_.assetFolder);
  startup_.Mark("scripts and network");
}

glm::vec3 Application::FindSpawnPosition() {
  return ChooseSpawnPose(scene_, {context_.checkpointSet, context_.checkpointPosition, context_.spawnName}, camera_.yaw)
      .position;
}

void Application::SpawnPlayer() {
  if (!scene_.settings.playerEnabled) {
    physics_.DestroyCharacter();
    return;
  }
  SpawnPose pose =
      ChooseSpawnPose(scene_, {context_.checkpointSet, context_.checkpointPosition, context_.spawnName}, camera_.yaw);
  // Clients arriving at one start stand side by side; a checkpoint is each player's own.
  if (net_->IsConnected() && !context_.checkpointSet)
    pose.position = MultiplayerSpawnPosition(pose.position, pose.yaw, net_->Id());
  // Every spawn gets a fresh character, standing.
  physics_.CreateCharacter(pose.position, context_.playerEntity);
  context_.level.crouched = false;
  player_.crouching = false;
  player_.crouchOffset = 0.0f;
  if (scene_.registry.Valid(context_.playerEntity)) {
    scene_.registry.Get<Transform>(context_.playerEntity).position = pose.position;
  }
  camera_.pitch = 0.0f;
  camera_.yaw = pose.yaw;
  player_.CameraPosition(camera_, physics_);
}

}  // namespace qv
