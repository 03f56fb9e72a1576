#pragma once
// Loopback helpers for the network tests: a free UDP port, a Net that keeps its events, and a
// pump that runs every peer until a condition holds, bounded in rounds and in time.
#include <enet/enet.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "net/Net.h"

namespace qv::test {

/// A UDP port that was free a moment ago (the system picks it), so parallel tests don't collide.
inline int FreeUdpPort() {
  enet_initialize();
  ENetSocket socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  address.port = 0;
  int port = 0;
  if (enet_socket_bind(socket, &address) == 0 && enet_socket_get_address(socket, &address) == 0) port = address.port;
  enet_socket_destroy(socket);
  return port;
}

/// Something the pump can tick once.
struct Tickable {
  virtual ~Tickable() = default;
  virtual void Tick() = 0;
};

/// A Net whose events are collected as they come.
struct NetPeer : Tickable {
  Net net;
  std::vector<NetEvent> events;

  void Tick() override {
    net.Update(1.0f / 60.0f, LocalPlayerState{});
    for (auto& e : net.TakeEvents()) events.push_back(std::move(e));
  }
  int Count(int kind) const {
    int n = 0;
    for (const auto& e : events) n += e.kind == kind;
    return n;
  }
  /// (kind, player id) of every event, in order.
  std::vector<std::pair<int, int>> Summary() const {
    std::vector<std::pair<int, int>> list;
    for (const auto& e : events) list.emplace_back(e.kind, e.playerId);
    return list;
  }
};

/// Ticks every peer, 1 ms apart, until `done` holds; false when `seconds` ran out first.
inline bool PumpUntil(std::initializer_list<Tickable*> peers, const std::function<bool()>& done,
                      double seconds = 10.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const int maxRounds = static_cast<int>(seconds * 1000.0) + 1;
  for (int round = 0; round < maxRounds && std::chrono::steady_clock::now() < deadline; ++round) {
    for (auto* p : peers) p->Tick();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

/// Ticks every peer for a while, for checks that something does not happen.
inline void PumpFor(std::initializer_list<Tickable*> peers, double seconds) {
  PumpUntil(peers, [] { return false; }, seconds);
}

/// Hosts a game on a free port and has `client` join it. Returns the port once the client holds
/// its welcome, 0 when that failed.
inline int StartGame(NetPeer& host, NetPeer& client, int maxPlayers = 8) {
  const int port = FreeUdpPort();
  if (!host.net.Host(port, maxPlayers) || !client.net.Join("127.0.0.1", port)) return 0;
  return PumpUntil({&host, &client}, [&] { return client.net.IsConnected(); }) ? port : 0;
}

}  // namespace qv::test
