// Reliable messages on channel 0: one packet per message, the byte 0x00 and then the message as
// compact JSON. Every member read from a peer has a default, and a member of another JSON type
// than expected counts as absent.
#include <cstring>
#include <limits>

#include "app/core/Json.h"
#include "app/core/Log.h"
#include "net/NetImpl.h"
#include "net/NetJson.h"
#include "net/PeerPath.h"

namespace qv {
namespace {

/// The member `key` when it is an array or object of that kind, else null.
const nlohmann::json* ArrayMember(const nlohmann::json& message, const char* key) {
  const auto* v = json::Member(message, key);
  return v && v->is_array() ? v : nullptr;
}

const nlohmann::json* ObjectMember(const nlohmann::json& message, const char* key) {
  const auto* v = json::Member(message, key);
  return v && v->is_object() ? v : nullptr;
}

/// An array element that is an integer in the range of a player id; anything else is absent.
bool ReadPlayerId(const nlohmann::json& element, std::int32_t& id) {
  if (!element.is_number_integer()) return false;
  if (element.is_number_unsigned()) {
    auto u = element.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
    id = static_cast<std::int32_t>(u);
    return true;
  }
  auto i = element.get<std::int64_t>();
  if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) return false;
  id = static_cast<std::int32_t>(i);
  return true;
}

/// A decimal number from the leading digits of `text` ("12abc" is 12; no digits is 0). Digits
/// past the range of a player id read as 0 too: no player has such an id.
std::int32_t LeadingDecimal(const std::string& text) {
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) return 0;
  }
  return static_cast<std::int32_t>(value);
}

/// The level file a host named, when it stays inside the level folder; else a warning and
/// nothing, so the client stays on its level.
std::string AcceptedLevelPath(std::string name) {
  if (name.empty() || net::IsSafePeerPath(name)) return name;
  Log(kLogWarn, "Multiplayer: ignored the host's level path %s", name.c_str());
  return {};
}

/// A player's name from the member "name" (default empty), cut to the longest name allowed.
std::string ReadName(const nlohmann::json& message) {
  return net::CutUtf8(json::ReadString(message, "name", ""), net::kMaxNameBytes);
}

}  // namespace

void Net::Impl::SendTo(ENetPeer* peer, const nlohmann::json& message) {
  const std::string text = net::DumpJson(message);
  if (text.size() + 1 > net::kMaxPacketBytes) {
    Log(kLogWarn, "Multiplayer: message \"%s\" not sent: %zu bytes is over the limit of %zu",
        json::ReadString(message, "t", "").c_str(), text.size() + 1, net::kMaxPacketBytes);
    return;
  }
  ENetPacket* packet = enet_packet_create(nullptr, text.size() + 1, ENET_PACKET_FLAG_RELIABLE);
  if (!packet) return;
  packet->data[0] = 0;
  std::memcpy(packet->data + 1, text.data(), text.size());
  if (enet_peer_send(peer, kJsonChannel, packet) != 0) enet_packet_destroy(packet);
}

void Net::Impl::Broadcast(const nlohmann::json& message, std::int32_t excludedId) {
  for (auto& [id, player] : players) {
    if (player.peer && id != excludedId) SendTo(player.peer, message);
  }
}

void Net::Impl::HandleMessage(std::int32_t sender, const nlohmann::json& message) {
  const std::string type = json::ReadString(message, "t", "");
  if (isHost) {
    if (type == "hello") HandleHello(sender, message);
    return;
  }
  if (type == "welcome") {
    HandleWelcome(message);
  } else if (type == "joined") {
    const std::int32_t id = json::ReadInt(message, "id", 0);
    if (id != static_cast<std::int32_t>(ownId) && !players.contains(id)) AddPlayer(id);
    QueueEvent(NetEvent::kPlayerJoined, id);
  } else if (type == "name") {
    auto it = players.find(json::ReadInt(message, "id", 0));
    if (it != players.end()) it->second.name = ReadName(message);
  } else if (type == "level") {
    hostLevelSequence = static_cast<std::uint32_t>(json::ReadInt(message, "seq", 0));
    std::string file = AcceptedLevelPath(json::ReadString(message, "file", ""));
    if (!file.empty()) pendingLevel = std::move(file);
  } else if (type == "left") {
    const std::int32_t id = json::ReadInt(message, "id", 0);
    RemovePlayer(id);
    QueueEvent(NetEvent::kPlayerLeft, id);
  }
}

nlohmann::json Net::Impl::BuildWelcome(std::int32_t newId) const {
  nlohmann::json ids = nlohmann::json::array({1});
  nlohmann::json names = {{"1", ownName}};
  for (const auto& [id, player] : players) {
    ids.push_back(id);
    if (!player.name.empty()) names[std::to_string(id)] = player.name;
  }
  return {{"t", "welcome"},
          {"id", newId},
          {"level", levelName},
          {"seq", levelSequence},
          {"state", gameState},
          {"players", std::move(ids)},
          {"names", std::move(names)},
          {"owners", nlohmann::json::array()}};
}

void Net::Impl::HandleHello(std::int32_t sender, const nlohmann::json& message) {
  auto it = players.find(sender);
  if (it == players.end()) return;
  it->second.name = ReadName(message);
  Broadcast({{"t", "name"}, {"id", sender}, {"name", it->second.name}}, 0);
}

void Net::Impl::HandleWelcome(const nlohmann::json& message) {
  ownId = static_cast<std::uint32_t>(json::ReadInt(message, "id", 0));
  connected = true;
  const auto* state = ObjectMember(message, "state");
  gameState = state ? *state : nlohmann::json::object();
  hostLevelSequence = static_cast<std::uint32_t>(json::ReadInt(message, "seq", 0));

  if (const auto* ids = ArrayMember(message, "players")) {
    for (const auto& element : *ids) {
      std::int32_t id = 0;
      if (ReadPlayerId(element, id) && id != static_cast<std::int32_t>(ownId)) AddPlayer(id);
    }
  }
  if (const auto* names = ObjectMember(message, "names")) {
    for (const auto& [key, value] : names->items()) {
      if (!value.is_string()) continue;
      const std::int32_t id = LeadingDecimal(key);
      const std::string name = net::CutUtf8(value.get_ref<const std::string&>(), net::kMaxNameBytes);
      if (id == 1) hostName[1] = name;
      auto it = players.find(id);
      if (it != players.end()) it->second.name = name;
    }
  }
  if (serverPeer) SendTo(serverPeer, {{"t", "hello"}, {"name", ownName}});

  const std::string level = json::ReadString(message, "level", "");
  if (!level.empty() && level != levelName) pendingLevel = AcceptedLevelPath(level);

  QueueEvent(NetEvent::kConnected, static_cast<std::int32_t>(ownId));
  Log(kLogInfo, "Multiplayer: joined as player %d (host's level: %s)", static_cast<int>(ownId),
      level.c_str());
}

}  // namespace qv
