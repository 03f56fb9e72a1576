#pragma once
// The messages of the reliable JSON channel: the type each one names in its "t" member, that
// name on the wire, and whether a client may send it. The host reads a client's message only
// when the table says a client may send it.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::net {

enum class MessageType : uint8_t {
  kHello,    // client -> host: its name, first thing after connecting
  kWelcome,  // host -> client: its id, the players, the level and the game state
  kJoined,   // host -> clients: a player joined
  kLeft,     // host -> clients: a player left
  kName,     // host -> clients: a player's name
  kOwner,    // host -> clients: who simulates an object
  kMsg,      // both ways: a script message (the host relays a client's)
  kState,    // host -> clients: one key of the shared game state
  kObj,      // host -> clients: an object event (a break)
  kSpawn,    // host -> clients: an object spawned
  kDestroy,  // host -> clients: an object removed
  kLevel,    // host -> clients: the level changed
  kBreak,    // client -> host: a request to break an object
};

struct MessageTypeInfo {
  MessageType type;
  std::string_view wire;  // the "t" member
  bool fromClient;        // the host accepts it from a client
};

inline constexpr std::array<MessageTypeInfo, 13> kMessageTypes = {{
    {MessageType::kHello, "hello", true},
    {MessageType::kWelcome, "welcome", false},
    {MessageType::kJoined, "joined", false},
    {MessageType::kLeft, "left", false},
    {MessageType::kName, "name", false},
    {MessageType::kOwner, "owner", false},
    {MessageType::kMsg, "msg", true},
    {MessageType::kState, "state", false},
    {MessageType::kObj, "obj", false},
    {MessageType::kSpawn, "spawn", false},
    {MessageType::kDestroy, "destroy", false},
    {MessageType::kLevel, "level", false},
    {MessageType::kBreak, "break", true},
}};

static_assert(
    [] {
      for (size_t i = 0; i < kMessageTypes.size(); ++i)
        if (static_cast<size_t>(kMessageTypes[i].type) != i) return false;
      return true;
    }(),
    "kMessageTypes lists every type in the order of the enum");

/// The "t" member of a message of that type.
constexpr std::string_view WireName(MessageType type) { return kMessageTypes[static_cast<size_t>(type)].wire; }

/// The type a "t" member names; nothing for a name no message has.
constexpr std::optional<MessageType> ParseMessageType(std::string_view wire) {
  for (const MessageTypeInfo& info : kMessageTypes)
    if (info.wire == wire) return info.type;
  return std::nullopt;
}

/// True for the types a host reads from a client.
constexpr bool ClientMaySend(MessageType type) { return kMessageTypes[static_cast<size_t>(type)].fromClient; }

}  // namespace qv::net
