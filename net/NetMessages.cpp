// Reliable messages on channel 0: one packet per message, the byte 0x00 and then the message as
// compact JSON. Every member read from a peer has a default, and a member of another JSON type
// than expected counts as absent.
#include <cstring>
#include <limits>
#include <optional>

#include "app/core/Json.h"
#include "app/core/Log.h"
#include "net/NetImpl.h"
#include "net/NetJson.h"
#include "net/NetRead.h"
#include "net/PeerPath.h"
#include "net/NetMessageType.h"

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

/// A player's name from the member "name" (default empty), cut to the longest name allowed.
std::string ReadName(const nlohmann::json& message) {
  return net::CutUtf8(json::ReadString(message, "name", ""), net::kMaxNameBytes);
}

/// A peer's text as the log shows it: without control characters, since the log is read on a
/// terminal too.
std::string Shown(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

/// Longest message type the log repeats from a host, in bytes.
constexpr std::size_t kMaxShownType = 64;

/// A member that is always copied whole ("value"): null when absent.
nlohmann::json ReadValue(const nlohmann::json& message, const char* key) {
  const auto* v = json::Member(message, key);
  return v ? *v : nlohmann::json();
}

}  // namespace

std::string Net::Impl::AcceptedLevelName(const std::string& name) {
  if (name.empty() || net::IsPlainFileName(name)) return name;
  Log(kLogWarn, "Multiplayer: ignored the host's level path %s", Shown(name).c_str());
  return {};
}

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
  using net::MessageType;
  const std::string wire = json::ReadString(message, "t", "");
  const std::optional<MessageType> type = net::ParseMessageType(wire);
  if (isHost) {
    // A client may only introduce itself, send script messages and ask for breaks.
    if (!type || !net::ClientMaySend(*type)) return;
    if (*type == MessageType::kHello) {
      HandleHello(sender, message);
    } else if (*type == MessageType::kMsg) {
      HandleHostMessage(sender, message);
    } else if (*type == MessageType::kBreak) {
      HandleBreakRequest(message);
    }
    return;
  }
  if (type == MessageType::kWelcome) {
    HandleWelcome(message);
    return;
  }
  // Until the welcome this peer is no player of the game: nothing else the host says can apply.
  if (!connected) {
    if (!warnedBeforeWelcome) {
      Log(kLogWarn, "Multiplayer: ignored \"%s\" from the host before its welcome",
          Shown(net::CutUtf8(wire, kMaxShownType)).c_str());
      warnedBeforeWelcome = true;
    }
    return;
  }
  if (!type) return;
  // Messages that name a player name one of 1..kMaxPlayerId, or nobody: they are ignored.
  switch (*type) {
    case MessageType::kJoined: {
      const auto id = net::ReadPlayerIdMember(message, "id");
      if (!id) return;
      if (*id != static_cast<std::int32_t>(ownId) && !players.contains(*id) && !AddNamedPlayer(*id)) return;
      QueueEvent(NetEvent::kPlayerJoined, *id);
      break;
    }
    case MessageType::kName: {
      const auto id = net::ReadPlayerIdMember(message, "id");
      auto it = id ? players.find(*id) : players.end();
      if (it != players.end()) it->second.name = ReadName(message);
      break;
    }
    case MessageType::kOwner: {
      // 0 and 1 both mean the host; a number that is no player's reads as absent, the host too.
      std::uint32_t owner = net::ReadUint32(message, "owner", 1);
      if (owner > net::kMaxPlayerId) owner = 1;
      SetOwner(net::ReadUint32(message, "id", 0), owner);
      break;
    }
    case MessageType::kLeft: {
      const auto id = net::ReadPlayerIdMember(message, "id");
      if (!id || *id == static_cast<std::int32_t>(ownId)) return;
      RemovePlayer(*id);
      QueueEvent(NetEvent::kPlayerLeft, *id);
      break;
    }
    case MessageType::kMsg: {
      const auto from = net::ReadPlayerIdMember(message, "from");
      if (!from) return;
      QueueEvent(NetEvent::kMessage, *from, json::ReadString(message, "name", ""), ReadValue(message, "value"));
      break;
    }
    case MessageType::kState: gameState[json::ReadString(message, "key", "")] = ReadValue(message, "value"); break;
    case MessageType::kObj: HandleObjectEvent(message); break;
    case MessageType::kSpawn: HandleSpawn(message); break;
    case MessageType::kDestroy: HandleDestroy(message); break;
    case MessageType::kLevel: {
      hostLevelSequence = net::ReadUint32(message, "seq", 0);
      std::string file = AcceptedLevelName(json::ReadString(message, "file", ""));
      if (!file.empty()) pendingLevel = std::move(file);
      break;
    }
    case MessageType::kHello:  // a client's messages: a host never sends them
    case MessageType::kBreak:
    case MessageType::kWelcome: break;
  }
}

