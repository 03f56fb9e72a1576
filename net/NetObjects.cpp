// Replicated objects: the level's own are numbered alike on every peer at every level start,
// without a message, and every peer but an object's owner keeps its body kinematic.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "net/NetImpl.h"
#include "net/NetMessageType.h"
#include "scene/GameplayComponents.h"
#include "scene/Scene.h"
#include "sim/PhysicsWorld.h"

namespace qv {

void Net::StartLevel(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts, const std::string& levelFile,
                     const std::string& assetFolder) {
  Impl& s = *impl_;
  s.scene = &scene;
  s.physics = &physics;
  s.scripts = &scripts;
  s.levelName = levelFile;
  s.assetFolder = assetFolder;
  ++s.levelSequence;
  s.AssignLevelNetIds();
  // The previous scene and its avatars are gone: each player gets a new one in this level.
  for (auto& [id, player] : s.players) {
    Impl::ForgetAvatar(player);
    player.playback.Clear();
    s.SpawnAvatar(id, player);
  }
  // Clients follow the host from level to level.
  if (IsHost())
    s.Broadcast({{"t", net::WireName(net::MessageType::kLevel)}, {"file", levelFile}, {"seq", s.levelSequence}}, 0);
  if (IsClient() && IsConnected()) s.MakeReplicatedKinematic();
}

Entity Net::ObjectEntity(std::uint32_t netId) const {
  const Impl& s = *impl_;
  auto it = s.netIds.find(netId);
  if (it == s.netIds.end() || !s.scene || !s.scene->registry.Valid(it->second)) return kNullEntity;
  return it->second;
}

void Net::Impl::AssignLevelNetIds() {
  netIds.clear();
  objectBuffers.clear();
  pendingDestroys.clear();
  lastSent.clear();
  owners.clear();
  spawnedObjects = 0;
  // Every peer loads the same file, so sorting by name and then by entity id (equal on every
  // peer for the same file) numbers the objects alike everywhere.
  std::vector<std::tuple<std::string, std::uint32_t, Entity>> objects;
  for (Entity e : scene->registry.View<Replicated>(Exclude<Template>)) {
    const auto* name = scene->registry.TryGet<NameComponent>(e);
    objects.emplace_back(name ? name->name : std::string(), static_cast<std::uint32_t>(e), e);
  }
  std::sort(objects.begin(), objects.end());
  std::uint32_t id = 0;
  for (const auto& [name, key, entity] : objects) {
    scene->registry.Get<Replicated>(entity).networkId = ++id;
    netIds[id] = entity;
  }
  levelObjectCount = id;
  nextDynamicNetId = kFirstDynamicNetId;
}

void Net::Impl::MakeKinematic(Entity entity) {
  if (!scene || !physics) return;
  const auto* body = scene->registry.TryGet<PhysicsBody>(entity);
  if (body && body->type == BodyType::Dynamic) physics->MakeKinematic(entity);
}

void Net::Impl::MakeReplicatedKinematic() {
  if (!scene) return;
  for (const auto& [netId, entity] : netIds) {
    if (scene->registry.Valid(entity)) MakeKinematic(entity);
  }
}

}  // namespace qv
