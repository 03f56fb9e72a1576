// Finding games on the local network, on loopback with a discovery port of the test's own (and
// once in a network namespace of its own, where a LAN address exists).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "net/NetImpl.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/RunProgram.h"

namespace qv {
namespace {

using test::FreeUdpPort;
using test::PumpUntil;

/// Runs a Net's LAN side every tick, advancing its LAN clock by `dt` seconds; with `search`
/// it also asks for the games, which keeps its search from lapsing.
struct LanTicker : test::Tickable {
  Net& net;
  float dt;
  bool search;
  LanTicker(Net& n, float step, bool keepSearching = false) : net(n), dt(step), search(keepSearching) {}
  void Tick() override {
    net.ServiceLan(dt);
    if (search) net.LanGames();
  }
};

/// Starts a search that probes only 127.0.0.1: tests on the machine's own network must not
/// broadcast onto it.
void StartLoopbackSearch(Net& net, int lanPort) {
  net.ImplForTests().lanPort = static_cast<enet_uint16>(lanPort);
  EXPECT_TRUE(net.LanGames().empty()) << "the first call of a search has heard nothing yet";
  net.ImplForTests().probeTargets.clear();
}

/// A socket on the discovery port that answers every request with fixed datagrams.
struct FakeLanGame : test::Tickable {
  ENetSocket socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
  std::vector<std::string> answers;

