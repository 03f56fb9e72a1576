// Net ids of the level's replicated objects and who simulates them, with scenes built in code.
#include <gtest/gtest.h>

#include <functional>

#include "net/NetJson.h"
#include "scene/GameplayComponents.h"
#include "scene/Scene.h"
#include "script/ScriptSystem.h"
#include "sim/PhysicsWorld.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

using test::NetPeer;
using test::PumpUntil;

/// One peer's running level: a floor, replicated dynamic boxes "Crate" and "Barrel", a replicated
/// template and a plain box.
struct Level {
  Scene scene;
  PhysicsWorld physics;
  ScriptSystem scripts;
  Entity crate, barrel, templ, plain;

  Level() {
    crate = Box("Crate", true);
    barrel = Box("Barrel", true);
    templ = Box("Barrel Template", true);
    scene.registry.Emplace<Template>(templ);
    plain = Box("Plain", false);
  }
  Entity Box(const char* name, bool replicated) {
    const Entity e = scene.CreateEntity(name, Transform{{0, 3, 0}, glm::quat(1, 0, 0, 0), glm::vec3(1.0f)});
    scene.registry.Emplace<Sprite>(e);
    auto& body = scene.registry.Emplace<PhysicsBody>(e);
    body.type = BodyType::Dynamic;
    body.shape = BodyShape::Box;
    if (replicated) scene.registry.Emplace<Replicated>(e);
    return e;
  }
  void Start(Net& net, const char* file = "arena.glb") {
    scene.UpdateWorldTransforms();
    physics.StartLevel(scene);
    net.StartLevel(scene, physics, scripts, file, "assets");
  }
  std::uint32_t Id(Entity e) { return scene.registry.Get<Replicated>(e).networkId; }
};

TEST(NetObjects, LevelObjectsAreNumberedByNameThenEntityWithoutTemplates) {
  Level level;
  const Entity crate2 = level.Box("Crate", true);   // the same name: the later entity comes second
  const Entity longer = level.Box("Crate2", true);  // "Crate" is a prefix: it comes first
  const Entity lower = level.Box("crate", true);    // byte order: lower case after upper case
  Net net;
  level.Start(net);
  EXPECT_EQ(level.Id(level.barrel), 1u);
  EXPECT_EQ(level.Id(level.crate), 2u);
  EXPECT_EQ(level.Id(crate2), 3u);
  EXPECT_EQ(level.Id(longer), 4u);
  EXPECT_EQ(level.Id(lower), 5u);
  EXPECT_EQ(level.Id(level.templ), 0u);
  EXPECT_EQ(net.ObjectEntity(2), level.crate);
  EXPECT_EQ(net.ObjectEntity(0), kNullEntity);
  EXPECT_EQ(net.ObjectEntity(6), kNullEntity);
  level.scene.registry.Destroy(level.crate);
  EXPECT_EQ(net.ObjectEntity(2), kNullEntity) << "a dead entity is no object";

  // Offline everything is this peer's; net.give is the host's alone.
  EXPECT_TRUE(net.IsMine(level.barrel));
  EXPECT_EQ(net.OwnerOf(level.barrel), 1u);
  test::CaptureStderr log;
  net.Give(level.barrel, 2);
  EXPECT_NE(log.Text().find("Multiplayer: net.give only works on the host"), std::string::npos);
}

