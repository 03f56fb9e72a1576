// Peers that send what no Quorvane peer would: oversized, deeply nested, wrongly typed and
// invalid UTF-8 packets. The receiving side must stay up and keep serving the game.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "net/NetJson.h"
#include "net/PeerPath.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

using test::NetPeer;
using test::PumpFor;
using test::PumpUntil;

/// A bare transport endpoint that speaks the framing directly: a client when `listenPort` is 0,
/// else a host on that port. It keeps ENet's default packet limit (32 MiB), so it can send what
/// a Net would refuse to.
struct RawPeer : test::Tickable {
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;  // the one connection
  bool connected = false;
  std::vector<std::string> received;  // JSON texts of received messages

  explicit RawPeer(int listenPort = 0) {
    enet_initialize();
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    address.port = static_cast<enet_uint16>(listenPort);
    host = enet_host_create(listenPort ? &address : nullptr, 1, 2, 0, 0);
  }
  ~RawPeer() override {
    if (peer) enet_peer_disconnect_now(peer, 0);
    if (host) enet_host_destroy(host);
  }
  void Connect(int port) {
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = static_cast<enet_uint16>(port);
    peer = enet_host_connect(host, &address, 2, 0);
  }
  void Tick() override {
    ENetEvent event;
    for (int i = 0; i < 1000 && enet_host_service(host, &event, 0) > 0; ++i) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) {
        peer = event.peer;
        connected = true;
      } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
        connected = false;
      } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        if (event.packet->dataLength > 0 && event.packet->data[0] == 0) {
          received.emplace_back(reinterpret_cast<const char*>(event.packet->data) + 1, event.packet->dataLength - 1);
        }
        enet_packet_destroy(event.packet);
      }
    }
  }
  void SendBytes(const std::string& bytes, enet_uint32 flags = ENET_PACKET_FLAG_RELIABLE, enet_uint8 channel = 0) {
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), flags);
    if (enet_peer_send(peer, channel, packet) != 0) enet_packet_destroy(packet);
  }
  /// A framed JSON message: the byte 0 and the text, sent as given.
  void SendJson(const std::string& text) { SendBytes(std::string(1, '\0') + text); }
};

/// A raw host on a free port and a client connected to it.
struct HostileHost {
  std::unique_ptr<RawPeer> hostile = std::make_unique<RawPeer>(test::FreeUdpPort());
  NetPeer client;

  bool Connect() {
    ENetAddress address{};
    if (!hostile->host || enet_socket_get_address(hostile->host->socket, &address) != 0) return false;
    return client.net.Join("127.0.0.1", address.port) &&
           PumpUntil({hostile.get(), &client}, [&] { return hostile->connected; });
  }
};

std::string NameOf(const Net& net, int id) {
  for (const auto& p : net.Players()) {
    if (p.id == id) return p.name;
  }
  return "<absent>";
}

