/*
 * Turns a queued event's kind into the script hook to call and the JSON array of its arguments; a
 * new kind needs a case in both switches unless the player id alone suffices.
 */
#include "net/NetEvent.h"

namespace qv {

const char* ScriptHookName(const NetEvent& event) {
  switch (event.kind) {
    case NetEvent::kConnected: return "on_connected";
    case NetEvent::kDisconnected: return "on_disconnected";
    case NetEvent::kPlayerJoined: return "on_player_joined";
    case NetEvent::kPlayerLeft: return "on_player_left";
    case NetEvent::kMessage: return "on_net_message";
    default: return "";
  }
}

nlohmann::json ScriptHookArguments(const NetEvent& event) {
  switch (event.kind) {
    case NetEvent::kDisconnected: return nlohmann::json::array({event.text});
    case NetEvent::kMessage: return nlohmann::json::array({event.text, event.value, event.playerId});
    // Unknown kinds land here too, paired with an empty hook name.
    default: return nlohmann::json::array({event.playerId});
  }
}

}  // namespace qv
