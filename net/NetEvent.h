#pragma once
// One network event queued for the script hooks, in arrival order.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace qv {

struct NetEvent {
  enum Kind : std::int32_t {
    kConnected = 0,     // "on_connected" (player id = own id)
    kDisconnected = 1,  // "on_disconnected" (text = "lost" or "refused")
    kPlayerJoined = 2,  // "on_player_joined"
    kPlayerLeft = 3,    // "on_player_left"
    kMessage = 4,       // "on_net_message" (text = message name, value = its value)
  };

  std::int32_t kind = kConnected;
  std::int32_t playerId = 0;
  std::string text;
  nlohmann::json value;  // null except for messages
};

/// The script hook an event calls: "on_connected", "on_disconnected", "on_player_joined",
/// "on_player_left" or "on_net_message" ("" for an unknown kind).
const char* ScriptHookName(const NetEvent& event);

/// The hook's arguments as a JSON array: (player id) for the connection and player events,
/// (reason) for a disconnection, (message name, value, sender id) for a message.
nlohmann::json ScriptHookArguments(const NetEvent& event);

}  // namespace qv
