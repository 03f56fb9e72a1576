// The service object, the transport's start, hosting, joining, leaving and the event pump.
#include "net/Net.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "app/core/Log.h"
#include "net/NetImpl.h"
#include "net/NetJson.h"
#include "net/NetMessageType.h"

namespace qv {
namespace {

// ENet has to be initialised before a host is created, and the static flag keeps a second Net
// object from starting it again.
void StartTransportOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (enet_initialize() != 0) Log(kLogError, "ENet failed to start");
    std::atexit(enet_deinitialize);
  });
}

/// A peer's application data slot holds its player id (0: not a player of this game).
std::int32_t PeerPlayerId(const ENetPeer* peer) {
  return static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(peer->data));
}

// The id is stored as the pointer value itself, so there is nothing to allocate or free, and a
// null slot reads back as 0.
void SetPeerPlayerId(ENetPeer* peer, std::int32_t id) {
  peer->data = reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
}

/// Every transport host gets the same packet cap, for what it sends and what it accepts.
ENetHost* CreateTransport(const ENetAddress* address, std::size_t peerCount) {
  ENetHost* host = enet_host_create(address, peerCount, Net::Impl::kChannels, 0, 0);
  if (host) host->maximumPacketSize = net::kMaxPacketBytes;
  return host;
}

bool ValidPort(int port) { return port >= 1 && port <= 65535; }

}  // namespace

Net::Net() : impl_(std::make_unique<Impl>()) { StartTransportOnce(); }

Net::~Net() {
  // The scene may be gone before the service: the avatars are forgotten, not destroyed.
  for (auto& [id, player] : impl_->players) Impl::ForgetAvatar(player);
  // With no scene set, RemoveAvatar returns at once when Disconnect calls it, so neither the
  // entities nor the clips of a scene that may be gone are touched.
  impl_->scene = nullptr;
  impl_->Disconnect();
  impl_->StopLanSearch();
}

bool Net::Host(int port, int maxPlayers) {
  Impl& s = *impl_;
  // Refused before anything changes: the transport would wrap the port to 16 bits (and log the
  // port it was given), and cannot make more peers than ENet numbers.
  if (!ValidPort(port)) {
    Log(kLogWarn, "Multiplayer: can't host on port %d (ports are 1 to 65535)", port);
    return false;
  }
  if (maxPlayers > kMaxPlayers) {
    Log(kLogWarn, "Multiplayer: can't host %d players (at most %d)", maxPlayers, kMaxPlayers);
    return false;
  }
  // Comes after the refusals so that a bad argument leaves a running game alone, and before the
  // new values are set because it resets isHost, connected and ownId.
  s.Disconnect();
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  address.port = static_cast<enet_uint16>(port);
  // The host itself needs no peer slot: 8 players give 7 peers, and the largest allowed count,
  // 4096, gives 4095.
  s.host = CreateTransport(&address, static_cast<std::size_t>(std::max(maxPlayers - 1, 1)));
  if (!s.host) {
    Log(kLogError, "Multiplayer: can't host on port %d (in use?)", port);
    return false;
  }
  s.isHost = true;
  s.connected = true;
  s.ownId = 1;
  s.port = port;
  s.maxPlayers = std::max(maxPlayers, 1);
  s.OpenLanListener();
  s.clock = 0.0;
  s.nextPlayerId = 2;
  Log(kLogInfo, "Multiplayer: hosting on port %d", port);
  return true;
}

bool Net::Join(const std::string& address, int port) {
  Impl& s = *impl_;
  if (!ValidPort(port)) {
    Log(kLogWarn, "Multiplayer: can't join port %d (ports are 1 to 65535)", port);
    return false;
  }
  s.Disconnect();
  s.host = CreateTransport(nullptr, 1);
  if (!s.host) return false;
  ENetAddress target{};
  if (enet_address_set_host(&target, address.c_str()) != 0) {
    Log(kLogError, "Multiplayer: unknown address '%s'", address.c_str());
    enet_host_destroy(s.host);
    s.host = nullptr;
    return false;
  }
  target.port = static_cast<enet_uint16>(port);
  // This only starts the handshake, which proceeds while PumpEvents services the transport. The
  // failure paths destroy the host and null it, because a non-null host is what makes IsActive
  // true.
  s.serverPeer = enet_host_connect(s.host, &target, Impl::kChannels, 0);
  if (!s.serverPeer) {
    enet_host_destroy(s.host);
    s.host = nullptr;
    return false;
  }
  s.port = port;
  s.clock = 0.0;
  Log(kLogInfo, "Multiplayer: joining %s:%d", address.c_str(), port);
  return true;
}

