#include "net/NetMessageType.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qv::net {
namespace {

TEST(NetMessageType, EveryWireNameReadsBackAsItsTypeAndOnlyThreeComeFromClients) {
  std::set<std::string_view> fromClients, names;
  for (const MessageTypeInfo& info : kMessageTypes) {
    EXPECT_EQ(WireName(info.type), info.wire);
    EXPECT_EQ(ParseMessageType(info.wire), info.type) << info.wire;
    EXPECT_TRUE(names.insert(info.wire).second) << "twice: " << info.wire;
    if (ClientMaySend(info.type)) fromClients.insert(info.wire);
  }
  // What a host reads from a client: everything else a client sends is dropped unread.
  EXPECT_EQ(fromClients, (std::set<std::string_view>{"hello", "msg", "break"}));
  for (const char* unknown : {"", "Hello", "hello ", "t", "snapshot"})
    EXPECT_FALSE(ParseMessageType(unknown).has_value()) << unknown;
}

}  // namespace
}  // namespace qv::net
