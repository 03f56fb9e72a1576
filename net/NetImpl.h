#pragma once
// The state behind Net, shared by the service's source files (never included outside net/).
#include <enet/enet.h>

#include <cstdint>
#include <glm/vec3.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/Net.h"

namespace qv {

/// One other player as this peer sees it.
struct RemotePlayer {
  ENetPeer* peer = nullptr;  // on the host, that player's connection; on a client none

  // Last state received from that player, metres, degrees and m/s.
  glm::vec3 position{0.0f};
  float yaw = 0.0f;
  float speed = 0.0f;
  float aim = 0.0f;
  float aimPitch = 0.0f;
  bool grounded = true;
  bool hasState = false;
  bool crouching = false;

  Entity body = kNullEntity;  // the avatar, null while the player has none
  std::string name;           // empty until the player names itself
};

struct Net::Impl {
  /// Channel 0 carries reliable JSON messages, channel 1 unreliable state packets.
  static constexpr std::size_t kChannels = 2;
  static constexpr std::uint8_t kJsonChannel = 0;
  /// Transport events handled per tick at most; the rest wait for the next tick, so a flood of
  /// packets from a peer cannot keep a frame from ending.
  static constexpr int kMaxEventsPerPump = 4096;

  ENetHost* host = nullptr;        // the transport; "active" means it exists
  ENetPeer* serverPeer = nullptr;  // on a client, the connection to the host
  bool isHost = false;
  bool connected = false;          // hosting: at once; client: when the welcome arrives
  std::uint32_t ownId = 0;
  std::int32_t port = 0;
  std::uint32_t nextPlayerId = 2;
  std::int32_t maxPlayers = 8;
  std::string ownName = "Player";  // at most kMaxNameBytes bytes
  std::map<std::int32_t, std::string> hostName;  // only id 1, from the welcome
  float clock = 0.0f;              // network clock, seconds since hosting or joining
  std::map<std::int32_t, RemotePlayer> players;  // every other player of the game
  LocalPlayerState local;

  // The running level (none until the first level start).
  Scene* scene = nullptr;
  PhysicsWorld* physics = nullptr;
  ScriptSystem* scripts = nullptr;
  std::string levelName;    // file name of the running level, extension kept
  std::string assetFolder;
  std::uint32_t levelSequence = 0;      // levels this peer has loaded
  std::uint32_t hostLevelSequence = 0;  // client: the host's count as last told

  nlohmann::json gameState = nlohmann::json::object();
  std::vector<NetEvent> events;
  std::string pendingLevel;

  // Lifecycle (Net.cpp).
  void Disconnect();
  void PumpEvents();
  RemotePlayer& AddPlayer(std::int32_t id);
  void RemovePlayer(std::int32_t id);
  void AcceptConnection(ENetPeer* peer);
  void DropConnection(ENetPeer* peer);
  void LoseHost();
  void Receive(std::int32_t sender, const ENetPacket& packet);
  void QueueEvent(std::int32_t kind, std::int32_t playerId, std::string text = {},
                  nlohmann::json value = nullptr);

  // Reliable JSON messages on channel 0 (NetMessages.cpp).
  void SendTo(ENetPeer* peer, const nlohmann::json& message);
  void Broadcast(const nlohmann::json& message, std::int32_t excludedId);
  void HandleMessage(std::int32_t sender, const nlohmann::json& message);
  nlohmann::json BuildWelcome(std::int32_t newId) const;
  void HandleHello(std::int32_t sender, const nlohmann::json& message);
  void HandleWelcome(const nlohmann::json& message);

  // Unreliable state packets on channel 1.
  void HandleBinary(std::int32_t sender, const std::uint8_t* data, std::size_t size);
};

}  // namespace qv
