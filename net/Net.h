#pragma once
// The multiplayer service. At any time it is inactive, hosts one game, or is a client of one game
// (joining it, or joined). The host is player 1; clients get 2, 3, 4 ... in the order their
// connections are accepted, and an id is never given twice while the host keeps hosting.
// Everything runs on the main thread.
#include <cstdint>
#include <glm/vec3.hpp>
#include <memory>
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
  void OnLevelLoaded(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts,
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

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