TEST(NetObjects, OwnershipDecidesWhoSimulatesAndGoesBackToTheHostWhenTheOwnerLeaves) {
  NetPeer host, a, b;
  Level hostLevel, aLevel, bLevel;
  hostLevel.Start(host.net);
  aLevel.Start(a.net);
  bLevel.Start(b.net);
  const int port = test::StartGame(host, a);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(b.net.Join("127.0.0.1", port));
  ASSERT_TRUE(PumpUntil({&host, &a, &b}, [&] { return b.net.IsConnected(); }));

  // On the host's level a client's copies follow the host.
  EXPECT_FALSE(aLevel.physics.IsDynamic(aLevel.crate));
  EXPECT_FALSE(aLevel.physics.IsDynamic(aLevel.barrel));
  EXPECT_TRUE(aLevel.physics.IsDynamic(aLevel.plain)) << "not replicated: each peer simulates its own";
  EXPECT_TRUE(hostLevel.physics.IsDynamic(hostLevel.crate));
  EXPECT_FALSE(a.net.IsMine(aLevel.crate));
  EXPECT_TRUE(a.net.IsMine(aLevel.plain));

  test::CaptureStderr log;
  a.net.Give(aLevel.crate, 2);
  host.net.Give(hostLevel.plain, 2);
  EXPECT_NE(log.Text().find("Multiplayer: net.give only works on the host"), std::string::npos);
  EXPECT_NE(log.Text().find("Multiplayer: net.give needs a replicated object (tick Replicate)"), std::string::npos);

  // Given to player 2: it simulates the crate, everyone else follows it.
  host.net.Give(hostLevel.crate, 2);
  ASSERT_TRUE(
      PumpUntil({&host, &a, &b}, [&] { return a.net.OwnerOf(aLevel.crate) == 2 && b.net.OwnerOf(bLevel.crate) == 2; }));
  EXPECT_TRUE(aLevel.physics.IsDynamic(aLevel.crate));
  EXPECT_TRUE(a.net.IsMine(aLevel.crate));
  EXPECT_FALSE(hostLevel.physics.IsDynamic(hostLevel.crate));
  EXPECT_FALSE(bLevel.physics.IsDynamic(bLevel.crate));
  EXPECT_EQ(host.net.OwnerOf(hostLevel.crate), 2u);

  // Given back (player 0 means the host): the host simulates it again.
  host.net.Give(hostLevel.crate, 0);
  ASSERT_TRUE(PumpUntil({&host, &a, &b}, [&] { return a.net.OwnerOf(aLevel.crate) == 1; }));
  EXPECT_FALSE(aLevel.physics.IsDynamic(aLevel.crate));
  EXPECT_TRUE(hostLevel.physics.IsDynamic(hostLevel.crate));

  // A player that joins later hears the ownership in its welcome.
  host.net.Give(hostLevel.crate, 2);
  host.net.Give(hostLevel.barrel, 7);  // no such player: stored and announced all the same
  NetPeer c;
  Level cLevel;
  cLevel.Start(c.net);
  ASSERT_TRUE(c.net.Join("127.0.0.1", port));
  ASSERT_TRUE(PumpUntil({&host, &a, &b, &c}, [&] { return c.net.IsConnected() && b.net.OwnerOf(bLevel.barrel) == 7; }));
  EXPECT_EQ(c.net.OwnerOf(cLevel.crate), 2u);
  EXPECT_EQ(c.net.OwnerOf(cLevel.barrel), 7u);
  EXPECT_FALSE(cLevel.physics.IsDynamic(cLevel.crate));

  // The owner leaves: its objects are the host's again on every peer.
  a.net.Leave();
  ASSERT_TRUE(PumpUntil({&host, &b, &c},
                        [&] { return b.Count(NetEvent::kPlayerLeft) == 1 && c.Count(NetEvent::kPlayerLeft) == 1; }));
  for (auto [net, level] : {std::pair{&host.net, &hostLevel}, {&b.net, &bLevel}, {&c.net, &cLevel}}) {
    EXPECT_EQ(net->OwnerOf(level->crate), 1u);
    EXPECT_EQ(net->OwnerOf(level->barrel), 7u);
  }
  EXPECT_TRUE(hostLevel.physics.IsDynamic(hostLevel.crate));

  // A level start hands everything back to the host.
  hostLevel.Start(host.net, "arena.glb");
  EXPECT_EQ(host.net.OwnerOf(hostLevel.barrel), 1u);
}

// What a joining player is told, packet by packet: every player so far with the new one, the
// names known, the state and the ownership table, as compact JSON with sorted keys.
TEST(NetObjects, TheWelcomeCarriesPlayersNamesStateAndOwners) {
  NetPeer host;
  Level level;
  level.Start(host.net);
  host.net.SetName("Hana");
  const int port = test::FreeUdpPort();
  ASSERT_TRUE(host.net.Host(port, 8));
  test::RawPeer first, second, third;
  auto join = [&](test::RawPeer& raw) {
    raw.Connect(port);
    return PumpUntil({&host, &first, &second, &third}, [&] { return !raw.received.empty(); });
  };
  struct Case {
    test::RawPeer* peer;
    std::function<void()> before;
    nlohmann::json welcome;
  };
  const Case cases[] = {
      {&first,
       [] {},
       {{"t", "welcome"},
        {"id", 2},
        {"level", "arena.glb"},
        {"seq", 1},
        {"state", nlohmann::json::object()},
        {"players", {1, 2}},
        {"names", {{"1", "Hana"}}},
        {"owners", nlohmann::json::array()}}},
      {&second,
       [&] {
         first.SendJson(R"({"t":"hello","name":"Ann"})");
         ASSERT_TRUE(PumpUntil({&host, &first}, [&] { return host.net.Players().back().name == "Ann"; }));
         host.net.SetState("round", 2);
         host.net.Give(level.crate, 2);
       },
       {{"t", "welcome"},
        {"id", 3},
        {"level", "arena.glb"},
        {"seq", 1},
        {"state", {{"round", 2}}},
        {"players", {1, 2, 3}},
        {"names", {{"1", "Hana"}, {"2", "Ann"}}},
        {"owners", {{2, 2}}}}},
      {&third,
       [&] { host.net.Give(level.crate, 0); },
       {{"t", "welcome"},
        {"id", 4},
        {"level", "arena.glb"},
        {"seq", 1},
        {"state", {{"round", 2}}},
        {"players", {1, 2, 3, 4}},
        {"names", {{"1", "Hana"}, {"2", "Ann"}}},
        {"owners", nlohmann::json::array()}}},
  };
  for (const Case& c : cases) {
    c.before();
    ASSERT_TRUE(join(*c.peer));
    const std::string& text = c.peer->received.front();
    EXPECT_EQ(net::ParseJson(text), c.welcome) << text;
    EXPECT_EQ(net::DumpJson(c.welcome), text) << "compact, keys in ascending order";
  }
}

}  // namespace
}  // namespace qv
