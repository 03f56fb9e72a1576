// How network events reach the scripts: the hook name and its argument array per kind.
#include <gtest/gtest.h>

#include "net/NetEvent.h"

namespace qv {
namespace {

// Checks how an event becomes a script call. Most kinds pass just the player id, a disconnect
// passes its reason, and a message passes name, value and sender in that order. A missing value
// stays in the array as null, so the sender is still the third argument.
TEST(NetEventTest, EachKindNamesItsHookAndArguments) {
  struct Row {
    NetEvent event;
    const char* hook;
    const char* arguments;
  } rows[] = {
      {{NetEvent::kConnected, 3, "", nullptr}, "on_connected", "[3]"},
      {{NetEvent::kDisconnected, 0, "refused", nullptr}, "on_disconnected", R"(["refused"])"},
      {{NetEvent::kPlayerJoined, 4, "", nullptr}, "on_player_joined", "[4]"},
      {{NetEvent::kPlayerLeft, 4, "", nullptr}, "on_player_left", "[4]"},
      {{NetEvent::kMessage, 2, "door", {{"open", true}}}, "on_net_message", R"(["door",{"open":true},2])"},
      {{NetEvent::kMessage, 2, "ping", nullptr}, "on_net_message", R"(["ping",null,2])"},
  };
  for (const auto& row : rows) {
    EXPECT_STREQ(ScriptHookName(row.event), row.hook);
    EXPECT_EQ(ScriptHookArguments(row.event).dump(), row.arguments) << row.hook;
  }
}

}  // namespace
}  // namespace qv