TEST(NetHostile, TheHostSurvivesAHostileClientAndAcceptsTheNextPlayer) {
  const int port = test::FreeUdpPort();
  NetPeer host;
  ASSERT_TRUE(host.net.Host(port, 8));
  RawPeer hostile;
  ASSERT_NE(hostile.host, nullptr);
  hostile.Connect(port);
  ASSERT_TRUE(PumpUntil({&host, &hostile}, [&] { return hostile.connected && !hostile.received.empty(); }));
  EXPECT_EQ(net::ParseJson(hostile.received[0]).value("t", ""), "welcome");

  // A name the host keeps, then everything that must not change it (or anything else).
  hostile.SendJson(R"({"t":"hello","name":"Mallory"})");
  const std::string deep = std::string(200000, '[');
  hostile.SendJson(R"({"t":"hello","name":)" + deep);                                  // deep, unclosed
  hostile.SendJson(R"({"t":"hello","name":"x","pad":)" + std::string(100, '[') + std::string(100, ']') + "}");
  hostile.SendJson("{\"t\":\"hello\",\"name\":\"bad\xFF\xFE\"}");                       // invalid UTF-8
  hostile.SendJson("{\"t\":\"hello\",\"name\":\"\\ud800\"}");                           // lone surrogate
  hostile.SendJson(R"([1,2,3])");                                                       // not an object
  hostile.SendJson(R"("hello")");
  hostile.SendJson(R"({"t":5,"name":"Eve"})");                                          // "t" of the wrong type
  hostile.SendJson(R"({"t":"welcome","id":1,"players":[1,2]})");                       // meant for clients
  hostile.SendBytes("");                                                                // empty packet
  hostile.SendBytes("\x01garbage", 0, 1);                                               // a state packet
  hostile.SendBytes(std::string(300 * 1024, '\x02'), ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT, 1);  // oversized
  ASSERT_TRUE(PumpUntil({&host, &hostile}, [&] { return NameOf(host.net, 2) == "Mallory"; }));
  PumpFor({&host, &hostile}, 0.3);
  EXPECT_EQ(NameOf(host.net, 2), "Mallory");

  // Wrong types count as absent; a long name is cut without splitting a character.
  hostile.SendJson(R"({"t":"hello","name":["Eve"]})");
  ASSERT_TRUE(PumpUntil({&host, &hostile}, [&] { return NameOf(host.net, 2) == "Player 2"; }));
  std::string longName;
  for (int i = 0; i < 20; ++i) longName += "\xC3\xA9";  // 20 x e-acute, 40 bytes
  hostile.SendJson(R"({"t":"hello","name":")" + longName + "\"}");
  ASSERT_TRUE(PumpUntil({&host, &hostile}, [&] { return NameOf(host.net, 2) != "Player 2"; }));
  EXPECT_EQ(NameOf(host.net, 2), longName.substr(0, 32));

  // An oversized reliable message: the host drops it before reassembly and stays up.
  hostile.SendJson(R"({"t":"hello","name":")" + std::string(400 * 1024, 'a') + "\"}");
  PumpFor({&host, &hostile}, 0.5);
  EXPECT_EQ(NameOf(host.net, 2), longName.substr(0, 32));

  NetPeer next;
  ASSERT_TRUE(next.net.Join("127.0.0.1", port));
  ASSERT_TRUE(PumpUntil({&host, &hostile, &next}, [&] { return next.net.IsConnected(); }));
  EXPECT_EQ(next.net.Id(), 3u);
  EXPECT_TRUE(host.net.IsHost());
  EXPECT_EQ(host.Count(NetEvent::kPlayerJoined), 2);
}

TEST(NetHostile, AClientSurvivesAHostileHostAndReadsWrongTypesAsAbsent) {
  HostileHost game;
  ASSERT_TRUE(game.Connect());
  RawPeer& hostile = *game.hostile;
  NetPeer& client = game.client;

  hostile.SendJson(std::string(100000, '{'));
  hostile.SendJson("{\"t\":\"welcome\",\"level\":\"\xC0\xAF\"}");
  hostile.SendJson(R"({"t":"welcome","id":3,"seq":1e400})");  // overflows to infinity
  hostile.SendJson(R"({"t":"welcome","id":"7","level":3,"state":[1],"players":"1,2","names":[[1,"x"]],"seq":"1"})");
  ASSERT_TRUE(PumpUntil({&hostile, &client}, [&] { return client.net.IsConnected(); }));
  EXPECT_EQ(client.net.Id(), 0u);
  EXPECT_TRUE(client.net.TakePendingLevel().empty());
  EXPECT_EQ(client.net.Players().size(), 1u) << "the player table stays empty, the host included";

  // Mixed element types: only integer ids count; names must be strings and are cut.
  std::string longName = std::string(31, 'n') + "\xE2\x82\xAC";
  hostile.SendJson(R"({"t":"welcome","id":2,"level":"arena.glb","players":[1,"3",4.5,null,{},5,99999999999],)"
                   R"("names":{"1":"Host","5":")" + longName + R"(","x9":"zero","4":7}})");
  ASSERT_TRUE(PumpUntil({&hostile, &client}, [&] { return client.net.Id() == 2u; }));
  auto players = client.net.Players();
  ASSERT_EQ(players.size(), 3u);
  EXPECT_EQ(players[0].id, 1);
  EXPECT_EQ(players[0].name, "Host");
  EXPECT_EQ(players[2].id, 5);
  EXPECT_EQ(players[2].name, std::string(31, 'n'));
  EXPECT_EQ(client.net.TakePendingLevel(), "arena.glb");

  // Messages with wrongly typed ids fall back to their defaults and touch nothing else.
  hostile.SendJson(R"({"t":"left","id":"5"})");
  hostile.SendJson(R"({"t":"name","id":5,"name":{"first":"x"}})");
  hostile.SendJson(R"({"t":"joined","id":[6]})");
  ASSERT_TRUE(PumpUntil({&hostile, &client}, [&] { return client.Count(NetEvent::kPlayerJoined) == 1; }));
  EXPECT_EQ(NameOf(client.net, 5), "Player 5");
  EXPECT_EQ(client.events.back().playerId, 0);
  EXPECT_TRUE(client.net.IsConnected());

  // The client answered each welcome with its hello, written as valid JSON.
  int hellos = 0;
  for (const auto& text : hostile.received) {
    auto message = net::ParseJson(text);
    ASSERT_TRUE(message.is_object()) << text;
    hellos += message.value("t", "") == "hello";
  }
  EXPECT_EQ(hellos, 2);

  // Over the packet cap: the client's transport drops it before reassembly.
  hostile.SendJson(R"({"t":"level","seq":2,"file":")" + std::string(300 * 1024, 'L') + "\"}");
  PumpFor({&hostile, &client}, 0.5);
  EXPECT_TRUE(client.net.TakePendingLevel().empty());
  EXPECT_TRUE(client.net.IsConnected());
}

