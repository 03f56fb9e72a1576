// Peers that send what no Quorvane peer would: oversized, deeply nested, wrongly typed and
// invalid UTF-8 packets. The receiving side must stay up and keep serving the game.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "net/NetJson.h"
#include "net/PeerPath.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

using test::HostileHost;
using test::NetPeer;
using test::PumpFor;
using test::PumpUntil;
using test::RawPeer;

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
  hostile.SendJson(R"({"t":"hello","name":)" + deep);  // deep, unclosed
  hostile.SendJson(R"({"t":"hello","name":"x","pad":)" + std::string(100, '[') + std::string(100, ']') + "}");
  hostile.SendJson("{\"t\":\"hello\",\"name\":\"bad\xFF\xFE\"}");  // invalid UTF-8
  hostile.SendJson("{\"t\":\"hello\",\"name\":\"\\ud800\"}");      // lone surrogate
  hostile.SendJson(R"([1,2,3])");                                  // not an object
  hostile.SendJson(R"("hello")");
  hostile.SendJson(R"({"t":5,"name":"Eve"})");                                                  // "t" of the wrong type
  hostile.SendJson(R"({"t":"welcome","id":1,"players":[1,2]})");                                // meant for clients
  hostile.SendBytes("");                                                                        // empty packet
  hostile.SendBytes("\x01garbage", 0, 1);                                                       // a state packet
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

  test::CaptureStderr err;
  hostile.SendJson(std::string(100000, '{'));
  hostile.SendJson("{\"t\":\"welcome\",\"level\":\"\xC0\xAF\"}");
  hostile.SendJson(R"({"t":"welcome","id":3,"seq":1e400})");  // overflows to infinity
  // Without a player id a welcome admits nobody; every other member of the wrong type is absent.
  hostile.SendJson(R"({"t":"welcome","id":"7","level":"arena.glb"})");
  hostile.SendJson(R"({"t":"welcome","id":2,"level":3,"state":[1],"players":"1,2","names":[[1,"x"]],"seq":"1"})");
  ASSERT_TRUE(PumpUntil({&hostile, &client}, [&] { return client.net.IsConnected(); }));
  EXPECT_EQ(client.net.Id(), 2u);
  EXPECT_TRUE(client.net.TakePendingLevel().empty());
  EXPECT_EQ(client.net.Players().size(), 1u) << "the player table stays empty, the host included";
  EXPECT_NE(err.Text().find("Multiplayer: ignored a welcome from the host without a player id of 2 to 65535"),
            std::string::npos)
      << err.Text();

  // Mixed element types: only integer ids count; names must be strings and are cut.
  std::string longName = std::string(31, 'n') + "\xE2\x82\xAC";
  hostile.SendJson(R"({"t":"welcome","id":2,"level":"arena.glb","players":[1,"3",4.5,null,{},5,99999999999],)"
                   R"("names":{"1":"Host","5":")" +
                   longName + R"(","x9":"zero","4":7}})");
  ASSERT_TRUE(PumpUntil({&hostile, &client}, [&] { return client.net.Id() == 2u; }));
  auto players = client.net.Players();
  ASSERT_EQ(players.size(), 3u);
  EXPECT_EQ(players[0].id, 1);
  EXPECT_EQ(players[0].name, "Host");
  EXPECT_EQ(players[2].id, 5);
  EXPECT_EQ(players[2].name, std::string(31, 'n'));
  EXPECT_EQ(client.net.TakePendingLevel(), "arena.glb");

  // Messages with wrongly typed ids name nobody and touch nothing else.
  hostile.SendJson(R"({"t":"left","id":"5"})");
  hostile.SendJson(R"({"t":"name","id":5,"name":{"first":"x"}})");
  hostile.SendJson(R"({"t":"joined","id":[6]})");
  hostile.SendJson(R"({"t":"joined","id":7})");
  ASSERT_TRUE(PumpUntil({&hostile, &client}, [&] { return client.Count(NetEvent::kPlayerJoined) == 1; }));
  EXPECT_EQ(NameOf(client.net, 5), "Player 5");
  EXPECT_EQ(client.events.back().playerId, 7);
  EXPECT_EQ(client.Count(NetEvent::kPlayerLeft), 0);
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

