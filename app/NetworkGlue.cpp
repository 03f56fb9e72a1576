// The frame's side of multiplayer: the local player goes out, events and level changes come in.
#include <cmath>

#include "app/Application.h"

namespace qv {

void Application::UpdateNetwork(float dt) {
  // LAN searches are answered and run with or without a game.
  net_->ServiceLan(dt);
  if (!net_->IsActive()) return;
  LocalPlayerState local;
  if (scene_.settings.playerEnabled && scene_.registry.Valid(context_.playerEntity)) {
    local.hasPlayer = true;
    local.position = physics_.CharacterPosition();
    local.yaw = playerBody_.yaw;
    const glm::vec3 velocity = physics_.CharacterVelocity();
    local.speed = std::sqrt(velocity.x * velocity.x + velocity.z * velocity.z);
    local.grounded = physics_.CharacterOnGround() || player_.flying;
    local.aim = playerBody_.armsShown ? playerBody_.aimWeight : 0.0f;
    local.aimPitch = camera_.pitch;
    local.crouching = player_.crouching;
  }
  net_->Update(dt, local);
  scene_.UpdateWorldTransforms();

  for (const NetEvent& event : net_->TakeEvents()) {
    // The own player id is known once connected, so the sideways spawn offset applies now.
    if (event.kind == NetEvent::kConnected) {
      const Camera view = camera_;
      SpawnPlayer();
      // A run started at a given camera keeps looking from there.
      if (options_.cameraGiven && player_.flying) camera_ = view;
    }
    scripts_.FireEvent(ScriptHookName(event), ScriptHookArguments(event));
  }
  std::string level = net_->TakePendingLevel();
  if (!level.empty()) context_.requests.level = level;
}

}  // namespace qv