// A host that names a level outside the level folder: the client logs it, keeps its level and
// stays connected; a plain relative name still comes through.
TEST(NetHostile, AClientLoadsNoLevelOutsideTheLevelFolder) {
  HostileHost game;
  ASSERT_TRUE(game.Connect());
  RawPeer& hostile = *game.hostile;
  NetPeer& client = game.client;

  test::CaptureStderr err;
  hostile.SendJson(R"({"t":"welcome","id":2,"level":"/abs/path/level.glb"})");
  ASSERT_TRUE(PumpUntil({&hostile, &client}, [&] { return client.net.IsConnected(); }));
  EXPECT_TRUE(client.net.TakePendingLevel().empty());
  int seq = 1;
  for (const char* file : {"../../../secret.glb", "levels/../../up.glb", "C:\\\\Games\\\\x.glb", "..\\\\x.glb"}) {
    hostile.SendJson(R"({"t":"level","seq":)" + std::to_string(++seq) + R"(,"file":")" + file + "\"}");
  }
  hostile.SendJson(R"({"t":"level","seq":9,"file":"arena/two.glb"})");
  std::string taken;
  ASSERT_TRUE(PumpUntil({&hostile, &client}, [&] { return !(taken = client.net.TakePendingLevel()).empty(); }));
  EXPECT_EQ(taken, "arena/two.glb");
  EXPECT_TRUE(client.net.IsConnected());
  const std::string log = err.Text();
  for (const char* named : {"/abs/path/level.glb", "../../../secret.glb", "levels/../../up.glb", "C:\\Games\\x.glb",
                            "..\\x.glb"}) {
    EXPECT_NE(log.find(std::string("Multiplayer: ignored the host's level path ") + named), std::string::npos) << named;
  }
}

TEST(PeerPath, OnlyRelativePathsWithoutClimbingResolveInsideTheFolder) {
  struct Case {
    const char* name;
    const char* resolved;  // null: refused
  };
  const Case cases[] = {
      {"arena.glb", "levels/arena.glb"},
      {"sub/arena.glb", "levels/sub/arena.glb"},
      {"sub\\arena.glb", "levels/sub/arena.glb"},
      {"./arena.glb", "levels/./arena.glb"},
      {"..arena.glb", "levels/..arena.glb"},  // a name that only begins with dots
      {"", nullptr},
      {"/etc/passwd", nullptr},
      {"\\\\server\\share\\a.glb", nullptr},
      {"C:/a.glb", nullptr},
      {"c:a.glb", nullptr},
      {"..", nullptr},
      {"../a.glb", nullptr},
      {"a/../../b.glb", nullptr},
      {"a\\..\\b.glb", nullptr},
      {"a/..", nullptr},
      {"arena.glb:stream", nullptr},
  };
  for (const Case& c : cases) {
    auto resolved = net::ResolvePeerPath("levels", c.name);
    EXPECT_EQ(net::IsSafePeerPath(c.name), c.resolved != nullptr) << c.name;
    if (c.resolved) {
      ASSERT_TRUE(resolved.has_value()) << c.name;
      EXPECT_EQ(resolved->generic_string(), c.resolved) << c.name;
    } else {
      EXPECT_FALSE(resolved.has_value()) << c.name;
    }
  }
  EXPECT_FALSE(net::IsSafePeerPath(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace qv
