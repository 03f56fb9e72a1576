#pragma once
// The state behind Net, shared by the service's source files (never included outside net/).
#include <enet/enet.h>

#include <cstdint>
#include <glm/vec3.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/Net.h"
#include "net/NetBytes.h"
#include "net/NetPlayback.h"
#include "net/NetRead.h"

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

  std::string name;  // empty until the player names itself
  /// The player's received states, played back 0.1 s late (NetChannel.cpp).
  NetPlayback playback;

  // The avatar (NetAvatars.cpp).
  Entity body = kNullEntity;      // "Player <id>", null while the player has none
  Entity collider = kNullEntity;  // "Player <id> Collider", child of the body
  Entity rightArm = kNullEntity;
  Entity rightForeArm = kNullEntity;
  Entity rightHand = kNullEntity;
  /// "#net<id>", appended to the names of the clips the avatar's model brought; empty without
  /// a model.
  std::string animationSuffix;
  std::string currentClip;  // with the suffix
  bool hasJumpClip = false;
  bool hasCrouchWalkClip = false;
  float airTime = 0.0f;  // seconds since last grounded
  bool colliderCrouched = false;
  // The aim of the latest interpolated sample.
  float sampledAim = 0.0f;
  float sampledAimPitch = 0.0f;
};

/// The pose of an object as last put into a snapshot.
struct SentPose {
  glm::vec3 position{0.0f};
  glm::quat rotation{0.0f, 0.0f, 0.0f, 0.0f};
};

/// A client removes an object shortly after the host said it is gone.
struct PendingDestroy {
  float delay = 0.0f;  // seconds left
  std::uint32_t netId = 0;
};

/// A game heard on the local network, as the search keeps it.
struct FoundLanGame {
  std::string address;  // dotted IPv4
  std::int32_t port = 0;
  std::string host;
  std::int32_t players = 0;
  std::int32_t max = 0;
  nlohmann::json info = nlohmann::json::object();
  double seen = 0.0;      // LAN clock of the last answer
  bool loopback = false;  // the address begins with "127."
};

struct Net::Impl {
  /// Channel 0 carries reliable JSON messages, channel 1 unreliable state packets.
  static constexpr std::size_t kChannels = 2;
  static constexpr std::uint8_t kJsonChannel = 0;
  /// Transport events handled per tick at most; the rest wait for the next tick, so a flood of
  /// packets from a peer cannot keep a frame from ending.
  static constexpr int kMaxEventsPerPump = 4096;
  /// Net ids of objects that appear at run time start here; 1..N are the level's own.
  static constexpr std::uint32_t kFirstDynamicNetId = 0x100000;
  /// What a host may make a client keep: every remote player later gets an avatar, and every
  /// ownership entry is kept for the level. Beyond these the host's lists are ignored.
  static constexpr std::size_t kMaxRemotePlayers = 256;
  static constexpr std::size_t kMaxOwnershipEntries = 65536;
  /// Objects a client builds from a host's spawns per level at most.
  static constexpr std::size_t kMaxSpawnedObjects = 65536;
  /// Snapshots carry player ids in 16 bits: the host accepts no player beyond this id.
  static constexpr std::uint32_t kMaxPlayerId = net::kMaxPlayerId;
  /// Seconds between snapshots (host) and between client states.
  static constexpr float kSnapshotPeriod = 0.05f;
  static constexpr float kClientStatePeriod = 1.0f / 30.0f;
  /// Every this many snapshots one carries every object.
  static constexpr std::uint32_t kFullSnapshotEvery = 20;
  /// Seconds a client keeps an object after the host destroyed it.
  static constexpr float kDestroyDelay = 0.1f;
  static constexpr std::uint8_t kStateChannel = 1;
  static constexpr std::uint8_t kClientStateType = 1;
  static constexpr std::uint8_t kSnapshotType = 2;

  // LAN discovery (NetLan.cpp).
  static constexpr enet_uint16 kLanPort = 27950;
  /// Longest datagram read or sent on the LAN sockets (bytes).
  static constexpr std::size_t kMaxLanDatagram = 2047;
  /// Datagrams read per socket per frame at most, so a flood cannot stall a frame.
  static constexpr int kMaxLanReadsPerFrame = 64;
  /// Games heard from more than this long ago (s) are no longer listed, and are forgotten.
  static constexpr double kLanGameLifetime = 3.0;
  /// A search closes this long (s) after the last request for its results.
  static constexpr double kLanSearchLapse = 4.0;
  /// Games a search keeps at most; answers naming further games are ignored.
  static constexpr std::size_t kMaxLanGames = 256;