// Before its welcome a host has admitted nobody: whatever else it sends first is ignored, with
// one warning. After it, messages that name a player take only ids a player can have.
TEST(NetHostile, AClientTakesNothingBeforeTheWelcomeAndOnlyPlayerIdsAfterIt) {
  HostileHost game;
  ASSERT_TRUE(game.Connect());
  RawPeer& hostile = *game.hostile;
  NetPeer& client = game.client;
  test::CaptureStderr err;

  for (const char* early :
       {R"({"t":"joined","id":-5})", R"({"t":"joined","id":3})", R"({"t":"name","id":1,"name":"E"})",
        R"({"t":"msg","from":3,"name":"early"})", R"({"t":"state","key":"k","value":1})",
        R"({"t":"owner","id":9,"owner":3})", R"({"t":"level","seq":4,"file":"early.glb"})", R"({"t":"left","id":1})"}) {
    hostile.SendJson(early);
  }
  hostile.SendJson(R"({"t":"welcome","id":2,"seq":4,"players":[1]})");
  ASSERT_TRUE(PumpUntil({&hostile, &client}, [&] { return client.net.IsConnected(); }));
  test::PumpFor({&hostile, &client}, 0.1);
  EXPECT_EQ(client.Summary(), (std::vector<std::pair<int, int>>{{NetEvent::kConnected, 2}}));
  EXPECT_EQ(client.net.Players().size(), 2u) << "the client and the host";
  EXPECT_EQ(NameOf(client.net, 1), "Player 1");
  EXPECT_TRUE(client.net.TakePendingLevel().empty());
  EXPECT_EQ(client.net.GetState("k"), nullptr);
  EXPECT_TRUE(client.net.ImplForTests().owners.empty());
  const std::string early = err.Text();
  EXPECT_NE(early.find("Multiplayer: ignored \"joined\" from the host before its welcome\n"), std::string::npos)
      << early;
  EXPECT_EQ(early.find("before its welcome"), early.rfind("before its welcome")) << "one warning per join";

  // Ids outside 1..65535, or of another kind, name nobody.
  const char* bad[] = {"-5", "0", "65536", "4294967298", "1.5", "\"3\"", "null", "[3]"};
  for (const char* id : bad) {
    hostile.SendJson(std::string(R"({"t":"joined","id":)") + id + "}");
    hostile.SendJson(std::string(R"({"t":"left","id":)") + id + "}");
    hostile.SendJson(std::string(R"({"t":"msg","name":"bad","from":)") + id + "}");
    hostile.SendJson(std::string(R"({"t":"owner","id":50,"owner":)") + id + "}");
  }
  hostile.SendJson(R"({"t":"left","id":2})");  // the client itself: it has not left
  hostile.SendJson(R"({"t":"joined","id":3})");
  hostile.SendJson(R"({"t":"joined","id":65535})");
  hostile.SendJson(R"({"t":"owner","id":51,"owner":65535})");
  hostile.SendJson(R"({"t":"left","id":3})");
  hostile.SendJson(R"({"t":"msg","name":"good","from":65535})");
  ASSERT_TRUE(PumpUntil({&hostile, &client}, [&] { return client.Count(NetEvent::kMessage) == 1; }));
  EXPECT_EQ(client.Summary(), (std::vector<std::pair<int, int>>{{NetEvent::kConnected, 2},
                                                                {NetEvent::kPlayerJoined, 3},
                                                                {NetEvent::kPlayerJoined, 65535},
                                                                {NetEvent::kPlayerLeft, 3},
                                                                {NetEvent::kMessage, 65535}}));
  EXPECT_EQ(client.events.back().text, "good");
  std::vector<int> ids;
  for (const auto& player : client.net.Players()) ids.push_back(player.id);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 65535}));
  const auto& owners = client.net.ImplForTests().owners;
  EXPECT_EQ(owners.count(50), 0u) << "an owner that is no player's reads as the host";
  EXPECT_EQ(owners.at(51), 65535u);
  EXPECT_TRUE(client.net.IsConnected());
}

