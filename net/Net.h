#pragma once
// The multiplayer service. At any time it is inactive, hosts one game, or is a client of one game
// (joining it, or joined). The host is player 1; clients get 2, 3, 4 ... in the order their
// connections are accepted, and an id is never given twice while the host keeps hosting.
// Everything runs on the main thread.
#include <cstdint>
#include <functional>
#include <glm/vec3.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/LocalPlayerState.h"
#include "net/NetEvent.h"
#include "scene/Entity.h"
#include "script/ScriptNetwork.h"
#include "sim/Destruction.h"

namespace qv {

class Scene;
class PhysicsWorld;
class ScriptSystem;

class Net final : public ScriptNetwork {
 public:
  /// Default port of "--host" and "--join".
  static constexpr int kDefaultPort = 27960;
  /// Most players one game can have: ENet's peer limit, plus the host.
  static constexpr int kMaxPlayers = 4096;

  /// Starts the transport once per process (its shutdown runs at process exit).
  Net();
  /// Leaves any game first.
  ~Net() override;
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  /// Ends any game, then hosts on `port` for up to `maxPlayers` players (the host included, at
  /// least 1). False, inactive and an error in the log when the port cannot be bound; false and
  /// a warning, with nothing changed, for a port outside 1..65535 or more than kMaxPlayers.
  bool Host(int port, int maxPlayers) override;
  /// Ends any game, then starts joining the host at `address` (a host name or dotted IPv4).
  /// True means the attempt started; the welcome or a "refused" event tells how it ended. A port
  /// outside 1..65535 is refused with a warning, changing nothing.
  bool Join(const std::string& address, int port) override;
  /// Ends any game. Queued events stay for the next TakeEvents.
  void Leave() override;

  /// One network tick: `dt` seconds, and the local player as the application sees it now.
  /// Does nothing while inactive.
  void Update(float dt, const LocalPlayerState& local);
  /// Loads a model file under `parent`; its glTF scene's custom properties (JSON text) go to
  /// the third argument. The root entities, empty on failure.
  using ModelLoader =
      std::function<std::vector<Entity>(const std::string& path, Entity parent, std::string* properties)>;
  /// How avatars load their body models (the application's level loader); without one every
  /// avatar is a capsule.
  void SetModelLoader(ModelLoader loader);
  /// The model file for remote players' bodies (relative to the level's folder unless
  /// absolute; empty: player.glb in the asset folder). Every avatar is rebuilt when it changes.
  void SetAvatar(const std::string& path) override;

  /// Tells the service that a level started (every level start, with or without a game).
  void StartLevel(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts, const std::string& levelFile,
                  const std::string& assetFolder);

  /// Moves the queued events out, oldest first.
  std::vector<NetEvent> TakeEvents();
  /// Moves out the level the host asked this client to load (empty when none).
  std::string TakePendingLevel();

  bool IsActive() const override;
  bool IsHost() const override;
  /// Active and not hosting: true while a join is still under way.
  bool IsClient() const override;
  /// The host at once; a client once the host's welcome arrived.
  bool IsConnected() const override;
  std::uint32_t Id() const override;
  std::string Name() const override;
  int MaxPlayers() const override;
  /// Every player of the game, the local one included, sorted by id; empty unless connected.
  std::vector<NetPlayerInfo> Players() const override;

  // Shared state, script messages and ownership (NetState.cpp).
  /// Offline or hosting: stores the value under the key (a host also sends it to every player).
  /// A client only warns: the host owns the state. A host refuses, with a warning, a value that
  /// would make the state too big to reach a joining player.
  void SetState(const std::string& key, const nlohmann::json& value) override;
  /// The state's value under the key; null when there is none.
  nlohmann::json GetState(const std::string& key) const override;
  /// A script message to player `target` (0 everyone, 1 the host). Only while connected; the
  /// sender's own scripts get no event for it.
  void Send(const std::string& name, const nlohmann::json& value, std::int32_t target) override;
  /// The own name, cut to 32 bytes on a character boundary; empty or unchanged does nothing.
  /// Told to the other players at once while in a game.
  void SetName(const std::string& name) override;
  /// Host only: hands a replicated object to a player (0 or 1: the host), who then simulates it.
  void Give(Entity entity, std::int32_t player) override;
  /// The owner of a replicated object; 1 (the host) for anything else.
  std::uint32_t OwnerOf(Entity entity) const override;
  /// True when this peer simulates the entity: offline, for anything not replicated, and for
  /// objects it owns.
  bool IsMine(Entity entity) const override;
  /// The replicated object with that net id in the running level, or null.
  Entity ObjectEntity(std::uint32_t netId) const override;

  // Breaks of replicated objects (NetBreaks.cpp): only the host breaks them and tells the
  // clients; a client asks the host.
  /// Host only, with a level attached: sends an object event to every client for the first of
  /// the entity and up to 63 ancestors that has a net id; nothing when none has.
  void SendObjectEvent(Entity entity, const nlohmann::json& event) override;
  /// Host only: tells the clients that the replicated object broke at `point` with `force`.
  void ReplicateBreak(Entity entity, const glm::vec3& point, float force);
  /// Client only, connected: asks the host to break the entity, a live object with a net id of
  /// its own.
  void RequestBreak(Entity entity, const glm::vec3& point, float force);
  /// Moves out the breaks to carry out, in arrival order: on the host the clients' requests, on
  /// a client the host's breaks.
  std::vector<BreakRequest> TakeBreaks();

  // LAN discovery (NetLan.cpp), on UDP port 27950 beside the game's own port.
  /// What a hosted game tells searchers besides its name and player counts (an object; anything
  /// else counts as {}), and whether it answers at all. Info that would make an answer longer
  /// than a datagram is refused with a warning.
  void Advertise(const nlohmann::json& info, bool enabled) override;
  /// Keeps a search going (it closes 4 s after the last call) and returns the games heard in
  /// the last 3 s, by host name, then port. The first call of a search returns nothing.
  std::vector<LanGame> LanGames() override;
  /// Every frame, game or not: answers searches for the hosted game and runs the own search.
  void ServiceLan(float dt);

  struct Impl;
  /// The service's inside, for tests only.
  Impl& ImplForTests() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