  ENetHost* host = nullptr;        // the transport; "active" means it exists
  ENetPeer* serverPeer = nullptr;  // on a client, the connection to the host
  bool isHost = false;
  bool connected = false;  // hosting: at once; client: when the welcome arrives
  std::uint32_t ownId = 0;
  std::int32_t port = 0;
  std::uint32_t nextPlayerId = 2;
  std::int32_t maxPlayers = 8;
  std::string ownName = "Player";                // at most kMaxNameBytes bytes
  std::map<std::int32_t, std::string> hostName;  // only id 1, from the welcome
  /// Network clock, seconds since hosting or joining. Kept in double: an f32 sum would stop
  /// advancing at 60 Hz after about six days. It goes on the wire as f32.
  double clock = 0.0;
  std::map<std::int32_t, RemotePlayer> players;  // every other player of the game
  LocalPlayerState local;

  // The running level (none until the first level start).
  Scene* scene = nullptr;
  PhysicsWorld* physics = nullptr;
  ScriptSystem* scripts = nullptr;
  std::string levelName;  // file name of the running level, extension kept
  std::string assetFolder;
  std::uint32_t levelSequence = 0;      // levels this peer has loaded
  std::uint32_t hostLevelSequence = 0;  // client: the host's count as last told

  // Replicated objects: net id to entity, numbered alike on every peer (NetObjects.cpp).
  std::unordered_map<std::uint32_t, Entity> netIds;
  std::uint32_t levelObjectCount = 0;
  std::uint32_t nextDynamicNetId = kFirstDynamicNetId;
  /// Net id to owner, only for objects a player other than the host owns (NetState.cpp).
  std::unordered_map<std::uint32_t, std::uint32_t> owners;

  // The state channel (NetChannel.cpp).
  float snapshotTime = 0.0f;     // time not yet spent on a snapshot (host)
  float clientStateTime = 0.0f;  // time not yet spent on a client state (client)
  std::uint32_t snapshotCounter = 0;
  std::unordered_map<std::uint32_t, SentPose> lastSent;
  /// Poses of objects another peer simulates, by net id.
  std::unordered_map<std::uint32_t, NetPlayback> objectBuffers;
  std::vector<PendingDestroy> pendingDestroys;
  /// Objects a client built from the host's spawns this level (capped).
  std::size_t spawnedObjects = 0;
  bool warnedSpawnCap = false;

  // Avatars (NetAvatars.cpp).
  std::string avatarModel;  // set by scripts; empty: player.glb in the asset folder
  float walkReferenceSpeed = 1.4f;
  float runReferenceSpeed = 2.6f;
  Net::ModelLoader loadModel;

  nlohmann::json gameState = nlohmann::json::object();
  std::vector<NetEvent> events;
  /// Breaks received and not yet taken (NetBreaks.cpp).
  std::vector<BreakRequest> breaks;
  std::string pendingLevel;

  // One warning per game when a host's lists go over the caps above.
  bool warnedPlayerCap = false;
  bool warnedOwnerCap = false;
  /// One warning each per join when a host sends anything but its welcome first, or a welcome
  /// without a client's player id.
  bool warnedBeforeWelcome = false;
  bool warnedBadWelcome = false;

  // LAN discovery (NetLan.cpp).
  /// The discovery port: kLanPort, another one only in tests that run side by side.
  enet_uint16 lanPort = kLanPort;
  ENetSocket lanListener = ENET_SOCKET_NULL;
  ENetSocket lanSearch = ENET_SOCKET_NULL;
  nlohmann::json advertiseInfo = nlohmann::json::object();
  bool advertising = true;
  std::string gameKey;  // "<port>-<32-bit number>", built when the listener opens
  double lanClock = 0.0;
  double lastSearchRequest = -100.0;
  double nextProbe = 0.0;
  std::vector<enet_uint32> probeTargets;  // IPv4, network byte order
  std::map<std::string, FoundLanGame> foundGames;
  bool warnedLanGameCap = false;  // once per search

  // Lifecycle (Net.cpp).
  void Disconnect();
  void PumpEvents();
  RemotePlayer& AddPlayer(std::int32_t id);
  void RemovePlayer(std::int32_t id);
  void AcceptConnection(ENetPeer* peer);
  void DropConnection(ENetPeer* peer);
  void LoseHost();
  void Receive(std::int32_t sender, const ENetPacket& packet);
  void QueueEvent(std::int32_t kind, std::int32_t playerId, std::string text = {}, nlohmann::json value = nullptr);

