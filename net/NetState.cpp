// What scripts share through the service: the host-written game state, script messages, the
// own name, and which player simulates each replicated object.
#include <limits>
#include <vector>

#include "app/core/Log.h"
#include "net/NetImpl.h"
#include "net/NetJson.h"
#include "net/NetMessageType.h"
#include "scene/GameplayComponents.h"
#include "scene/Scene.h"
#include "sim/PhysicsWorld.h"

namespace qv {

// Only a session's host, or a game outside a session, may write. The host first measures the
// welcome that the new state would produce, and stores and broadcasts the value only if that fits.
void Net::SetState(const std::string& key, const nlohmann::json& value) {
  Impl& s = *impl_;
  if (IsClient()) {
    Log(kLogWarn, "Multiplayer: net.set(\"%s\") only works on the host (send the host a message instead)", key.c_str());
    return;
  }
  if (!IsHost()) {
    s.gameState[key] = value;
    return;
  }
  // Every joining player gets the whole state in one welcome; a welcome over the packet cap
  // could never be sent and every later player would wait for it for ever.
  nlohmann::json candidate = s.gameState;
  // The change is made on a copy, so a refused value leaves gameState as the players already know
  // it.
  candidate[key] = value;
  // The largest int32 takes ten digits, 2147483647, so no real id can make the welcome longer than
  // the one measured here.
  const std::size_t welcomeBytes =
      net::DumpJson(s.BuildWelcome(std::numeric_limits<std::int32_t>::max(), candidate)).size() + 1;
  if (welcomeBytes > net::kMaxPacketBytes) {
    Log(kLogWarn,
        "Multiplayer: net.set(\"%s\") refused: the game state would not reach joining players (%zu bytes, limit %zu)",
        key.c_str(), welcomeBytes, net::kMaxPacketBytes);
    return;
  }
  s.gameState = std::move(candidate);
  s.Broadcast({{"t", net::WireName(net::MessageType::kState)}, {"key", key}, {"value", value}}, 0);
}

// Returns null for a key that was never set, which a caller cannot tell from a stored null.
nlohmann::json Net::GetState(const std::string& key) const {
  const nlohmann::json& state = impl_->gameState;
  if (!state.is_object()) return nullptr;
  auto it = state.find(key);
  return it == state.end() ? nlohmann::json() : *it;
}

void Net::Send(const std::string& name, const nlohmann::json& value, std::int32_t target) {
  Impl& s = *impl_;
  if (!IsConnected()) return;
  if (s.isHost) {
    const nlohmann::json message = {
        {"t", net::WireName(net::MessageType::kMsg)}, {"name", name}, {"value", value}, {"from", 1}};
    // A target of 0 means everyone. A target with no entry in players, or no peer, gets nothing
    // and no warning is logged.
    if (target == 0) {
      s.Broadcast(message, 0);
    } else if (auto it = s.players.find(target); it != s.players.end() && it->second.peer) {
      s.SendTo(it->second.peer, message);
    }
  } else if (s.serverPeer) {
    // A client sends through the host, so the wanted receiver travels along as "to".
    s.SendTo(s.serverPeer,
             {{"t", net::WireName(net::MessageType::kMsg)}, {"name", name}, {"value", value}, {"to", target}});
  }
}

void Net::SetName(const std::string& name) {
  Impl& s = *impl_;
  std::string cut = net::CutUtf8(name, net::kMaxNameBytes);
  // Compared after the cut, so a name that differs only beyond the limit sends nothing.
  if (cut.empty() || cut == s.ownName) return;
  s.ownName = std::move(cut);
  if (IsHost()) {
    s.Broadcast({{"t", net::WireName(net::MessageType::kName)}, {"id", 1}, {"name", s.ownName}}, 0);
  } else if (IsConnected() && s.serverPeer) {
    s.SendTo(s.serverPeer, {{"t", net::WireName(net::MessageType::kHello)}, {"name", s.ownName}});
  }
}

void Net::Give(Entity entity, std::int32_t player) {
  Impl& s = *impl_;
  if (!IsHost()) {
    Log(kLogWarn, "Multiplayer: net.give only works on the host");
    return;
  }
  const std::uint32_t netId = s.NetIdOf(entity);
  if (netId == 0) {
    Log(kLogWarn, "Multiplayer: net.give needs a replicated object (tick Replicate)");
    return;
  }
  // 0 and 1 both mean the host, and the message carries 1 for either.
  const auto owner = player == 0 ? 1u : static_cast<std::uint32_t>(player);
  s.SetOwner(netId, owner);
  s.Broadcast({{"t", net::WireName(net::MessageType::kOwner)}, {"id", netId}, {"owner", owner}}, 0);
}

std::uint32_t Net::OwnerOf(Entity entity) const {
  const std::uint32_t netId = impl_->NetIdOf(entity);
  return netId == 0 ? 1 : impl_->OwnerOfNetId(netId);
}

bool Net::IsMine(Entity entity) const {
  // Outside a session this peer simulates everything; inside one, an object without a net id
  // counts as each peer's own.
  if (!IsConnected()) return true;
  const std::uint32_t netId = impl_->NetIdOf(entity);
  return netId == 0 || impl_->OwnerOfNetId(netId) == impl_->ownId;
}

// --- Net::Impl ---------------------------------------------------------------------------------

std::uint32_t Net::Impl::NetIdOf(Entity entity) const {
  // 0 tells callers that the entity is not replicated. A new object also gives 0 until
  // ReplicateSpawnsAndDestroys has numbered it, so Give refuses it before then.
  if (!scene || !scene->registry.Valid(entity)) return 0;
  const auto* replicated = scene->registry.TryGet<Replicated>(entity);
  return replicated ? replicated->networkId : 0;
}

std::uint32_t Net::Impl::OwnerOfNetId(std::uint32_t netId) const {
  // The map lists only objects handed away; one that is absent belongs to the host, player 1.
  auto it = owners.find(netId);
  return it == owners.end() ? 1 : it->second;
}

nlohmann::json Net::Impl::OwnersJson() const {
  nlohmann::json list = nlohmann::json::array();
  // An entry becomes a pair: object 7 owned by player 2 gives [7, 2].
  for (const auto& [netId, owner] : owners) list.push_back({netId, owner});
  return list;
}

void Net::Impl::SetOwner(std::uint32_t netId, std::uint32_t owner) {
  if (owner == 0 || owner == 1) {
    owners.erase(netId);
  } else if (owners.size() < kMaxOwnershipEntries || owners.contains(netId)) {
    // At the cap a listed object may still change hands, since that adds no entry.
    owners[netId] = owner;
  } else {
    if (!warnedOwnerCap) {
      Log(kLogWarn, "Multiplayer: more than %zu objects handed to players; the rest stay with the host",
          kMaxOwnershipEntries);
      warnedOwnerCap = true;
    }
    // Left early, so a refused hand-over changes neither the pose buffer nor the body.
    return;
  }
  // Poses queued from the previous owner no longer apply.
  objectBuffers.erase(netId);
  auto it = netIds.find(netId);
  if (it == netIds.end() || !scene || !scene->registry.Valid(it->second)) return;
  // The owner simulates the object; everyone else's copy follows the owner's poses.
  if (OwnerOfNetId(netId) == ownId) {
    if (physics) physics->RestoreDynamic(it->second);
  } else {
    MakeKinematic(it->second);
  }
}

void Net::Impl::ReturnObjectsOf(std::int32_t playerId) {
  // Collected first, because SetOwner erases from owners and would invalidate the iterator of a
  // loop over it.
  std::vector<std::uint32_t> returned;
  for (const auto& [netId, owner] : owners) {
    if (owner == static_cast<std::uint32_t>(playerId)) returned.push_back(netId);
  }
  for (std::uint32_t netId : returned) {
    SetOwner(netId, 1);
    Broadcast({{"t", net::WireName(net::MessageType::kOwner)}, {"id", netId}, {"owner", 1}}, 0);
  }
}

}  // namespace qv