  explicit FakeLanGame(int port) {
    enet_socket_set_option(socket, ENET_SOCKOPT_NONBLOCK, 1);
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    address.port = static_cast<enet_uint16>(port);
    bound = enet_socket_bind(socket, &address) == 0;
  }
  ~FakeLanGame() override { enet_socket_destroy(socket); }
  void Tick() override {
    char data[4096];
    for (int i = 0; i < 16; ++i) {
      ENetAddress from{};
      ENetBuffer buffer{data, sizeof data};
      if (enet_socket_receive(socket, &from, &buffer, 1) <= 0) break;
      for (const std::string& answer : answers) {
        ENetBuffer out{const_cast<char*>(answer.data()), answer.size()};
        enet_socket_send(socket, &from, &out, 1);
      }
    }
  }
  bool bound = false;
};

std::string Describe(const std::vector<LanGame>& games) {
  std::string text;
  for (const auto& g : games) text += g.address + " " + g.host + "/" + std::to_string(g.port) + ";";
  return text;
}

TEST(NetLan, AGameOnThisMachineIsFoundThroughLoopbackButNotByItsOwnHost) {
  const int lanPort = FreeUdpPort();
  const int gamePort = FreeUdpPort();
  test::NetPeer host, client;
  host.net.ImplForTests().lanPort = static_cast<enet_uint16>(lanPort);
  host.net.SetName("Hana");
  ASSERT_TRUE(host.net.Host(gamePort, 4));
  host.net.Advertise({{"game", "Quorvane"}}, true);
  Net searcher;
  StartLoopbackSearch(searcher, lanPort);
  LanTicker hostLan(host.net, 0.05f), searchLan(searcher, 0.05f);

  std::vector<LanGame> games;
  ASSERT_TRUE(PumpUntil({&hostLan, &searchLan}, [&] { return (games = searcher.LanGames()).size() == 1; }));
  EXPECT_EQ(games[0].address, "127.0.0.1");
  EXPECT_EQ(games[0].port, gamePort);
  EXPECT_EQ(games[0].host, "Hana");
  EXPECT_EQ(games[0].players, 1);
  EXPECT_EQ(games[0].max, 4);
  EXPECT_EQ(games[0].info, (nlohmann::json{{"game", "Quorvane"}}));
  const std::string key = host.net.ImplForTests().gameKey;
  EXPECT_EQ(key.rfind(std::to_string(gamePort) + "-", 0), 0u) << key;

  // A player joins: the next answers count two.
  ASSERT_TRUE(client.net.Join("127.0.0.1", gamePort));
  ASSERT_TRUE(PumpUntil({&host, &client, &hostLan, &searchLan}, [&] {
    games = searcher.LanGames();
    return games.size() == 1 && games[0].players == 2;
  }));

  // The host's own search hears its own game but never lists it.
  StartLoopbackSearch(host.net, lanPort);
  ASSERT_TRUE(PumpUntil({&hostLan}, [&] { return host.net.ImplForTests().foundGames.contains(key); }));
  EXPECT_TRUE(host.net.LanGames().empty());

  // Leaving closes the listener: nobody answers any more.
  host.net.Leave();
  EXPECT_EQ(host.net.ImplForTests().lanListener, ENET_SOCKET_NULL);
}

TEST(NetLan, SilentGamesExpireAfterThreeSecondsAndASearchLapsesAfterFour) {
  const int lanPort = FreeUdpPort();
  test::NetPeer host;
  host.net.ImplForTests().lanPort = static_cast<enet_uint16>(lanPort);
  ASSERT_TRUE(host.net.Host(FreeUdpPort(), 8));
  Net searcher;
  StartLoopbackSearch(searcher, lanPort);
  LanTicker hostLan(host.net, 0.25f), searchLan(searcher, 0.25f);
  ASSERT_TRUE(PumpUntil({&hostLan, &searchLan}, [&] { return searcher.LanGames().size() == 1; }));

  // Advertising off: the host stays hosted but stops answering.
  host.net.Advertise(nlohmann::json::object(), false);
  auto& found = searcher.ImplForTests().foundGames;
  double lastSeen = found.begin()->second.seen;
  double listedUntil = 0.0;
  for (int tick = 0; tick < 40 && !searcher.LanGames().empty(); ++tick) {
    if (!found.empty()) lastSeen = found.begin()->second.seen;  // an answer still on its way
    listedUntil = searcher.ImplForTests().lanClock;
    hostLan.Tick();
    searchLan.Tick();
  }
  EXPECT_TRUE(searcher.LanGames().empty());
  EXPECT_LE(listedUntil - lastSeen, 3.0 + 1e-9);
  EXPECT_GT(searcher.ImplForTests().lanClock - lastSeen, 3.0);
  EXPECT_TRUE(found.empty()) << "a game that stopped answering is forgotten, not only hidden";

  // Not asked for 4 s, the search closes; the next call starts a new one and hears nothing yet.
  LanTicker second(searcher, 1.0f);
  for (int i = 0; i < 4; ++i) second.Tick();
  EXPECT_NE(searcher.ImplForTests().lanSearch, ENET_SOCKET_NULL) << "exactly 4 s: still open";
  second.Tick();
  EXPECT_EQ(searcher.ImplForTests().lanSearch, ENET_SOCKET_NULL);
  host.net.Advertise(nlohmann::json::object(), true);
  EXPECT_TRUE(searcher.LanGames().empty());
}

TEST(NetLan, AnswersAreListedByHostThenPortWithTheirDefaults) {
  const int lanPort = FreeUdpPort();
  FakeLanGame fake(lanPort);
  ASSERT_TRUE(fake.bound);
  fake.answers = {
      R"(QVLAN!1{"host":"B","key":"k1","port":2,"players":3,"max":8,"info":{"map":"x"}})",
      R"(QVLAN!1{"host":"A","key":"k2","port":9})",
      R"(QVLAN!1{"host":"B","key":"k3","port":1})",
      R"(QVLAN!1{"host":"C"})",                // no key: listed under the sender's address...
      R"(QVLAN!1{"host":"D","players":"2"})",  // ...so this one replaces it; a wrong type reads as 0
      R"(QVLAN!1{"host":"E","key":"k5","port":"12","info":[1]})",  // wrong types: 27960 and {}
      R"(QVLAN!1{"host":"F","key":"k6","port":0})",                // ports outside 1..65535
      R"(QVLAN!1{"host":"G","key":"k7","port":65536})",
      R"(QVLAN!1{"host":"H","key":"k8","port":1e12})",
      R"(QVLAN!1{"host":"I","key":"k9","port":-5})",
      R"(QVLAN!1[1,2])",
      "QVLAN!1",
      "QVLAN!2{\"host\":\"J\",\"key\":\"k10\"}",
      "QVLAN?1",
      "QVLAN!1{\"host\":\"" + std::string(30, 'x') + "\xE2\x82\xAC\",\"key\":\"k11\"}",  // cut on a character
  };
  Net searcher;
  StartLoopbackSearch(searcher, lanPort);
  LanTicker searchLan(searcher, 0.1f, true);
  std::vector<LanGame> games;
  ASSERT_TRUE(PumpUntil({&fake, &searchLan}, [&] { return (games = searcher.LanGames()).size() == 6; }));
  test::PumpFor({&fake, &searchLan}, 0.1);  // more rounds of the same answers change nothing
  games = searcher.LanGames();
  EXPECT_EQ(Describe(games),
            "127.0.0.1 A/9;127.0.0.1 B/1;127.0.0.1 B/2;127.0.0.1 D/27960;127.0.0.1 E/27960;127.0.0.1 " +
                std::string(30, 'x') + "/27960;");
  EXPECT_EQ(games[2].players, 3);
  EXPECT_EQ(games[2].info, (nlohmann::json{{"map", "x"}}));
  EXPECT_EQ(games[3].players, 0);
  EXPECT_EQ(games[4].info, nlohmann::json::object());
}

// The LAN address of a game on this machine: in a network namespace of the test's own, with a
// veth pair on 10.77.0.0/24, since broadcasts on the machine's real network are not ours to send.
constexpr const char* kNamespaceTest = "NetLan.ALanAddressIsNeverReplacedByALoopbackAnswer";

void FindTheGameByItsLanAddress() {
  const int lanPort = FreeUdpPort();
  test::NetPeer host;
  host.net.ImplForTests().lanPort = static_cast<enet_uint16>(lanPort);
  ASSERT_TRUE(host.net.Host(FreeUdpPort(), 8));
  Net searcher;
  searcher.ImplForTests().lanPort = static_cast<enet_uint16>(lanPort);
  EXPECT_TRUE(searcher.LanGames().empty());
  const auto& targets = searcher.ImplForTests().probeTargets;
  ASSERT_EQ(targets.size(), 2u) << "255.255.255.255 and the veth's broadcast address";
  ENetAddress lanBroadcast{};
  enet_address_set_host_ip(&lanBroadcast, "10.77.0.255");
  EXPECT_EQ(targets[1], lanBroadcast.host);

  LanTicker hostLan(host.net, 0.1f), searchLan(searcher, 0.1f);
  std::vector<LanGame> games;
  ASSERT_TRUE(PumpUntil({&hostLan, &searchLan}, [&] {
    games = searcher.LanGames();
    return games.size() == 1 && games[0].address == "10.77.0.1";
  }));
  // Three more rounds of probes, each answered from 127.0.0.1 as well: the address stays.
  for (int i = 0; i < 30; ++i) {
    hostLan.Tick();
    searchLan.Tick();
    usleep(2000);
    games = searcher.LanGames();
    ASSERT_EQ(games.size(), 1u);
    EXPECT_EQ(games[0].address, "10.77.0.1");
  }
}

TEST(NetLan, ALanAddressIsNeverReplacedByALoopbackAnswer) {
  if (std::getenv("QV_NET_NAMESPACE")) {
    FindTheGameByItsLanAddress();
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string script =
      "ip link set lo up && ip link add qv0 type veth peer name qv1 && "
      "ip addr add 10.77.0.1/24 brd + dev qv0 && ip link set qv0 up && ip link set qv1 up && "
      "echo QV_NAMESPACE_READY && exec \"$0\" --gtest_filter=" +
      std::string(kNamespaceTest);
  auto run = test::RunProgram("/usr/bin/unshare", {"-n", "sh", "-c", script, self}, {"QV_NET_NAMESPACE=1"}, {}, 60);
  if (run.output.find("QV_NAMESPACE_READY") == std::string::npos) {
    GTEST_SKIP() << "no network namespace with a veth pair here:\n" << run.output;
  }
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace qv
