// Hosting, joining, leaving and the events they raise, with several Net objects on loopback.
#include <gtest/gtest.h>

#include <chrono>

#include "scene/Scene.h"
#include "script/ScriptSystem.h"
#include "sim/PhysicsWorld.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

using test::NetPeer;
using test::PumpFor;
using test::PumpUntil;
using Events = std::vector<std::pair<int, int>>;

// Keeps the order of the list, so comparing the result with a literal vector checks the sorting as
// well as who is present.
std::vector<int> Ids(const std::vector<NetPlayerInfo>& players) {
  std::vector<int> ids;
  for (const auto& p : players) ids.push_back(p.id);
  return ids;
}

TEST(NetLifecycle, IdsFollowAcceptOrderAndAreNeverGivenTwice) {
  const int port = test::FreeUdpPort();
  NetPeer host, a, b, c, d;
  // Capture begins before Host, so the "hosting on port" line is in the text searched at the end.
  test::CaptureStderr log;
  ASSERT_TRUE(host.net.Host(port, 8));
  EXPECT_TRUE(host.net.IsHost());
  EXPECT_EQ(host.net.Id(), 1u);

  // One at a time, so the accept order is the join order.
  for (NetPeer* client : {&a, &b, &c}) {
    ASSERT_TRUE(client->net.Join("127.0.0.1", port));
    EXPECT_TRUE(client->net.IsClient());
    // Join only starts the attempt. Nothing has been pumped yet, so no answer from the host can
    // have arrived.
    EXPECT_FALSE(client->net.IsConnected());
    EXPECT_TRUE(client->net.Players().empty()) << "a peer still joining lists nobody";
    ASSERT_TRUE(PumpUntil({&host, &a, &b, &c}, [&] { return client->net.IsConnected(); }));
  }
  EXPECT_EQ(a.net.Id(), 2u);
  EXPECT_EQ(b.net.Id(), 3u);
  EXPECT_EQ(c.net.Id(), 4u);

  // Player 3 goes; the next player is 5, never 3 again.
  b.net.Leave();
  EXPECT_EQ(b.net.Id(), 0u);
  EXPECT_FALSE(b.net.IsActive());
  ASSERT_TRUE(PumpUntil({&host, &a, &c}, [&] { return host.Count(NetEvent::kPlayerLeft) == 1; }));
  ASSERT_TRUE(d.net.Join("127.0.0.1", port));
  // Waiting for d alone could end before a has heard of it. The third join event on a (players 3,
  // 4 and 5) means its event list is complete for the comparison below.
  ASSERT_TRUE(
      PumpUntil({&host, &a, &c, &d}, [&] { return d.net.IsConnected() && a.Count(NetEvent::kPlayerJoined) == 3; }));
  EXPECT_EQ(d.net.Id(), 5u);

  // Each pair is event kind and player id: 0 connected, 1 disconnected, 2 joined, 3 left. The host
  // gets no event for itself, and a client sees its own arrival as kind 0, not 2. A latecomer gets
  // no joined events for players already there, so d has just {0, 5}.
  EXPECT_EQ(host.Summary(), (Events{{2, 2}, {2, 3}, {2, 4}, {3, 3}, {2, 5}}));
  EXPECT_EQ(a.Summary(), (Events{{0, 2}, {2, 3}, {2, 4}, {3, 3}, {2, 5}}));
  EXPECT_EQ(d.Summary(), (Events{{0, 5}}));

  // Everybody ends up with the same sorted list; names come from the hellos.
  ASSERT_TRUE(PumpUntil({&host, &a, &c, &d}, [&] {
    for (NetPeer* p : {&host, &a, &c, &d}) {
      // An empty player list would pass this loop too, so the comparison of ids after the pump is
      // what shows that nobody is missing.
      for (const auto& info : p->net.Players()) {
        if (info.name != "Player") return false;
      }
    }
    return true;
  }));
  for (NetPeer* p : {&host, &a, &c, &d}) EXPECT_EQ(Ids(p->net.Players()), (std::vector<int>{1, 2, 4, 5}));

  const std::string text = log.Text();
  // The level name is empty in the last line because the host joined here never started a level.
  for (const char* line : {"hosting on port", "player 2 joined", "player 3 left", "player 5 joined",
                           "joining 127.0.0.1:", "joined as player 5 (host's level: )"}) {
    EXPECT_NE(text.find(std::string("Multiplayer: ") + line), std::string::npos) << line;
  }
}

