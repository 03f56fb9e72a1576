#pragma once
// Loopback helpers for the network tests: a free UDP port, a Net that keeps its events, and a
// pump that runs every peer until a condition holds, bounded in rounds and in time.
#include <enet/enet.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/Net.h"
#include "net/NetImpl.h"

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
  LocalPlayerState local;  // what each tick tells the service

  /// Tests that host side by side must not fight over the LAN discovery port: each hosted
  /// game listens on a port of the system's choosing unless a test sets one.
  NetPeer() { net.ImplForTests().lanPort = 0; }

  void Tick() override {
    net.Update(1.0f / 60.0f, local);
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
  PumpUntil(
      peers, [] { return false; }, seconds);
}

/// Hosts a game on a free port and has `client` join it. Returns the port once the client holds
/// its welcome, 0 when that failed.
inline int StartGame(NetPeer& host, NetPeer& client, int maxPlayers = 8) {
  const int port = FreeUdpPort();
  if (!host.net.Host(port, maxPlayers) || !client.net.Join("127.0.0.1", port)) return 0;
  return PumpUntil({&host, &client}, [&] { return client.net.IsConnected(); }) ? port : 0;
}

/// A bare transport endpoint that speaks the framing directly: a client when `listenPort` is 0,
/// else a host on that port. It keeps ENet's default packet limit (32 MiB), so it can send what
/// a Net would refuse to.
struct RawPeer : test::Tickable {
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;  // the one connection
  bool connected = false;
  std::vector<std::string> received;  // JSON texts of received messages
  std::vector<std::string> binary;    // received state packets, whole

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
        const char* data = reinterpret_cast<const char*>(event.packet->data);
        if (event.packet->dataLength > 0 && data[0] == 0) {
          received.emplace_back(data + 1, event.packet->dataLength - 1);
        } else if (event.packet->dataLength > 0) {
          binary.emplace_back(data, event.packet->dataLength);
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

}  // namespace qv::test
