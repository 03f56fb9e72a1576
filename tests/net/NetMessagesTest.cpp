// Script messages, the shared game state and names between real Net objects on loopback.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "net/NetJson.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

using test::NetPeer;
using test::PumpFor;
using test::PumpUntil;

/// A host with clients 2, 3 and 4, each joined in turn.
struct FourPlayers {
  NetPeer host, p2, p3, p4;
  int port = test::FreeUdpPort();

  bool Start() {
    if (!host.net.Host(port, 8)) return false;
    for (NetPeer* client : {&p2, &p3, &p4}) {
      if (!client->net.Join("127.0.0.1", port)) return false;
      if (!PumpUntil({&host, &p2, &p3, &p4}, [&] { return client->net.IsConnected(); })) return false;
    }
    return PumpUntil({&host, &p2, &p3, &p4}, [&] { return p2.Count(NetEvent::kPlayerJoined) == 2; });
  }
  NetPeer& ById(int id) { return id == 1 ? host : id == 2 ? p2 : id == 3 ? p3 : p4; }
  bool Pump(const std::function<bool()>& done) { return PumpUntil({&host, &p2, &p3, &p4}, done); }
};

/// The (name, sender) of every message event a peer received.
std::set<std::pair<std::string, int>> Messages(const NetPeer& peer) {
  std::set<std::pair<std::string, int>> list;
  for (const auto& e : peer.events) {
    if (e.kind == NetEvent::kMessage) list.emplace(e.text, e.playerId);
  }
  return list;
}

TEST(NetMessages, EachTargetReachesExactlyItsPlayers) {
  FourPlayers game;
  ASSERT_TRUE(game.Start());
  struct Case {
    int sender;
    int to;
    std::set<int> receivers;
  };
  const Case cases[] = {
      {1, 0, {2, 3, 4}}, {1, 1, {}}, {1, 3, {3}}, {1, 7, {}},        {1, -1, {}}, {2, 0, {1, 3, 4}}, {2, 1, {1}},
      {2, 3, {3}},       {2, 7, {}}, {2, -1, {}}, {3, 0, {1, 2, 4}}, {3, 1, {1}}, {3, 3, {3}},  // to itself: the host
                                                                                                // relays it back
  };
  std::map<int, std::set<std::pair<std::string, int>>> expected;
  for (const Case& c : cases) {
    const std::string name = "from" + std::to_string(c.sender) + "to" + std::to_string(c.to);
    game.ById(c.sender).net.Send(name, {{"n", c.to}}, c.to);
    for (int receiver : c.receivers) expected[receiver].emplace(name, c.sender);
  }
  // Each sender's last message goes to everyone: channel 0 keeps order per connection and the
  // host relays in order, so once every peer holds every "end", nothing else is on its way.
  for (int sender : {1, 2, 3}) {
    game.ById(sender).net.Send("end", nullptr, 0);
    for (int receiver : {1, 2, 3, 4}) {
      if (receiver != sender) expected[receiver].emplace("end", sender);
    }
  }
  ASSERT_TRUE(game.Pump([&] {
    for (int id : {1, 2, 3, 4}) {
      int ends = 0;
      for (const auto& [name, from] : Messages(game.ById(id))) ends += name == "end";
      if (ends < (id == 4 ? 3 : 2)) return false;
    }
    return true;
  }));
  for (int id : {1, 2, 3, 4}) EXPECT_EQ(Messages(game.ById(id)), expected[id]) << "player " << id;

  // The value arrives whole, with its sender.
  for (const auto& e : game.p3.events) {
    if (e.text == "from2to3") {
      EXPECT_EQ(e.value, (nlohmann::json{{"n", 3}}));
    }
  }
}

TEST(NetMessages, OnlyTheHostWritesTheStateAndEveryJoinerReceivesIt) {
  NetPeer host, client, late;
  test::CaptureStderr log;
  host.net.SetState("score", 3);
  EXPECT_EQ(host.net.GetState("score"), 3) << "offline the value is stored";
  EXPECT_TRUE(host.net.GetState("missing").is_null());

  const int port = test::StartGame(host, client);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(host.net.GetState("score").is_null()) << "a game starts from an empty state";
  host.net.SetState("score", {{"red", 1}, {"blue", 2}});
  host.net.SetState("round", "two");
  ASSERT_TRUE(PumpUntil({&host, &client}, [&] { return client.net.GetState("round") == "two"; }));
  EXPECT_EQ(client.net.GetState("score"), (nlohmann::json{{"red", 1}, {"blue", 2}}));

  client.net.SetState("score", 99);
  EXPECT_EQ(client.net.GetState("score")["red"], 1);
  EXPECT_NE(log.Text().find("Multiplayer: net.set(\"score\") only works on the host (send the host a message instead)"),
            std::string::npos);

  // A value that would make the welcome too big for one packet is refused; the game goes on
  // and the next player still gets in, with the state as it was.
  host.net.SetState("blob", std::string(300 * 1024, 'x'));
  EXPECT_TRUE(host.net.GetState("blob").is_null());
  EXPECT_NE(log.Text().find("Multiplayer: net.set(\"blob\") refused"), std::string::npos) << log.Text();
  host.net.SetState("blob", std::string(1000, 'x'));
  ASSERT_TRUE(late.net.Join("127.0.0.1", port));
  ASSERT_TRUE(PumpUntil({&host, &client, &late}, [&] { return late.net.IsConnected(); }));
  EXPECT_EQ(late.net.GetState("round"), "two");
  EXPECT_EQ(late.net.GetState("blob"), std::string(1000, 'x'));
}

TEST(NetMessages, NamesAreCutAndAnnouncedOnce) {
  NetPeer host, a, b;
  const int port = test::StartGame(host, a);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(b.net.Join("127.0.0.1", port));
  ASSERT_TRUE(PumpUntil({&host, &a, &b}, [&] { return b.net.IsConnected() && a.Count(NetEvent::kPlayerJoined) == 1; }));
  auto nameOf = [](const Net& net, int id) {
    for (const auto& p : net.Players()) {
      if (p.id == id) return p.name;
    }
    return std::string("<absent>");
  };

  const std::string long33 = std::string(32, 'h') + "X";
  host.net.SetName(long33);
  EXPECT_EQ(host.net.Name(), std::string(32, 'h'));
  std::string euro;
  for (int i = 0; i < 11; ++i) euro += "\xE2\x82\xAC";  // 33 bytes: the cut keeps 10 whole characters
  a.net.SetName(euro);
  EXPECT_EQ(a.net.Name(), euro.substr(0, 30));
  ASSERT_TRUE(PumpUntil({&host, &a, &b}, [&] {
    return nameOf(b.net, 1) == std::string(32, 'h') && nameOf(b.net, 2) == euro.substr(0, 30) &&
           nameOf(host.net, 2) == euro.substr(0, 30);
  }));

  // The same name again, and an empty one, send nothing: the host hears no further hello.
  a.net.SetName(euro);
  a.net.SetName("");
  host.net.SetName(long33);
  EXPECT_EQ(a.net.Name(), euro.substr(0, 30));
  b.net.SetName("Bea");
  ASSERT_TRUE(PumpUntil({&host, &a, &b}, [&] { return nameOf(a.net, 3) == "Bea"; }));
  EXPECT_EQ(nameOf(b.net, 2), euro.substr(0, 30));
}

}  // namespace
}  // namespace qv
