// Finding games on the local network: a hosted game listens on UDP port 27950 and answers
// "QVLAN?1" with "QVLAN!1" and a JSON description; a search broadcasts the request once a
// second and keeps what answers. Both sockets are non-blocking and read once per frame.
//
// The listener binds without address reuse: on Linux, UDP sockets sharing a port with reuse
// split the unicast datagrams between them, so a probe to 127.0.0.1 would reach only the game
// bound last. A second game on one machine therefore gets the warning and is joined by address.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>

#include "app/core/Json.h"
#include "app/core/Log.h"
#include "net/NetImpl.h"
#include "net/NetJson.h"
#include "platform/NetworkInterfaces.h"

namespace qv {
namespace {

constexpr std::string_view kLanRequest = "QVLAN?1";
constexpr std::string_view kLanAnswerPrefix = "QVLAN!1";

void SendLanDatagram(ENetSocket socket, enet_uint32 host, enet_uint16 port, std::string_view text) {
  ENetAddress address{};
  address.host = host;
  address.port = port;
  ENetBuffer buffer;
  buffer.data = const_cast<char*>(text.data());
  buffer.dataLength = text.size();
  enet_socket_send(socket, &address, &buffer, 1);
}

/// One datagram of at most Net::Impl::kMaxLanDatagram bytes into `data`; its length, or 0
/// when nothing waits, a read failed or the datagram was longer (which ends the frame's reads).
std::size_t ReceiveLanDatagram(ENetSocket socket, ENetAddress& from, char* data) {
  ENetBuffer buffer;
  buffer.data = data;
  buffer.dataLength = Net::Impl::kMaxLanDatagram;
  const int length = enet_socket_receive(socket, &from, &buffer, 1);
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

std::string DottedText(enet_uint32 host) {
  ENetAddress address{};
  address.host = host;
  char text[64] = {};
  if (enet_address_get_host_ip(&address, text, sizeof text) != 0) return {};
  return text;
}

/// The answer's members in ascending key order, as compact JSON after the prefix.
std::string BuildAnswer(const std::string& hostName, const nlohmann::json& info, const std::string& key,
                        std::int32_t max, std::int32_t players, std::int32_t port) {
  const nlohmann::json answer = {{"host", hostName}, {"info", info},       {"key", key},
                                 {"max", max},       {"players", players}, {"port", port}};
  return std::string(kLanAnswerPrefix) + net::DumpJson(answer);
}

}  // namespace

void Net::Advertise(const nlohmann::json& info, bool enabled) {
  Impl& s = *impl_;
  s.advertising = enabled;
  if (info.is_object() && !Impl::AnswerFits(info)) {
    // An answer that does not fit into one datagram never arrives: the game could not be found.
    Log(kLogWarn, "Multiplayer: the LAN game description is too long (at most %zu bytes an answer); advertising {}",
        Impl::kMaxLanDatagram);
    s.advertiseInfo = nlohmann::json::object();
    return;
  }
  s.advertiseInfo = info.is_object() ? info : nlohmann::json::object();
}

std::vector<LanGame> Net::LanGames() {
  Impl& s = *impl_;
  s.lastSearchRequest = s.lanClock;
  if (s.lanSearch == ENET_SOCKET_NULL) {
    ENetSocket socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
    if (socket == ENET_SOCKET_NULL) return {};
    enet_socket_set_option(socket, ENET_SOCKOPT_BROADCAST, 1);
    enet_socket_set_option(socket, ENET_SOCKOPT_NONBLOCK, 1);
    ENetAddress any{};
    any.host = ENET_HOST_ANY;
    any.port = 0;
    if (enet_socket_bind(socket, &any) != 0) {
      enet_socket_destroy(socket);
      return {};
    }
    s.lanSearch = socket;
    s.nextProbe = 0.0;
    s.warnedLanGameCap = false;
    // Every network this machine is on: its broadcast address. 127.0.0.1 is probed besides.
    s.probeTargets = {ENET_HOST_BROADCAST};
    for (const platform::Ipv4Interface& own : platform::OwnIpv4Interfaces()) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(&own.address);
      if (bytes[0] == 127) continue;
      enet_uint32 target = own.broadcast;
      if (target == 0) {
        target = own.address;
        reinterpret_cast<unsigned char*>(&target)[3] = 255;
      }
      if (std::find(s.probeTargets.begin(), s.probeTargets.end(), target) == s.probeTargets.end()) {
        s.probeTargets.push_back(target);
      }
    }
  }
  std::vector<LanGame> games;
  for (const auto& [key, game] : s.foundGames) {
    if (s.lanClock - game.seen > Impl::kLanGameLifetime) continue;
    if (IsHost() && key == s.gameKey) continue;  // the own game answers the own probes too
    games.push_back({game.address, game.port, game.host, game.players, game.max, game.info});
  }
  std::sort(games.begin(), games.end(),
            [](const LanGame& a, const LanGame& b) { return a.host != b.host ? a.host < b.host : a.port < b.port; });
  return games;
}

void Net::ServiceLan(float dt) { impl_->ServiceLan(dt); }

// --- Net::Impl ---------------------------------------------------------------------------------

bool Net::Impl::AnswerFits(const nlohmann::json& info) {
  // The longest answer the other members can make: a name of control characters, each
  // written as a six-byte escape, the longest key and the longest numbers.
  const std::string longest =
      BuildAnswer(std::string(net::kMaxNameBytes, '\x01'), info, std::string(16, '9'), INT32_MIN, INT32_MIN, INT32_MIN);
  return longest.size() <= kMaxLanDatagram;
}

void Net::Impl::OpenLanListener() {
  ENetSocket socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
  if (socket == ENET_SOCKET_NULL) return;
  enet_socket_set_option(socket, ENET_SOCKOPT_NONBLOCK, 1);
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  address.port = lanPort;
  if (enet_socket_bind(socket, &address) != 0) {
    Log(kLogWarn, "Multiplayer: can't listen for LAN searches on UDP port %d; join this game by address",
        static_cast<int>(lanPort));
    enet_socket_destroy(socket);
  } else {
    lanListener = socket;
  }
  static std::random_device device;
  const auto number = static_cast<std::uint32_t>(device()) ^ static_cast<std::uint32_t>(std::time(nullptr));
  gameKey = std::to_string(port) + "-" + std::to_string(number);
}

void Net::Impl::CloseLanListener() {
  if (lanListener != ENET_SOCKET_NULL) enet_socket_destroy(lanListener);
  lanListener = ENET_SOCKET_NULL;
}

void Net::Impl::StopLanSearch() {
  if (lanSearch != ENET_SOCKET_NULL) enet_socket_destroy(lanSearch);
  lanSearch = ENET_SOCKET_NULL;
  foundGames.clear();
}

std::string Net::Impl::LanAnswer() const {
  return BuildAnswer(ownName, advertiseInfo, gameKey, maxPlayers, static_cast<std::int32_t>(players.size()) + 1, port);
}

void Net::Impl::ServiceLan(float dt) {
  lanClock += dt;
  if (lanListener != ENET_SOCKET_NULL) AnswerLanSearches();
  if (lanSearch == ENET_SOCKET_NULL) return;
  if (lanClock - lastSearchRequest > kLanSearchLapse) {
    StopLanSearch();
    return;
  }
  if (lanClock >= nextProbe) {
    nextProbe = lanClock + 1.0;
    for (enet_uint32 target : probeTargets) SendLanDatagram(lanSearch, target, lanPort, kLanRequest);
    ENetAddress loopback{};
    enet_address_set_host_ip(&loopback, "127.0.0.1");
    SendLanDatagram(lanSearch, loopback.host, lanPort, kLanRequest);
  }
  ReadLanAnswers();
  // Games that stopped answering are forgotten, so invented keys cannot pile up.
  std::erase_if(foundGames, [&](const auto& entry) { return lanClock - entry.second.seen > kLanGameLifetime; });
}

void Net::Impl::AnswerLanSearches() {
  char data[kMaxLanDatagram];
  for (int i = 0; i < kMaxLanReadsPerFrame; ++i) {
    ENetAddress from{};
    const std::size_t length = ReceiveLanDatagram(lanListener, from, data);
    if (length == 0) break;
    if (!advertising || std::string_view(data, length) != kLanRequest) continue;
    const std::string answer = LanAnswer();
    if (answer.size() <= kMaxLanDatagram) SendLanDatagram(lanListener, from.host, from.port, answer);
  }
}

void Net::Impl::ReadLanAnswers() {
  char data[kMaxLanDatagram];
  for (int i = 0; i < kMaxLanReadsPerFrame; ++i) {
    ENetAddress from{};
    const std::size_t length = ReceiveLanDatagram(lanSearch, from, data);
    if (length == 0) break;
    const std::string_view text(data, length);
    if (length <= kLanAnswerPrefix.size() || !text.starts_with(kLanAnswerPrefix)) continue;
    const nlohmann::json answer = net::ParseJson(text.substr(kLanAnswerPrefix.size()));
    if (!answer.is_object()) continue;
    int gamePort = Net::kDefaultPort;
    if (const auto* p = json::Member(answer, "port"); p && p->is_number()) {
      const auto value = json::ToInt(*p);
      if (!value || *value < 1 || *value > 65535) continue;
      gamePort = *value;
    }

    const std::string address = DottedText(from.host);
    const bool loopback = address.starts_with("127.");
    const std::string key = json::ReadString(answer, "key", address);
    auto it = foundGames.find(key);
    if (it == foundGames.end()) {
      if (foundGames.size() >= kMaxLanGames) {
        if (!warnedLanGameCap) {
          Log(kLogWarn, "Multiplayer: more than %zu games answer the LAN search; the rest are not listed",
              kMaxLanGames);
          warnedLanGameCap = true;
        }
        continue;
      }
      it = foundGames.emplace(key, FoundLanGame{}).first;
    }
    FoundLanGame& game = it->second;
    // A game on this machine answers both from its LAN address and from 127.0.0.1: the LAN
    // address is the one other players can use, so a loopback answer never replaces it.
    if (!loopback || game.address.empty() || game.loopback) {
      game.address = address;
      game.loopback = loopback;
    }
    game.port = gamePort;
    game.host = net::CutUtf8(json::ReadString(answer, "host", ""), net::kMaxNameBytes);
    game.players = json::ReadInt(answer, "players", 0);
    game.max = json::ReadInt(answer, "max", 0);
    const auto* info = json::Member(answer, "info");
    game.info = info && info->is_object() ? *info : nlohmann::json::object();
    game.seen = lanClock;
  }
}

}  // namespace qv