void Net::Leave() { impl_->Disconnect(); }

std::vector<NetEvent> Net::TakeEvents() { return std::exchange(impl_->events, {}); }

std::string Net::TakePendingLevel() { return std::exchange(impl_->pendingLevel, {}); }

bool Net::IsActive() const { return impl_->host != nullptr; }
bool Net::IsHost() const { return IsActive() && impl_->isHost; }
bool Net::IsClient() const { return IsActive() && !impl_->isHost; }
bool Net::IsConnected() const { return IsActive() && impl_->connected; }
std::uint32_t Net::Id() const { return impl_->ownId; }
std::string Net::Name() const { return impl_->ownName; }
int Net::MaxPlayers() const { return impl_->maxPlayers; }

std::vector<NetPlayerInfo> Net::Players() const {
  const Impl& s = *impl_;
  std::vector<NetPlayerInfo> list;
  if (!IsConnected()) return list;
  // The local player comes from `local` and has no avatar entity. It is added first and the sort
  // then puts it in place: client 3 starts the list with 3 and, with players 1 and 2 present, gets
  // back 1, 2, 3.
  list.push_back({static_cast<std::int32_t>(s.ownId), s.local.position, kNullEntity, s.ownName, s.local.crouching});
  for (const auto& [id, player] : s.players) {
    std::string name = player.name;
    if (name.empty()) {
      // A player without a name gets a generated one such as "Player 3"; for id 1 the stored host
      // name is tried first.
      auto host = s.hostName.find(1);
      name = id == 1 && host != s.hostName.end() ? host->second : "Player " + std::to_string(id);
    }
    list.push_back({id, player.position, player.body, std::move(name), player.crouching});
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const NetPlayerInfo& a, const NetPlayerInfo& b) { return a.id < b.id; });
  return list;
}

// --- Net::Impl: lifecycle ---------------------------------------------------------------------

void Net::Impl::Disconnect() {
  // Peers live in the host's memory, so they are disconnected before enet_host_destroy frees them.
  // Host and Join also come through here while inactive; then this block is skipped and the resets
  // below still run.
  if (host) {
    if (serverPeer) enet_peer_disconnect_now(serverPeer, 0);
    for (auto& [id, player] : players) {
      if (player.peer) enet_peer_disconnect_now(player.peer, 0);
    }
    enet_host_flush(host);
    enet_host_destroy(host);
  }
  host = nullptr;
  serverPeer = nullptr;
  // Avatars are removed while the player records still hold their entity handles; clearing the map
  // first would leave the entities in the scene. Queued events, the pending level and the own name
  // are not reset here.
  for (auto& [id, player] : players) RemoveAvatar(player);
  players.clear();
  objectBuffers.clear();
  lastSent.clear();
  pendingDestroys.clear();
  snapshotTime = 0.0f;
  clientStateTime = 0.0f;
  isHost = false;
  connected = false;
  ownId = 0;
  hostName.clear();
  CloseLanListener();
  gameState = nlohmann::json::object();
  warnedPlayerCap = false;
  warnedOwnerCap = false;
  warnedBeforeWelcome = false;
  warnedBadWelcome = false;
}

