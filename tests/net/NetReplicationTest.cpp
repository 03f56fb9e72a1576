// Two peers on loopback, each with its own copy of a level: the host's objects and both players
// reach the other side through the state channel, and objects the host makes or removes appear
// and vanish on the client.
#include <gtest/gtest.h>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "net/NetJson.h"
#include "tests/net/NetLevelPeer.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

using test::LevelPeer;
using test::PumpUntil;

bool Near(const glm::vec3& a, const glm::vec3& b) { return glm::length(a - b) < 1e-3f; }

/// Hosts on a free port with `host` and has `client` join; true once the client holds its welcome.
bool Connect(LevelPeer& host, LevelPeer& client) {
  const int port = test::FreeUdpPort();
  return host.net.Host(port, 8) && client.net.Join("127.0.0.1", port) &&
         PumpUntil({&host, &client}, [&] { return client.net.IsConnected(); });
}

Entity Named(const Scene& scene, const std::string& name) { return scene.FindEntity(name); }

TEST(NetReplication, TheClientFollowsTheHostsObjectsAndBothSeeTheOtherPlayer) {
  LevelPeer host, client;
  host.local = {true, {2, 0, 3}, 30.0f, 0.0f, true, 0.0f, 0.0f, false};
  client.local = {true, {-3, 0, 1}, 0.0f, 0.0f, true, 0.0f, 0.0f, false};
  host.Start();
  client.Start();
  test::CaptureStderr log;
  ASSERT_TRUE(Connect(host, client));

  host.scene.registry.Get<Transform>(host.crate).position = {5, 1, 0};
  host.physics.MakeKinematic(host.crate);  // the host's crate stays where the test puts it
  const auto bodyOf = [](LevelPeer& peer, int id) { return Named(peer.scene, "Player " + std::to_string(id)); };
  ASSERT_TRUE(PumpUntil({&host, &client}, [&] {
    const Entity avatar1 = bodyOf(client, 1), avatar2 = bodyOf(host, 2);
    return Near(client.Position(client.crate), {5, 1, 0}) && client.scene.registry.Valid(avatar1) &&
           Near(client.Position(avatar1), {2, 0, 3}) && host.scene.registry.Valid(avatar2) &&
           Near(host.Position(avatar2), {-3, 0, 1});
  })) << log.Text();
  EXPECT_FALSE(client.physics.IsDynamic(client.crate)) << "the client's copy is moved only by the host";
  EXPECT_NE(log.Text().find("Multiplayer: player 2's body added"), std::string::npos);
  EXPECT_NE(log.Text().find("Multiplayer: player 1's body added"), std::string::npos);

  // The avatar: a body with a blue capsule below it (no model in this level), kinematic.
  const Entity collider = Named(client.scene, "Player 1 Collider");
  ASSERT_TRUE(client.scene.registry.Valid(collider));
  EXPECT_EQ(client.scene.registry.Get<Parent>(collider).entity, bodyOf(client, 1));
  EXPECT_TRUE(client.scene.registry.Get<MeshRenderer>(collider).visible);
  EXPECT_EQ(client.scene.registry.Get<PhysicsBody>(collider).type, BodyType::Kinematic);
  const std::vector<NetPlayerInfo> players = client.net.Players();
  ASSERT_EQ(players.size(), 2u);
  EXPECT_EQ(players[0].avatar, bodyOf(client, 1));

  // A level change on the host: the client ignores snapshots of the old level's number, and the
  // avatars are rebuilt in the new scene.
  const std::uint32_t sequence = client.Impl().hostLevelSequence;
  host.Start("arena.glb");
  ASSERT_TRUE(PumpUntil({&host, &client}, [&] { return client.Impl().hostLevelSequence == sequence + 1; }));
  EXPECT_EQ(client.Impl().pendingLevel, "arena.glb");
}

TEST(NetReplication, ObjectsTheHostMakesAndRemovesAppearAndVanishOnTheClient) {
  LevelPeer host, client;
  host.Start();
  client.Start();
  // Gone before the client came: its copy goes right after the welcome.
  host.scripts.DestroyEntity(host.barrel);
  host.Tick();
  ASSERT_TRUE(Connect(host, client));
  ASSERT_TRUE(PumpUntil({&host, &client}, [&] { return !client.scene.registry.Valid(client.barrel); }));

  // A script on the host clones the crate: it is numbered from 0x100000 and built on the client.
  const Entity clone = host.scripts.SpawnReplicatedClone("Crate", {7, 2, 0}, glm::quat(1, 0, 0, 0));
  ASSERT_TRUE(host.scene.registry.Valid(clone));
  ASSERT_TRUE(PumpUntil({&host, &client}, [&] { return client.net.ObjectEntity(0x100000) != kNullEntity; }));
  EXPECT_EQ(host.scene.registry.Get<Replicated>(clone).networkId, 0x100000u);
  const Entity copy = client.net.ObjectEntity(0x100000);
  EXPECT_TRUE(Near(client.Position(copy), {7, 2, 0}));
  EXPECT_FALSE(client.physics.IsDynamic(copy));

  // Removed on the host: the client keeps it for 0.1 s of its frames, then removes it.
  host.scripts.DestroyEntity(clone);
  ASSERT_TRUE(PumpUntil({&host}, [&] { return host.net.ObjectEntity(0x100000) == kNullEntity; }));
  ASSERT_TRUE(PumpUntil({&client}, [&] { return !client.Impl().pendingDestroys.empty(); }));
  int frames = 0;
  while (client.scene.registry.Valid(copy) && frames < 100) {
    client.Tick();
    ++frames;
  }
  EXPECT_EQ(frames, 6) << "0.1 s at 60 frames a second";
  EXPECT_EQ(client.net.ObjectEntity(0x100000), kNullEntity);

  // After a level change the numbering starts again.
  host.Start();
  EXPECT_EQ(host.Impl().nextDynamicNetId, 0x100000u);
}