// A host that names anything but a plain file name as its level: the client logs it, keeps its
// level and stays connected; a plain name still comes through (the client looks for it in its
// own level folder).
TEST(NetHostile, AClientLoadsOnlyAPlainLevelFileName) {
  HostileHost game;
  ASSERT_TRUE(game.Connect());
  RawPeer& hostile = *game.hostile;
  NetPeer& client = game.client;

  test::CaptureStderr err;
  hostile.SendJson(R"({"t":"welcome","id":2,"level":"/abs/path/level.glb"})");
  ASSERT_TRUE(PumpUntil({&hostile, &client}, [&] { return client.net.IsConnected(); }));
  EXPECT_TRUE(client.net.TakePendingLevel().empty());
  int seq = 1;
  for (const char* file : {"../../x.glb", "/etc/passwd", "levels/../../up.glb", "C:\\\\Games\\\\x.glb", "..\\\\x.glb",
                           "arena/two.glb", "..", "two..glb", "a\\u0001b.glb", "c:x.glb"}) {
    hostile.SendJson(R"({"t":"level","seq":)" + std::to_string(++seq) + R"(,"file":")" + file + "\"}");
  }
  hostile.SendJson(R"({"t":"level","seq":19,"file":"two.glb"})");
  std::string taken;
  ASSERT_TRUE(PumpUntil({&hostile, &client}, [&] { return !(taken = client.net.TakePendingLevel()).empty(); }));
  EXPECT_EQ(taken, "two.glb");
  EXPECT_TRUE(client.net.IsConnected());
  const std::string log = err.Text();
  for (const char* named : {"/abs/path/level.glb", "../../x.glb", "/etc/passwd", "levels/../../up.glb",
                            "C:\\Games\\x.glb", "..\\x.glb", "arena/two.glb", "two..glb", "a?b.glb", "c:x.glb"}) {
    EXPECT_NE(log.find(std::string("Multiplayer: ignored the host's level path ") + named + "\n"), std::string::npos)
        << named << "\n"
        << log;
  }
}