void Net::Impl::PumpEvents() {
  ENetEvent event;
  // `host` is tested again on each turn because handling an event can destroy it. The cap bounds
  // the work of one call; what is left waits for the next.
  for (int handled = 0; host && handled < kMaxEventsPerPump; ++handled) {
    if (enet_host_service(host, &event, 0) <= 0) break;
    switch (event.type) {
      case ENET_EVENT_TYPE_CONNECT:
        if (isHost) AcceptConnection(event.peer);
        break;
      case ENET_EVENT_TYPE_DISCONNECT:
        if (isHost) {
          DropConnection(event.peer);
        } else {
          LoseHost();  // destroys the transport: the loop ends
        }
        break;
      case ENET_EVENT_TYPE_RECEIVE:
        // The host identifies the sender by the id in the peer's slot, not by the message; a
        // client's one peer is the host, player 1. ENet hands the packet over with the event, so
        // it is destroyed here once Receive has read it.
        Receive(isHost ? PeerPlayerId(event.peer) : 1, *event.packet);
        enet_packet_destroy(event.packet);
        break;
      case ENET_EVENT_TYPE_NONE: break;
    }
  }
}

RemotePlayer& Net::Impl::AddPlayer(std::int32_t id) {
  RemotePlayer& player = players[id];
  SpawnAvatar(id, player);
  return player;
}

void Net::Impl::RemovePlayer(std::int32_t id) {
  auto it = players.find(id);
  if (it == players.end()) return;
  RemoveAvatar(it->second);
  players.erase(it);
}

void Net::Impl::AcceptConnection(ENetPeer* peer) {
  // Snapshots carry player ids in 16 bits: a larger id would land on another player.
  if (nextPlayerId > kMaxPlayerId) {
    Log(kLogWarn, "Multiplayer: refused a connection: every player id up to %u was given", kMaxPlayerId);
    enet_peer_disconnect_now(peer, 0);
    return;
  }
  const auto id = static_cast<std::int32_t>(nextPlayerId++);
  // The id goes into the slot before the player is added, since Receive and DropConnection
  // recognise the connection by it.
  SetPeerPlayerId(peer, id);
  AddPlayer(id).peer = peer;
  SendTo(peer, BuildWelcome(id, gameState));
  SendObjectsTo(peer);
  Broadcast({{"t", net::WireName(net::MessageType::kJoined)}, {"id", id}}, id);
  QueueEvent(NetEvent::kPlayerJoined, id);
  Log(kLogInfo, "Multiplayer: player %d joined", id);
}

void Net::Impl::DropConnection(ENetPeer* peer) {
  const std::int32_t id = PeerPlayerId(peer);
  // ENet reuses peer slots, so the id is cleared on every path; a later connection in this slot
  // must not start out as the old player.
  SetPeerPlayerId(peer, 0);
  // The transport also reports connections that ended before they were accepted; those never
  // became players.
  if (id == 0) return;
  RemovePlayer(id);
  ReturnObjectsOf(id);
  Broadcast({{"t", net::WireName(net::MessageType::kLeft)}, {"id", id}}, 0);
  QueueEvent(NetEvent::kPlayerLeft, id);
  Log(kLogInfo, "Multiplayer: player %d left", id);
}

void Net::Impl::LoseHost() {
  // Saved because Disconnect resets it; it separates a lost game from a join that never completed.
  // Clearing serverPeer keeps Disconnect from using a peer that is already disconnected.
  const bool wasConnected = connected;
  serverPeer = nullptr;
  Disconnect();
  QueueEvent(NetEvent::kDisconnected, 0, wasConnected ? "lost" : "refused");
  Log(kLogWarn, "Multiplayer: %s", wasConnected ? "lost the connection to the host" : "couldn't connect to the host");
}

void Net::Impl::Receive(std::int32_t sender, const ENetPacket& packet) {
  if (packet.dataLength == 0) return;
  // The first byte picks the format. Zero means JSON text from the next byte on, so 00 7B 7D is
  // parsed as the two characters {}. Other values go to the binary reader with that byte still in
  // front. Text that does not give a JSON object is dropped.
  if (packet.data[0] != 0) {
    net::ByteReader reader(packet.data, packet.dataLength);
    HandleBinary(sender, reader);
    return;
  }
  const char* text = reinterpret_cast<const char*>(packet.data) + 1;
  nlohmann::json message = net::ParseJson({text, packet.dataLength - 1});
  if (message.is_object()) HandleMessage(sender, message);
}

void Net::Impl::QueueEvent(std::int32_t kind, std::int32_t playerId, std::string text, nlohmann::json value) {
  events.push_back({kind, playerId, std::move(text), std::move(value)});
}

}  // namespace qv