TEST(NetLifecycle, PlayerListNamesUnnamedPlayersAfterTheirIdAndTheHostAfterTheWelcome) {
  NetPeer host, a, b;
  // The first client takes id 2 here, so b becomes player 3 and sits at index 2 of the sorted
  // list.
  const int port = test::StartGame(host, a);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(b.net.Join("127.0.0.1", port));
  // Only b is pumped from here on besides the host, so b's hello reaches the host, but a's name
  // as b sees it comes from the welcome.
  ASSERT_TRUE(PumpUntil({&host, &b}, [&] { return b.net.IsConnected(); }));
  auto list = b.net.Players();
  // Has to be an ASSERT: the indexing below would run past the end of a shorter list.
  ASSERT_EQ(Ids(list), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(list[0].name, "Player");  // the host, named in the welcome
  EXPECT_EQ(list[2].name, "Player");  // b itself
  EXPECT_EQ(list[2].avatar, kNullEntity);
}

TEST(NetLifecycle, AFullGameRefusesTheNextPlayerWithExactlyOneEvent) {
  NetPeer host, first, second;
  // Zero is passed as the maximum, yet the first client still gets in and MaxPlayers reads 1.
  const int port = test::StartGame(host, first, 0);  // room for one other player whatever the maximum
  ASSERT_NE(port, 0);
  EXPECT_EQ(host.net.MaxPlayers(), 1);

  test::CaptureStderr log;
  ASSERT_TRUE(second.net.Join("127.0.0.1", port));
  // The transport's own retries decide when the attempt fails.
  ASSERT_TRUE(PumpUntil(
      {&host, &first, &second}, [&] { return !second.net.IsActive(); }, 60.0));
  // Pumping on after the failure gives a duplicate event time to show up. Without it, a count of
  // one would only mean that one had arrived so far.
  PumpFor({&host, &first, &second}, 0.2);
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(second.events[0].kind, NetEvent::kDisconnected);
  EXPECT_EQ(second.events[0].playerId, 0);
  // The text tells an attempt that never succeeded ("refused") from a game that broke off later
  // ("lost"). The player id is 0 because no id was ever assigned.
  EXPECT_EQ(second.events[0].text, "refused");
  EXPECT_EQ(second.net.Id(), 0u);
  EXPECT_EQ(host.Summary(), (Events{{2, 2}}));
  EXPECT_NE(log.Text().find("[Quorvane] warn  Multiplayer: couldn't connect to the host"), std::string::npos);
}

TEST(NetLifecycle, TheHostGoingAwayGivesOneLostEventAndClearsTheGame) {
  NetPeer host, client;
  ASSERT_NE(test::StartGame(host, client), 0);

  test::CaptureStderr log;
  host.net.Leave();
  EXPECT_FALSE(host.net.IsActive());
  EXPECT_TRUE(host.net.Players().empty());
  // The host is not ticked after Leave, so the client has to notice the end of the game without
  // any further work on the host's side.
  ASSERT_TRUE(PumpUntil({&client}, [&] { return !client.net.IsActive(); }));
  PumpFor({&client}, 0.2);
  EXPECT_EQ(client.Summary(), (Events{{0, 2}, {1, 0}}));
  EXPECT_EQ(client.events.back().text, "lost");
  EXPECT_EQ(client.net.Id(), 0u);
  EXPECT_FALSE(client.net.IsConnected());
  EXPECT_TRUE(client.net.Players().empty());
  EXPECT_NE(log.Text().find("[Quorvane] warn  Multiplayer: lost the connection to the host"), std::string::npos);
}

TEST(NetLifecycle, HostingWhileJoinedLeavesTheOldGameFirst) {
  NetPeer oldHost, peer;
  ASSERT_NE(test::StartGame(oldHost, peer), 0);

  // No Leave call comes first: Host itself has to drop the client connection, and the old host
  // must still hear of it as player 2 leaving.
  ASSERT_TRUE(peer.net.Host(test::FreeUdpPort(), 4));
  EXPECT_TRUE(peer.net.IsHost());
  EXPECT_EQ(peer.net.Id(), 1u);
  ASSERT_TRUE(PumpUntil({&oldHost, &peer}, [&] { return oldHost.Count(NetEvent::kPlayerLeft) == 1; }));
  EXPECT_EQ(oldHost.Summary(), (Events{{2, 2}, {3, 2}}));
  // Leaving by choice is not a lost connection.
  EXPECT_EQ(peer.Summary(), (Events{{0, 2}}));
}

TEST(NetLifecycle, FailedStartsLeaveTheServiceInactiveWithAClearMessage) {
  const int port = test::FreeUdpPort();
  NetPeer first, second;
  ASSERT_TRUE(first.net.Host(port, 8));

  test::CaptureStderr log;
  // The first host still holds the UDP port, so the second bind on it fails.
  EXPECT_FALSE(second.net.Host(port, 8));
  EXPECT_FALSE(second.net.IsActive());
  EXPECT_EQ(second.net.Id(), 0u);
  // The .invalid top-level domain is reserved and never resolves. A failed lookup makes Join
  // return false at once, unlike a refused connection, which is reported later through an event.
  EXPECT_FALSE(second.net.Join("no-such-host.invalid", port));
  EXPECT_FALSE(second.net.IsActive());
  const std::string text = log.Text();
  EXPECT_NE(text.find("[Quorvane] error Multiplayer: can't host on port " + std::to_string(port) + " (in use?)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[Quorvane] error Multiplayer: unknown address 'no-such-host.invalid'"), std::string::npos)
      << text;
}

TEST(NetLifecycle, EventsQueuedBeforeLeavingAreStillDelivered) {
  const int port = test::FreeUdpPort();
  // A bare Net is used so that the test decides when events are taken. They stay queued through
  // every Update until TakeEvents is called after Leave.
  Net host;
  NetPeer client;
  ASSERT_TRUE(host.Host(port, 8));
  ASSERT_TRUE(client.net.Join("127.0.0.1", port));
  ASSERT_TRUE(PumpUntil({&client}, [&] {
    // The host is not in the pump list, so it advances here, once each time the condition is
    // checked.
    host.Update(0.01f, {});
    return host.IsConnected() && client.net.IsConnected();
  }));
  host.Leave();
  EXPECT_EQ(host.Id(), 0u);
  EXPECT_FALSE(host.IsActive());
  auto events = host.TakeEvents();
  // Just the join from before: leaving adds no event of its own, and the second TakeEvents shows
  // that the first emptied the queue.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, NetEvent::kPlayerJoined);
  EXPECT_TRUE(host.TakeEvents().empty());
}

TEST(NetLifecycle, ClientsAreToldTheHostsLevelWhenTheyJoinAndWhenItChanges) {
  Scene scene;
  PhysicsWorld physics;
  ScriptSystem scripts;
  NetPeer host, early, sameLevel, late;
  host.net.StartLevel(scene, physics, scripts, "arena.glb", "assets");
  const int port = test::StartGame(host, early);
  ASSERT_NE(port, 0);
  EXPECT_EQ(early.net.TakePendingLevel(), "arena.glb");
  EXPECT_TRUE(early.net.TakePendingLevel().empty()) << "taken once";

  // A client already running the host's level has nothing to load.
  sameLevel.net.StartLevel(scene, physics, scripts, "arena.glb", "assets");
  ASSERT_TRUE(sameLevel.net.Join("127.0.0.1", port));
  ASSERT_TRUE(PumpUntil({&host, &early, &sameLevel}, [&] { return sameLevel.net.IsConnected(); }));
  EXPECT_TRUE(sameLevel.net.TakePendingLevel().empty());

  // The host moves on: every client is told.
  host.net.StartLevel(scene, physics, scripts, "docks.glb", "assets");
  // TakePendingLevel clears what it returns, so each check consumes the value. A level that
  // reaches the other client during this pump stays pending until the next pump takes it.
  ASSERT_TRUE(PumpUntil({&host, &early, &sameLevel}, [&] { return early.net.TakePendingLevel() == "docks.glb"; }));
  ASSERT_TRUE(PumpUntil({&host, &early, &sameLevel}, [&] { return sameLevel.net.TakePendingLevel() == "docks.glb"; }));

  test::CaptureStderr log;
  ASSERT_TRUE(late.net.Join("127.0.0.1", port));
  ASSERT_TRUE(PumpUntil({&host, &early, &sameLevel, &late}, [&] { return late.net.IsConnected(); }));
  // A latecomer is told only the current level; "arena.glb" was replaced before it joined. Its id
  // is 4, after the host and two clients.
  EXPECT_EQ(late.net.TakePendingLevel(), "docks.glb");
  EXPECT_NE(log.Text().find("Multiplayer: joined as player 4 (host's level: docks.glb)"), std::string::npos);
}

}  // namespace
}  // namespace qv
