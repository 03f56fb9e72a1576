// The frame's breaks across the network: only the host breaks replicated objects; a client asks
// it, and breaks its own copy when the host says so.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/FrameBreaks.h"
#include "script/ScriptSystem.h"
#include "tests/net/NetTestSupport.h"
#include "tests/sim/BreakableScene.h"

namespace qv {
namespace {

/// One player's game: a replicated crate and a vase of this peer's own, each with two pieces.
struct Peer : test::Tickable {
  test::Breakables world;
  test::NetPeer net;
  ScriptSystem scriptSystem;  // not running: the network only needs to name it
  Entity crate = kNullEntity;
  Entity vase = kNullEntity;
  Entity ball = kNullEntity;

  Peer() {
    crate = world.AddCrate("Crate", {0, 1, 0}, BodyType::Dynamic, 8.0f);
    world.t.scene.registry.Emplace<Replicated>(crate, Replicated{0, "Crate", {}, false});
    vase = world.AddCrate("Vase", {4, 1, 0}, BodyType::Static, 0.0f);
    for (Entity e : {crate, vase}) {
      world.AddPiece(e, {-0.25f, 0, 0}, glm::vec3(0.5f));
      world.AddPiece(e, {0.25f, 0, 0}, glm::vec3(0.5f));
    }
    ball = world.t.AddBox("Ball", BodyType::Dynamic, {0, 3, 0});
    world.Build();
    net.net.StartLevel(world.t.scene, world.t.world, scriptSystem, "crates.glb", "");
  }
  void Tick() override { net.Tick(); }
  /// One destruction step of the frame.
  void Frame(std::vector<BreakRequest> requests = {}, std::vector<ImpactEvent> impacts = {}) {
    BreakThisFrame(world.t.scene, world.t.world, world.scripts, net.net, requests, impacts, 1.0f);
  }
  bool Broken(Entity e) const { return world.t.scene.registry.Get<Breakable>(e).broken; }
};

struct Game {
  Peer host, client;
  bool Start() { return test::StartGame(host.net, client.net) != 0; }
  /// Runs both peers' frames until `done` holds; false after 10 s without it.
  bool Until(const std::function<bool()>& done) {
    return test::PumpUntil({&host, &client}, [&] {
      host.Frame();
      client.Frame();
      return done();
    });
  }
};

TEST(FrameBreaks, OfflineAScriptsRequestBreaksAtOnceAndAGoneEntityIsDropped) {
  Peer solo;
  const Entity gone = solo.world.AddCrate("Gone", {8, 1, 0}, BodyType::Static, 0.0f);
  solo.world.t.scene.registry.Destroy(gone);
  solo.Frame({{gone, {8, 1, 0}, 200.0f}, {solo.crate, {0, 1, 0}, 200.0f}});
  EXPECT_TRUE(solo.Broken(solo.crate)) << "a replicated crate breaks offline like any other";
  EXPECT_EQ(solo.world.Hooks(solo.crate), 1);
  // Impacts break offline too, whatever the object.
  solo.Frame({}, {{solo.ball, solo.vase, {4, 1.5f, 0}, 500.0f}});
  EXPECT_TRUE(solo.Broken(solo.vase));
}

TEST(FrameBreaks, AClientAsksTheHostWhichBreaksTheCrateForEverybody) {
  Game game;
  ASSERT_TRUE(game.Start());
  game.client.Frame({{game.client.crate, {0, 1.2f, 0}, 300.0f}});
  EXPECT_FALSE(game.client.Broken(game.client.crate)) << "a client only asks";
  ASSERT_TRUE(game.Until([&] { return game.host.Broken(game.host.crate) && game.client.Broken(game.client.crate); }));
  EXPECT_EQ(game.host.world.Hooks(game.host.crate), 1);
  EXPECT_EQ(game.client.world.Hooks(game.client.crate), 1);
}

TEST(FrameBreaks, TheHostBreaksAtOnceAndTellsTheClients) {
  Game game;
  ASSERT_TRUE(game.Start());
  game.host.Frame({{game.host.crate, {0, 1.2f, 0}, 300.0f}});
  EXPECT_TRUE(game.host.Broken(game.host.crate));
  ASSERT_TRUE(game.Until([&] { return game.client.Broken(game.client.crate); }));
  // An impact on the host breaks its own vase; the clients keep theirs.
  EXPECT_FALSE(game.host.Broken(game.host.vase));
  game.host.Frame({}, {{game.host.ball, game.host.vase, {4, 1.5f, 0}, 500.0f}});
  EXPECT_TRUE(game.host.Broken(game.host.vase));
  test::PumpFor({&game.host, &game.client}, 0.2);
  game.client.Frame();
  EXPECT_FALSE(game.client.Broken(game.client.vase)) << "the vase is not replicated: each peer has its own";
}

TEST(FrameBreaks, AClientsOwnImpactsLeaveReplicatedObjectsToTheHost) {
  Game game;
  ASSERT_TRUE(game.Start());
  game.client.Frame({}, {{game.client.ball, game.client.crate, {0, 1.5f, 0}, 1e5f},
                         {game.client.ball, game.client.vase, {4, 1.5f, 0}, 1e5f}});
  EXPECT_FALSE(game.client.Broken(game.client.crate));
  EXPECT_TRUE(game.client.Broken(game.client.vase));
  test::PumpFor({&game.host, &game.client}, 0.2);
  game.host.Frame();
  EXPECT_FALSE(game.host.Broken(game.host.crate)) << "an impact is no request";
}

TEST(FrameBreaks, TheHostRefusesBreaksAClientCouldNotHaveMade) {
  Peer host;
  const int port = test::FreeUdpPort();
  ASSERT_TRUE(host.net.net.Host(port, 8));
  test::RawPeer hostile;
  hostile.Connect(port);
  ASSERT_TRUE(test::PumpUntil({&host, &hostile}, [&] { return hostile.connected; }));
  const std::uint32_t crateId = host.world.t.scene.registry.Get<Replicated>(host.crate).networkId;
  ASSERT_NE(crateId, 0u);
  const std::string id = std::to_string(crateId);
  const std::string bad[] = {
      R"({"t":"break","id":)" + id + R"(,"p":[0,1],"force":100})",       // two numbers
      R"({"t":"break","id":)" + id + R"(,"p":[0,1,"2"],"force":100})",   // a text
      R"({"t":"break","id":)" + id + R"(,"p":[0,1,2,3],"force":100})",   // four
      R"({"t":"break","id":)" + id + R"(,"p":[0,1e39,2],"force":100})",  // beyond a float
      R"({"t":"break","id":)" + id + R"(,"p":[0,1,2],"force":1e300})",   // force beyond a float
      R"({"t":"break","id":)" + id + R"(,"p":[0,1,2],"force":-5})",      // negative force
      R"({"t":"break","id":99999,"p":[0,1,2]})",                         // no such object
      R"({"t":"break","id":0,"p":[0,1,2]})",
      R"({"t":"obj","id":)" + id + R"(,"ev":{"break":[0,1,2]},"level":1})",  // a client's "obj"
  };
  for (const std::string& message : bad) hostile.SendJson(message);
  test::PumpFor({&host, &hostile}, 0.3);
  EXPECT_TRUE(host.net.net.TakeBreaks().empty());

  // Only an object that can break can be asked for; the default force is 200. (An object that
  // loses Replicated is gone from the game for good: the host announces its destroy.)
  const Breakable breakable = host.world.t.scene.registry.Get<Breakable>(host.crate);
  host.world.t.scene.registry.Remove<Breakable>(host.crate);
  hostile.SendJson(R"({"t":"break","id":)" + id + R"(,"p":[0,1,2]})");
  test::PumpFor({&host, &hostile}, 0.2);
  EXPECT_TRUE(host.net.net.TakeBreaks().empty());
  host.world.t.scene.registry.Emplace<Breakable>(host.crate, breakable);
  hostile.SendJson(R"({"t":"break","id":)" + id + R"(,"p":[0,1,2]})");
  std::vector<BreakRequest> taken;
  ASSERT_TRUE(test::PumpUntil({&host, &hostile}, [&] { return !(taken = host.net.net.TakeBreaks()).empty(); }));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].entity, host.crate);
  EXPECT_EQ(taken[0].point, glm::vec3(0, 1, 2));
  EXPECT_EQ(taken[0].force, 200.0f);
  host.Frame(taken);
  EXPECT_TRUE(host.Broken(host.crate));
  hostile.SendJson(R"({"t":"break","id":)" + id + R"(,"p":[0,1,2],"force":10})");
  test::PumpFor({&host, &hostile}, 0.2);
  EXPECT_TRUE(host.net.net.TakeBreaks().empty()) << "a broken object cannot be asked for again";

  // The game goes on: the next player joins.
  Peer next;
  ASSERT_TRUE(next.net.net.Join("127.0.0.1", port));
  EXPECT_TRUE(test::PumpUntil({&host, &hostile, &next}, [&] { return next.net.net.IsConnected(); }));
}

}  // namespace
}  // namespace qv
