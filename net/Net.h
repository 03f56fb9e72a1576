#pragma once
// The multiplayer service. At any time it is inactive, hosts one game, or is a client of one game
// (joining it, or joined). The host is player 1; clients get 2, 3, 4 ... in the order their
// connections are accepted, and an id is never given twice while the host keeps hosting.
// Everything runs on the main thread.
#include <cstdint>
#include <glm/vec3.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/LocalPlayerState.h"
#include "net/NetEvent.h"
#include "scene/Entity.h"

namespace qv {

class Scene;
class PhysicsWorld;
class ScriptSystem;

/// One entry of the player list.
struct NetPlayerInfo {
  std::int32_t id = 0;
  glm::vec3 position{0.0f};
  Entity avatar = kNullEntity;  // null for the local player and players without an avatar
  std::string name;
  bool crouching = false;
};

/// A game heard on the local network.
struct LanGame {
  std::string address;  // dotted IPv4, the LAN address when the game answered from one
  std::int32_t port = 0;
  std::string host;     // the host player's name
  std::int32_t players = 0;
  std::int32_t max = 0;
  nlohmann::json info;  // the host's advertise info, an object
};

class Net {
 public:
  /// Default port of "--host" and "--join".
  static constexpr int kDefaultPort = 27960;

  /// Starts the transport once per process (its shutdown runs at process exit).
  Net();
  /// Leaves any game first.
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  /// Ends any game, then hosts on `port` for up to `maxPlayers` players (the host included, at
  /// least 1). False, inactive and an error in the log when the port cannot be bound.
  bool Host(int port, int maxPlayers);
  /// Ends any game, then starts joining the host at `address` (a host name or dotted IPv4).
  /// True means the attempt started; the welcome or a "refused" event tells how it ended.
  bool Join(const std::string& address, int port);
  /// Ends any game. Queued events stay for the next TakeEvents.
  void Leave();

  /// One network tick: `dt` seconds, and the local player as the application sees it now.
  /// Does nothing while inactive.
  void Update(float dt, const LocalPlayerState& local);
  /// Tells the service that a level started (every level start, with or without a game).
  void StartLevel(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts,
                  const std::string& levelFile, const std::string& assetFolder);

  /// Moves the queued events out, oldest first.
  std::vector<NetEvent> TakeEvents();
  /// Moves out the level the host asked this client to load (empty when none).
  std::string TakePendingLevel();

  bool IsActive() const;
  bool IsHost() const;
  /// Active and not hosting: true while a join is still under way.
  bool IsClient() const;
  /// The host at once; a client once the host's welcome arrived.
  bool IsConnected() const;
  std::uint32_t Id() const;
  std::string Name() const;
  int MaxPlayers() const;
  /// Every player of the game, the local one included, sorted by id; empty unless connected.
  std::vector<NetPlayerInfo> Players() const;

  // Shared state, script messages and ownership (NetState.cpp).
  /// Offline or hosting: stores the value under the key (a host also sends it to every player).
  /// A client only warns: the host owns the state. A host refuses, with a warning, a value that
  /// would make the state too big to reach a joining player.
  void SetState(const std::string& key, const nlohmann::json& value);
  /// The state's value under the key; null when there is none.
  nlohmann::json GetState(const std::string& key) const;
  /// A script message to player `target` (0 everyone, 1 the host). Only while connected; the
  /// sender's own scripts get no event for it.
  void Send(const std::string& name, const nlohmann::json& value, std::int32_t target);
  /// The own name, cut to 32 bytes on a character boundary; empty or unchanged does nothing.
  /// Told to the other players at once while in a game.
  void SetName(const std::string& name);
  /// Host only: hands a replicated object to a player (0 or 1: the host), who then simulates it.
  void Give(Entity entity, std::int32_t player);
  /// The owner of a replicated object; 1 (the host) for anything else.
  std::uint32_t OwnerOf(Entity entity) const;
  /// True when this peer simulates the entity: offline, for anything not replicated, and for
  /// objects it owns.
  bool IsMine(Entity entity) const;
  /// The replicated object with that net id in the running level, or null.
  Entity ObjectEntity(std::uint32_t netId) const;

  // LAN discovery (NetLan.cpp), on UDP port 27950 beside the game's own port.
  /// What a hosted game tells searchers besides its name and player counts (an object; anything
  /// else counts as {}), and whether it answers at all. Info that would make an answer longer
  /// than a datagram is refused with a warning.
  void Advertise(const nlohmann::json& info, bool enabled);
  /// Keeps a search going (it closes 4 s after the last call) and returns the games heard in
  /// the last 3 s, by host name, then port. The first call of a search returns nothing.
  std::vector<LanGame> LanGames();
  /// Every frame, game or not: answers searches for the hosted game and runs the own search.
  void ServiceLan(float dt);

  struct Impl;
  /// The service's inside, for tests only.
  Impl& ImplForTests() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