// Everything a client reads from a host, wrongly typed, out of range or far too long.
TEST(NetHostile, AClientCapsWhatAHostMakesItKeepAndIgnoresBadMembers) {
  HostileHost game;
  ASSERT_TRUE(game.Connect());
  RawPeer& hostile = *game.hostile;
  NetPeer& client = game.client;
  test::CaptureStderr err;

  // 10^5 players and 80,000 ownership entries, in welcomes under the packet cap: 256 players
  // and 65,536 entries are kept, with one warning each; bad owner entries are skipped.
  std::vector<std::string> welcomes;
  for (int first = 1; first <= 100000; first += 25000) {
    std::string ids = "[" + std::to_string(first);
    for (int id = first + 1; id < first + 25000; ++id) ids += "," + std::to_string(id);
    welcomes.push_back(R"({"t":"welcome","id":2,"players":)" + ids + "]}");
  }
  for (int first = 100; first < 80100; first += 20000) {
    std::string owners = first == 100 ? R"([[1],[1,2,3],"x",[1,"2"],[-1,2],[4294967296,2],[5,-3],{"a":1})" : "[[0,1]";
    for (int id = first; id < first + 20000; ++id) owners += ",[" + std::to_string(id) + ",3]";
    welcomes.push_back(R"({"t":"welcome","id":2,"owners":)" + owners + R"(],"names":"1:Host","state":{"ok":true}})");
  }
  for (const std::string& welcome : welcomes) {
    ASSERT_LT(welcome.size() + 1, net::kMaxPacketBytes);
    hostile.SendJson(welcome);
  }
  ASSERT_TRUE(PumpUntil({&hostile, &client}, [&] { return client.Count(NetEvent::kConnected) == 8; }));
  EXPECT_EQ(client.net.Players().size(), 257u) << "the client and 256 others";
  auto& impl = client.net.ImplForTests();
  EXPECT_EQ(impl.owners.size(), 65536u);
  EXPECT_EQ(impl.owners.count(5), 0u) << "an owner of -3 reads as the host";
  for (int i = 0; i < 5; ++i) hostile.SendJson(R"({"t":"joined","id":)" + std::to_string(300 + i) + "}");
  hostile.SendJson(R"({"t":"owner","id":999999,"owner":4})");

  // Wrongly typed members read as absent; "owner" defaults to the host.
  hostile.SendJson(R"({"t":"owner","id":100,"owner":"5"})");
  hostile.SendJson(R"({"t":"owner","id":"101","owner":5})");
  hostile.SendJson(R"({"t":"state","key":["k"],"value":{"deep":[1]}})");
  hostile.SendJson(R"({"t":"msg","from":"7","name":"from nobody"})");
  hostile.SendJson(R"({"t":"msg","from":4,"name":3})");
  hostile.SendJson(R"({"t":"msg","from":3,"name":"last","value":[1,2]})");
  ASSERT_TRUE(PumpUntil({&hostile, &client}, [&] { return client.Count(NetEvent::kMessage) == 2; }));
  EXPECT_EQ(client.Count(NetEvent::kPlayerJoined), 0) << "players over the cap are ignored";
  EXPECT_EQ(client.net.Players().size(), 257u);
  EXPECT_EQ(impl.owners.count(999999), 0u);
  EXPECT_EQ(impl.owners.count(100), 0u) << "owner \"5\": the default, the host";
  EXPECT_EQ(impl.owners.at(101), 3u) << "id \"101\" reads as net id 0: entry 101 untouched";
  EXPECT_EQ(client.net.GetState(""), (nlohmann::json{{"deep", {1}}}));
  EXPECT_EQ(client.net.GetState("ok"), true);
  EXPECT_EQ(client.events[client.events.size() - 2].playerId, 4);
  EXPECT_EQ(client.events[client.events.size() - 2].text, "");
  EXPECT_EQ(client.events.back().text, "last");
  EXPECT_EQ(client.events.back().value, (nlohmann::json{1, 2}));

  const std::string log = err.Text();
  auto count = [&](const std::string& text) {
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Multiplayer: the host named more than 256 players; the rest are ignored"), 1) << log;
  EXPECT_EQ(count("Multiplayer: more than 65536 objects handed to players; the rest stay with the host"), 1) << log;
  EXPECT_TRUE(client.net.IsConnected());
}

// A client's script messages with targets no player has: they reach nobody, the host included.
TEST(NetHostile, TheHostRelaysNoMessageToAnIdOutsideTheGame) {
  NetPeer host, other;
  const int port = test::StartGame(host, other);
  ASSERT_NE(port, 0);
  RawPeer hostile;
  hostile.Connect(port);
  ASSERT_TRUE(PumpUntil({&host, &other, &hostile},
                        [&] { return hostile.connected && other.Count(NetEvent::kPlayerJoined) == 1; }));

  for (const char* to : {"4294967298", "1e12", "-1", "-2147483648", "99"}) {
    hostile.SendJson(std::string(R"({"t":"msg","name":"to )") + to + R"(","to":)" + to + "}");
  }
  hostile.SendJson(R"({"t":"msg","name":["x"],"to":"2"})");  // wrong types: "" to everyone
  hostile.SendJson(R"({"t":"msg","name":"end","value":{"v":1},"to":2})");
  ASSERT_TRUE(PumpUntil({&host, &other, &hostile}, [&] { return other.Count(NetEvent::kMessage) == 2; }));
  test::PumpFor({&host, &other, &hostile}, 0.2);
  ASSERT_EQ(host.Count(NetEvent::kMessage), 1);
  EXPECT_EQ(host.events.back().text, "");
  EXPECT_EQ(host.events.back().playerId, 3);
  EXPECT_EQ(other.events.back().text, "end");
  EXPECT_EQ(other.events.back().playerId, 3);
  EXPECT_EQ(other.events.back().value, (nlohmann::json{{"v", 1}}));
  EXPECT_TRUE(host.net.IsHost());
}

// LAN discovery from hostile senders: floods of invented games, foreign and oversized datagrams.
TEST(NetHostile, LanDiscoveryKeepsItsMapBoundedAndAnswersOnlyTheExactRequest) {
  const int lanPort = test::FreeUdpPort();
  // 1,000 invented games in answers to one probe: at most 256 are kept, with one warning.
  ENetSocket fake = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
  enet_socket_set_option(fake, ENET_SOCKOPT_NONBLOCK, 1);
  ENetAddress bind{};
  bind.host = ENET_HOST_ANY;
  bind.port = static_cast<enet_uint16>(lanPort);
  ASSERT_EQ(enet_socket_bind(fake, &bind), 0);
  Net searcher;
  searcher.ImplForTests().lanPort = static_cast<enet_uint16>(lanPort);
  searcher.LanGames();
  searcher.ImplForTests().probeTargets.clear();
  test::CaptureStderr err;
  searcher.ServiceLan(0.0f);  // the first probe
  char data[64];
  ENetAddress from{};
  ENetBuffer in{data, sizeof data};
  for (int i = 0; i < 2000 && enet_socket_receive(fake, &from, &in, 1) <= 0; ++i) usleep(1000);
  // In batches the receiving socket's buffer holds, read between them.
  for (int i = 0; i < 1000; ++i) {
    const std::string answer = R"(QVLAN!1{"host":"x","port":1,"key":"invented)" + std::to_string(i) + "\"}";
    ENetBuffer out{const_cast<char*>(answer.data()), answer.size()};
    enet_socket_send(fake, &from, &out, 1);
    if (i % 50 == 49) {
      usleep(1000);
      searcher.ServiceLan(0.0f);
    }
  }
  for (int i = 0; i < 20; ++i) {
    searcher.ServiceLan(0.0f);
    usleep(1000);
  }
  EXPECT_EQ(searcher.ImplForTests().foundGames.size(), 256u);
  EXPECT_EQ(searcher.LanGames().size(), 256u);
  const std::string log = err.Text();
  EXPECT_EQ(log.find("the rest are not listed"), log.rfind("the rest are not listed"));
  EXPECT_NE(log.find("Multiplayer: more than 256 games answer the LAN search; the rest are not listed"),
            std::string::npos);
  // Three seconds later they are forgotten, not just hidden.
  searcher.LanGames();
  searcher.ServiceLan(3.5f);
  EXPECT_TRUE(searcher.ImplForTests().foundGames.empty());
  enet_socket_destroy(fake);

  // A host's listener: only the exact 7-byte request is answered, oversized and foreign
  // datagrams are dropped, and the listener keeps answering after them.
  NetPeer host;
  host.net.ImplForTests().lanPort = static_cast<enet_uint16>(lanPort);
  ASSERT_TRUE(host.net.Host(test::FreeUdpPort(), 8));
  host.net.Advertise({{"blob", std::string(3000, 'b')}}, true);
  EXPECT_NE(err.Text().find("Multiplayer: the LAN game description is too long"), std::string::npos);
  EXPECT_EQ(host.net.ImplForTests().advertiseInfo, nlohmann::json::object());
  host.net.Advertise({{"blob", std::string(1700, 'b')}}, true);
  EXPECT_EQ(host.net.ImplForTests().advertiseInfo["blob"].get<std::string>().size(), 1700u);

  ENetSocket prober = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
  enet_socket_set_option(prober, ENET_SOCKOPT_NONBLOCK, 1);
  ENetAddress to{};
  enet_address_set_host_ip(&to, "127.0.0.1");
  to.port = static_cast<enet_uint16>(lanPort);
  for (const std::string& datagram : {std::string("QVLAN?1x"), std::string("QVLAN?"), std::string(3000, 'Q'),
                                      std::string("QVLAN?1\0", 8), std::string("qvlan?1"), std::string("QVLAN?1")}) {
    ENetBuffer out{const_cast<char*>(datagram.data()), datagram.size()};
    enet_socket_send(prober, &to, &out, 1);
  }
  std::vector<std::string> answers;
  char reply[4096];
  for (int i = 0; i < 500 && answers.empty(); ++i) {
    host.net.ServiceLan(0.01f);
    usleep(1000);
    ENetBuffer buffer{reply, sizeof reply};
    for (int length; (length = enet_socket_receive(prober, &from, &buffer, 1)) > 0;)
      answers.emplace_back(reply, length);
  }
  for (int i = 0; i < 50; ++i) {  // the rest of the datagrams, were any of them answered
    host.net.ServiceLan(0.01f);
    usleep(1000);
  }
  ENetBuffer buffer{reply, sizeof reply};
  for (int length; (length = enet_socket_receive(prober, &from, &buffer, 1)) > 0;) answers.emplace_back(reply, length);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].rfind("QVLAN!1{\"host\":\"Player\",\"info\":{\"blob\":", 0), 0u) << answers[0];
  EXPECT_LE(answers[0].size(), 2047u);
  enet_socket_destroy(prober);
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

TEST(PeerPath, APlainFileNameHasNoFolderNoClimbNoControlCharacterAndIsValidUtf8) {
  struct Case {
    std::string name;
    bool plain;
  };
  const Case cases[] = {
      {"arena.glb", true},
      {"Ar\xC3\xA8ne 2.glb", true},
      {"\xF0\x9F\x8E\xAE.glb", true},
      {"", false},
      {"sub/arena.glb", false},
      {"sub\\arena.glb", false},
      {"..", false},
      {"a..glb", false},
      {"c:arena.glb", false},
      {"a\tb.glb", false},
      {"a\x7F.glb", false},
      {std::string("a\0b", 3), false},
      {"\xC3.glb", false},
      {"\xC0\xAF.glb", false},
      {"\xED\xA0\x80.glb", false},  // cut, overlong, surrogate
      {"\xF4\x90\x80\x80.glb", false},
      {"\xFF.glb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(net::IsPlainFileName(c.name), c.plain) << c.name;
}

}  // namespace
}  // namespace qv
