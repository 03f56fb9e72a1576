// Replicated objects at run time: the host announces objects that appear and vanish, clients
// build and remove their copies, and every peer moves the copies it does not simulate from the
// poses that arrive on the state channel.
#include <cmath>
#include <vector>

#include "app/core/Json.h"
#include "app/core/Log.h"
#include "net/NetImpl.h"
#include "net/NetRead.h"
#include "net/NetMessageType.h"
#include "scene/GameplayComponents.h"
#include "scene/RenderComponents.h"
#include "scene/Scene.h"
#include "script/ScriptSystem.h"
#include "sim/PhysicsWorld.h"

namespace qv {
namespace {

constexpr std::string_view kModelSource = "model:";

/// At least `count` numbers, each finite as a float.
bool ReadNumbers(const nlohmann::json* value, std::size_t count, float* out) {
  if (!value || !value->is_array() || value->size() < count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const nlohmann::json& v = (*value)[i];
    if (!v.is_number()) return false;
    out[i] = static_cast<float>(v.get<double>());
    // Tested after the narrowing, since 1e39 is finite as a double but not as a float.
    if (!std::isfinite(out[i])) return false;
  }
  return true;
}

}  // namespace

// Finds changes by comparing the registry with netIds: an object whose id is still 0 is new, and
// an id whose entity is gone, or has lost its Replicated component, has vanished. Announcing fills
// netIds and vanishing empties it, so a change is not broadcast again on the next call.
void Net::Impl::ReplicateSpawnsAndDestroys() {
  Registry& registry = scene->registry;
  std::vector<Entity> fresh;
  for (Entity e : registry.View<Replicated>(Exclude<Template>)) {
    const Replicated& replicated = registry.Get<Replicated>(e);
    if (replicated.networkId == 0 && !replicated.isPart) fresh.push_back(e);
  }
  for (Entity e : fresh) {
    const std::uint32_t id = nextDynamicNetId++;
    Replicated& replicated = registry.Get<Replicated>(e);
    replicated.networkId = id;
    netIds[id] = e;
    // Part ids must be set before BuildSpawnMessage reads them. With nextDynamicNetId at 5000, a
    // root with two replicated parts takes 5000 and its parts 5001 and 5002.
    for (Entity part : replicated.parts) {
      if (!registry.Valid(part)) continue;
      auto* partReplicated = registry.TryGet<Replicated>(part);
      if (!partReplicated) continue;
      partReplicated->networkId = nextDynamicNetId++;
      netIds[partReplicated->networkId] = part;
    }
    Broadcast(BuildSpawnMessage(id, e), 0);
  }

  // Collected first, since erasing from netIds inside the loop over it would invalidate the
  // iterator. Parts have entries of their own, so one that goes gets its own destroy message.
  std::vector<std::uint32_t> vanished;
  for (const auto& [id, entity] : netIds) {
    if (!registry.Valid(entity) || !registry.AllOf<Replicated>(entity)) vanished.push_back(id);
  }
  for (std::uint32_t id : vanished) {
    Broadcast({{"t", net::WireName(net::MessageType::kDestroy)}, {"id", id}, {"level", levelSequence}}, 0);
    lastSent.erase(id);
    netIds.erase(id);
    objectBuffers.erase(id);
  }
}

nlohmann::json Net::Impl::BuildSpawnMessage(std::uint32_t netId, Entity entity) const {
  const Registry& registry = scene->registry;
  const Replicated& replicated = registry.Get<Replicated>(entity);
  nlohmann::json parts = nlohmann::json::array();
  for (Entity part : replicated.parts) {
    const auto* partReplicated = registry.Valid(part) ? registry.TryGet<Replicated>(part) : nullptr;
    // A missing part still takes its place as 0, because HandleSpawn matches ids to parts by
    // position: 5001, 0, 5003 leaves the third id on the third part.
    parts.push_back(partReplicated ? partReplicated->networkId : 0u);
  }
  const auto* world = registry.TryGet<WorldTransform>(entity);
  const glm::mat4 matrix = world ? world->matrix : scene->WorldMatrix(entity);
  const glm::vec3 p = WorldTransform::Position(matrix);
  const glm::quat q = RotationFromMatrix(matrix);
  return {{"t", net::WireName(net::MessageType::kSpawn)},
          {"id", netId},
          {"source", replicated.source},
          {"parts", std::move(parts)},
          {"p", {p.x, p.y, p.z}},
          {"q", {q.x, q.y, q.z, q.w}},
          {"level", levelSequence}};
}

// Brings one peer up to date from netIds: a spawn for each live run-time root, then a destroy for
// each level object no longer listed.
void Net::Impl::SendObjectsTo(ENetPeer* peer) {
  if (!scene) return;
  const Registry& registry = scene->registry;
  for (const auto& [id, entity] : netIds) {
    if (id < kFirstDynamicNetId || !registry.Valid(entity)) continue;
    const auto* replicated = registry.TryGet<Replicated>(entity);
    // Parts are skipped, as their ids travel inside the root's spawn message.
    if (replicated && !replicated->isPart) SendTo(peer, BuildSpawnMessage(id, entity));
  }
  // Level objects gone before the player came: its own copy of the level still has them.
  for (std::uint32_t id = 1; id <= levelObjectCount; ++id) {
    if (!netIds.contains(id))
      SendTo(peer, {{"t", net::WireName(net::MessageType::kDestroy)}, {"id", id}, {"level", levelSequence}});
  }
}

void Net::Impl::HandleSpawn(const nlohmann::json& message) {
  // A message for another level is dropped, as its ids would mean different objects here.
  if (!scene || !scripts || net::ReadUint32(message, "level", 0) != hostLevelSequence) return;
  const std::uint32_t id = net::ReadUint32(message, "id", 0);
  // 0 stands for no id. A repeated id is ignored, so the entity it already maps to is not lost
  // from netIds.
  if (id == 0 || netIds.contains(id)) return;
  float p[3] = {0.0f, 0.0f, 0.0f};
  float q[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  // An absent pose field keeps its default, the origin or no rotation; a present but malformed one
  // drops the whole message.
  if (const auto* position = json::Member(message, "p"); position && !ReadNumbers(position, 3, p)) return;
  if (const auto* rotation = json::Member(message, "q"); rotation && !ReadNumbers(rotation, 4, q)) return;
  // The message carries x, y, z, w, while the constructor takes w first.
  glm::quat rotation(q[3], q[0], q[1], q[2]);
  const float length = glm::length(rotation);
  // A zero rotation has no direction to normalise, and four finite values of 1e30 overflow the
  // length to infinity; dividing by either would spoil the pose.
  if (!std::isfinite(length) || length < 1e-6f) return;
  rotation /= length;
  // A hostile host could make a client build objects without end.
  if (spawnedObjects >= kMaxSpawnedObjects) {
    if (!warnedSpawnCap) {
      Log(kLogWarn, "Multiplayer: the host spawned more than %zu objects; the rest are ignored", kMaxSpawnedObjects);
      warnedSpawnCap = true;
    }
    return;
  }
  Registry& registry = scene->registry;
  const std::string source = json::ReadString(message, "source", "");
  const glm::vec3 position(p[0], p[1], p[2]);
  if (source.starts_with(kModelSource)) {
    const std::string path = source.substr(kModelSource.size());
    std::vector<Entity> partEntities;
    const Entity root = scripts->SpawnReplicatedModel(path, position, rotation, &partEntities);
    if (!registry.Valid(root)) {
      Log(kLogWarn, "Multiplayer: can't load '%s'", path.c_str());
      return;
    }
    ++spawnedObjects;
    registry.Emplace<Replicated>(root, Replicated{id, source, {}, false});
    netIds[id] = root;
    const nlohmann::json* parts = json::Member(message, "parts");
    if (!parts || !parts->is_array()) return;
    // Stops at the shorter list, so surplus ids from the host never index past partEntities.
    for (std::size_t i = 0; i < parts->size() && i < partEntities.size(); ++i) {
      const std::uint32_t partId = net::ToUint32((*parts)[i]).value_or(0);
      if (partId == 0 || netIds.contains(partId) || !registry.Valid(partEntities[i])) continue;
      registry.Emplace<Replicated>(partEntities[i], Replicated{partId, "", {}, true});
      netIds[partId] = partEntities[i];
      // The part's poses come from the network, so local physics must not move it too.
      MakeKinematic(partEntities[i]);
    }
    return;
  }
  const Entity clone = scripts->SpawnReplicatedClone(source, position, rotation);
  if (!registry.Valid(clone)) {
    Log(kLogWarn, "Multiplayer: can't spawn '%s' (no object or template of that name)", source.c_str());
    return;
  }
  ++spawnedObjects;
  registry.Emplace<Replicated>(clone, Replicated{id, source, {}, false});
  netIds[id] = clone;
  MakeKinematic(clone);
}

void Net::Impl::HandleDestroy(const nlohmann::json& message) {
  if (!scene || net::ReadUint32(message, "level", 0) != hostLevelSequence) return;
  const std::uint32_t id = net::ReadUint32(message, "id", 0);
  // The removal is only queued here; ExpirePendingDestroys carries it out later. Until then the id
  // stays in netIds, and HandleSpawn ignores a spawn that reuses it.
  if (netIds.contains(id)) pendingDestroys.push_back({kDestroyDelay, id});
}

void Net::Impl::ExpirePendingDestroys(float dt) {
  std::vector<PendingDestroy> waiting;
  std::vector<std::uint32_t> due;
  for (PendingDestroy& pending : pendingDestroys) {
    pending.delay -= dt;
    if (pending.delay > 0.0f) {
      waiting.push_back(pending);
    } else {
      due.push_back(pending.netId);
    }
  }
  pendingDestroys = std::move(waiting);
  for (std::uint32_t id : due) {
    // An id queued twice is found only the first time, so the second entry destroys nothing.
    if (auto it = netIds.find(id); it != netIds.end()) {
      const Entity entity = it->second;
      // Erased before DestroyEntity runs, so nothing that call sets off can still find the id, and
      // `it` is not used after netIds may have changed.
      netIds.erase(it);
      if (scripts && scene && scene->registry.Valid(entity)) scripts->DestroyEntity(entity);
    }
    objectBuffers.erase(id);
  }
}

void Net::Impl::ApplyObjectSamples(float dt) {
  Registry& registry = scene->registry;
  for (auto& [id, buffer] : objectBuffers) {
    const auto it = netIds.find(id);
    if (it == netIds.end() || !registry.Valid(it->second)) continue;
    const Entity entity = it->second;
    NetSample sample;
    if (!buffer.Sample(dt, sample)) continue;
    if (registry.AllOf<Parent>(entity)) {
      // The world pose follows the sample; the object keeps its own world scale.
      Transform world;
      world.position = sample.position;
      world.rotation = sample.rotation;
      world.scale = ScaleFromMatrix(scene->WorldMatrix(entity));
      scene->SetWorldMatrix(entity, world.Matrix());
    } else if (auto* transform = registry.TryGet<Transform>(entity)) {
      // Without a parent the local transform is the world pose, so it is written directly and its
      // scale is left alone.
      transform->position = sample.position;
      transform->rotation = sample.rotation;
    }
    if (auto* renderer = registry.TryGet<MeshRenderer>(entity)) renderer->visible = sample.visible;
  }
}

void Net::Impl::DestroyEntityTree(Entity entity) { DestroyEntityTree(entity, 0); }

void Net::Impl::DestroyEntityTree(Entity entity, int depth) {
  if (!scene || !scene->registry.Valid(entity)) return;
  Registry& registry = scene->registry;
  // A Parent cycle must not recurse for ever: below the deepest hierarchy only the entity goes.
  if (depth < Scene::kMaxParentDepth) {
    // Listed before any is destroyed, as destroying removes Parent components from the pool being
    // walked. The scan covers all Parent components again for each entity in the tree, so the cost
    // grows with both.
    std::vector<Entity> children;
    for (Entity e : registry.View<Parent>()) {
      if (e != entity && registry.Get<Parent>(e).entity == entity) children.push_back(e);
    }
    for (Entity child : children) DestroyEntityTree(child, depth + 1);
  }
  if (physics) physics->RemoveBody(entity);
  registry.Destroy(entity);
}

}  // namespace qv