  // Reliable JSON messages on channel 0 (NetMessages.cpp).
  void SendTo(ENetPeer* peer, const nlohmann::json& message);
  void Broadcast(const nlohmann::json& message, std::int32_t excludedId);
  void HandleMessage(std::int32_t sender, const nlohmann::json& message);
  nlohmann::json BuildWelcome(std::int32_t newId, const nlohmann::json& state) const;
  void HandleHello(std::int32_t sender, const nlohmann::json& message);
  void HandleHostMessage(std::int32_t sender, const nlohmann::json& message);
  void HandleWelcome(const nlohmann::json& message);
  /// A client's AddPlayer for an id a host named; false (and one warning per game) once the
  /// table holds kMaxRemotePlayers.
  bool AddNamedPlayer(std::int32_t id);
  /// The level a host named, when it is a plain file name; else a warning and empty.
  static std::string AcceptedLevelName(const std::string& name);

  // Shared state and ownership (NetState.cpp).
  void SetOwner(std::uint32_t netId, std::uint32_t owner);
  std::uint32_t OwnerOfNetId(std::uint32_t netId) const;
  nlohmann::json OwnersJson() const;
  /// The objects a leaving player owned go back to the host, announced to everyone.
  void ReturnObjectsOf(std::int32_t playerId);
  /// The net id of an entity that is a numbered replicated object of the running level, else 0.
  std::uint32_t NetIdOf(Entity entity) const;

  // Replicated objects (NetObjects.cpp).
  void AssignLevelNetIds();
  void MakeKinematic(Entity entity);
  void MakeReplicatedKinematic();

  // Breaks (NetBreaks.cpp).
  /// Host: a client's "break" message.
  void HandleBreakRequest(const nlohmann::json& message);
  /// Client: a host's "obj" message (an object event).
  void HandleObjectEvent(const nlohmann::json& message);
  /// An "auto" event: the object's and its descendants' automatic locomotion.
  void SetAutomaticAnimation(Entity root, bool automatic);
  // LAN discovery (NetLan.cpp).
  void OpenLanListener();
  void CloseLanListener();
  void StopLanSearch();
  void ServiceLan(float dt);
  void AnswerLanSearches();
  void ReadLanAnswers();
  std::string LanAnswer() const;
  /// True when an answer carrying this info fits into one datagram, whatever the host's name.
  static bool AnswerFits(const nlohmann::json& info);

  // Unreliable state packets on channel 1 (NetChannel.cpp).
  void HandleBinary(std::int32_t sender, net::ByteReader& reader);
  void HandleClientState(std::int32_t sender, net::ByteReader& reader);
  void HandleSnapshot(net::ByteReader& reader);
  void SendSnapshot(float dt);
  void SendClientState(float dt);
  /// Sends one unreliable packet on the state channel.
  void SendState(ENetPeer* peer, const net::Bytes& bytes);
  /// Stores a player's received state and queues it for playback.
  void ReceivePlayerState(std::int32_t id, RemotePlayer& player, const NetSample& sample);
  /// Samples every remote player and poses the avatars.
  void PlayPlayers(float dt);

  // Replicated objects at run time (NetReplication.cpp).
  void ReplicateSpawnsAndDestroys();
  nlohmann::json BuildSpawnMessage(std::uint32_t netId, Entity entity) const;
  /// What a joining player is told about objects after its welcome.
  void SendObjectsTo(ENetPeer* peer);
  void HandleSpawn(const nlohmann::json& message);
  void HandleDestroy(const nlohmann::json& message);
  void ExpirePendingDestroys(float dt);
  void ApplyObjectSamples(float dt);
  void DestroyEntityTree(Entity entity);
  void DestroyEntityTree(Entity entity, int depth);

  // Avatars (NetAvatars.cpp).
  void SpawnAvatar(std::int32_t id, RemotePlayer& player);
  void ApplyAvatarPose(RemotePlayer& player, const glm::vec3& position, float yaw, float speed, bool grounded, float dt,
                       bool crouching);
  void SetAvatarCrouch(RemotePlayer& player, bool crouching);
  void AimAvatarArm(RemotePlayer& player);
  void RemoveAvatar(RemotePlayer& player);
  /// Forgets the avatar without touching the scene (it was replaced).
  static void ForgetAvatar(RemotePlayer& player);
};

}  // namespace qv