TEST(NetReplication, TheJoinHandshakeAndASpawnedModelsPartsAsAClientReadsThem) {
  LevelPeer host;
  host.Start();
  // A model spawned by a script: its root and three replicated parts.
  const Entity root = host.scene.CreateEntity("chair");
  std::vector<Entity> parts;
  for (const char* name : {"seat", "back", "leg"}) {
    parts.push_back(host.scene.CreateEntity(name));
    host.scene.registry.Emplace<Replicated>(parts.back(), Replicated{0, "", {}, true});
  }
  host.scene.registry.Emplace<Replicated>(root, Replicated{0, "model:props/chair.glb", parts, false});
  host.scripts.DestroyEntity(host.crate);
  const int port = test::FreeUdpPort();
  ASSERT_TRUE(host.net.Host(port, 8));
  host.Tick();
  EXPECT_EQ(host.scene.registry.Get<Replicated>(root).networkId, 0x100000u);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(host.scene.registry.Get<Replicated>(parts[i]).networkId, 0x100001u + i);
  }

  test::RawPeer raw;
  raw.Connect(port);
  ASSERT_TRUE(PumpUntil({&host, &raw}, [&] { return raw.received.size() >= 3; }));
  const nlohmann::json spawn = nlohmann::json::parse(raw.received[1]);
  EXPECT_EQ(nlohmann::json::parse(raw.received[0])["t"], "welcome");
  EXPECT_EQ(spawn["t"], "spawn");
  EXPECT_EQ(spawn["id"], 0x100000);
  EXPECT_EQ(spawn["source"], "model:props/chair.glb");
  EXPECT_EQ(spawn["parts"], nlohmann::json({0x100001, 0x100002, 0x100003}));
  EXPECT_EQ(spawn["level"], 1);
  // The crate (net id 2) went before the player joined.
  EXPECT_EQ(raw.received[2], R"({"id":2,"level":1,"t":"destroy"})");
}

TEST(NetReplication, AClientPlaysTheHostsObjectEventsAndMovesParentedObjectsInTheWorld) {
  LevelPeer client;
  // The barrel hangs under a holder scaled 2x; the crate has a clip and automatic locomotion,
  // and so has a child of it.
  const Entity holder =
      client.scene.CreateEntity("Holder", Transform{{10, 0, 0}, glm::quat(1, 0, 0, 0), glm::vec3(2.0f)});
  client.scene.registry.Emplace<Parent>(client.barrel, Parent{holder});
  const Entity child = client.scene.CreateEntity("Wheel");
  client.scene.registry.Emplace<Parent>(child, Parent{client.crate});
  for (Entity e : {client.crate, child}) client.scene.registry.Emplace<CharacterAnimation>(e).currentClip = "walk";
  AnimationClip spin;
  spin.name = "spin";
  spin.duration = 1.0f;
  spin.channels.push_back({client.crate, ChannelPath::Rotation, false, {0.0f, 1.0f}, {{0, 0, 0, 1}, {0, 0, 0, 1}}});
  client.scene.clips.push_back(spin);
  client.Start();
  Net::Impl& s = client.Impl();
  s.connected = true;
  s.ownId = 2;
  s.hostLevelSequence = s.levelSequence;
  const auto event = [&](nlohmann::json ev, std::uint32_t level = 1) {
    s.HandleMessage(1, {{"t", "obj"}, {"id", 2}, {"ev", std::move(ev)}, {"level", level}});
  };

  event({{"anim", "spin"}, {"stop", "spin"}, {"loop", true}});  // the first member decides
  EXPECT_TRUE(client.scene.IsAnimationPlaying("spin", client.crate));
  event({{"stop", "spin"}}, 7);  // another level's: ignored
  EXPECT_TRUE(client.scene.IsAnimationPlaying("spin", client.crate));
  event({{"stop", "spin"}});
  EXPECT_FALSE(client.scene.IsAnimationPlaying("spin", client.crate));
  event({{"auto", false}});
  for (Entity e : {client.crate, child}) {
    EXPECT_FALSE(client.scene.registry.Get<CharacterAnimation>(e).automatic);
    EXPECT_TRUE(client.scene.registry.Get<CharacterAnimation>(e).currentClip.empty());
  }

  // A sample places the barrel in the world; its world scale stays the holder's 2x.
  NetSample sample;
  sample.time = 1.0;
  sample.position = {4, 5, 6};
  sample.rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
  sample.visible = false;
  s.objectBuffers[1].Push(sample);
  s.ApplyObjectSamples(0.016f);
  const glm::mat4 world = client.scene.WorldMatrix(client.barrel);
  EXPECT_TRUE(Near(WorldTransform::Position(world), {4, 5, 6}));
  EXPECT_TRUE(Near(ScaleFromMatrix(world), glm::vec3(2.0f)));
  EXPECT_NEAR(std::abs(glm::dot(RotationFromMatrix(world), sample.rotation)), 1.0f, 1e-5f);
  EXPECT_FALSE(client.scene.registry.Get<MeshRenderer>(client.barrel).visible);
}

}  // namespace
}  // namespace qv