nlohmann::json Net::Impl::BuildWelcome(std::int32_t newId, const nlohmann::json& state) const {
  nlohmann::json ids = nlohmann::json::array({1});
  nlohmann::json names = {{"1", ownName}};
  for (const auto& [id, player] : players) {  // ascending: the table is ordered by id
    ids.push_back(id);
    if (!player.name.empty()) names[std::to_string(id)] = player.name;
  }
  return {{"t", net::WireName(net::MessageType::kWelcome)},
          {"id", newId},
          {"level", levelName},
          {"seq", levelSequence},
          {"state", state},
          {"players", std::move(ids)},
          {"names", std::move(names)},
          {"owners", OwnersJson()}};
}

void Net::Impl::HandleHello(std::int32_t sender, const nlohmann::json& message) {
  auto it = players.find(sender);
  if (it == players.end()) return;
  it->second.name = ReadName(message);
  Broadcast({{"t", net::WireName(net::MessageType::kName)}, {"id", sender}, {"name", it->second.name}}, 0);
}

void Net::Impl::HandleHostMessage(std::int32_t sender, const nlohmann::json& message) {
  // A "to" outside the range of player ids names nobody (it must not read as 0, everyone).
  std::int32_t target = 0;
  if (const auto* to = json::Member(message, "to"); to && to->is_number()) target = json::ToInt(*to).value_or(-1);
  nlohmann::json relayed = {{"t", net::WireName(net::MessageType::kMsg)},
                            {"name", json::ReadString(message, "name", "")},
                            {"value", ReadValue(message, "value")},
                            {"from", sender}};
  if (target == 0 || target == 1) {
    QueueEvent(NetEvent::kMessage, sender, relayed["name"].get<std::string>(), relayed["value"]);
  }
  if (target == 0) {
    Broadcast(relayed, sender);
  } else if (auto it = players.find(target); it != players.end() && it->second.peer) {
    SendTo(it->second.peer, relayed);
  }
}

bool Net::Impl::AddNamedPlayer(std::int32_t id) {
  if (players.size() >= kMaxRemotePlayers) {
    if (!warnedPlayerCap) {
      Log(kLogWarn, "Multiplayer: the host named more than %zu players; the rest are ignored", kMaxRemotePlayers);
      warnedPlayerCap = true;
    }
    return false;
  }
  AddPlayer(id);
  return true;
}

void Net::Impl::HandleWelcome(const nlohmann::json& message) {
  // The own id must be a client's: 1 is the host's, and without an id this peer is nobody.
  const auto id = net::ReadPlayerIdMember(message, "id");
  if (!id || *id == 1) {
    if (!warnedBadWelcome) {
      Log(kLogWarn, "Multiplayer: ignored a welcome from the host without a player id of 2 to %u", net::kMaxPlayerId);
      warnedBadWelcome = true;
    }
    return;
  }
  ownId = static_cast<std::uint32_t>(*id);
  connected = true;
  const auto* state = ObjectMember(message, "state");
  gameState = state ? *state : nlohmann::json::object();
  hostLevelSequence = net::ReadUint32(message, "seq", 0);

  if (const auto* ids = ArrayMember(message, "players")) {
    for (const auto& element : *ids) {
      std::int32_t id = 0;
      if (!net::ReadPlayerId(element, id) || id == static_cast<std::int32_t>(ownId) || players.contains(id)) continue;
      if (!AddNamedPlayer(id)) break;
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
  if (serverPeer) SendTo(serverPeer, {{"t", net::WireName(net::MessageType::kHello)}, {"name", ownName}});

  // The host's level: another one is loaded next; on the same one this peer's copies of the
  // replicated objects follow the host from now on.
  const std::string level = json::ReadString(message, "level", "");
  if (!level.empty() && level != levelName) {
    pendingLevel = AcceptedLevelName(level);
  } else {
    MakeReplicatedKinematic();
  }
  if (const auto* list = ArrayMember(message, "owners")) {
    for (const auto& entry : *list) {
      if (!entry.is_array() || entry.size() != 2) continue;
      SetOwner(net::ToUint32(entry[0]).value_or(0), net::ToUint32(entry[1]).value_or(1));
    }
  }

  QueueEvent(NetEvent::kConnected, static_cast<std::int32_t>(ownId));
  Log(kLogInfo, "Multiplayer: joined as player %d (host's level: %s)", static_cast<int>(ownId), level.c_str());
}

}  // namespace qv
