#pragma once
// What the scripts ask of the multiplayer service. The service sits above the scripts, so it
// answers through this interface (and a test through its own fake); the scripts reach it through
// GameContext. The meanings are the service's own (net/Net.h).
#include <cstdint>
#include <glm/vec3.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scene/Entity.h"

namespace qv {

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
  std::string host;  // the host player's name
  std::int32_t players = 0;
  std::int32_t max = 0;
  nlohmann::json info;  // the host's advertise info, an object
};

class ScriptNetwork {
 public:
  virtual ~ScriptNetwork() = default;

  virtual bool Host(int port, int maxPlayers) = 0;
  virtual bool Join(const std::string& address, int port) = 0;
  virtual void Leave() = 0;
  virtual bool IsActive() const = 0;
  virtual bool IsHost() const = 0;
  virtual bool IsClient() const = 0;
  virtual bool IsConnected() const = 0;
  virtual std::uint32_t Id() const = 0;
  virtual std::string Name() const = 0;
  virtual int MaxPlayers() const = 0;
  virtual std::vector<NetPlayerInfo> Players() const = 0;

  virtual void SetState(const std::string& key, const nlohmann::json& value) = 0;
  virtual nlohmann::json GetState(const std::string& key) const = 0;
  virtual void Send(const std::string& name, const nlohmann::json& value, std::int32_t target) = 0;
  virtual void SetName(const std::string& name) = 0;
  virtual void Give(Entity entity, std::int32_t player) = 0;
  virtual std::uint32_t OwnerOf(Entity entity) const = 0;
  virtual bool IsMine(Entity entity) const = 0;
  virtual Entity ObjectEntity(std::uint32_t netId) const = 0;
  virtual void SetAvatar(const std::string& path) = 0;
  virtual void SendObjectEvent(Entity entity, const nlohmann::json& event) = 0;

  virtual void Advertise(const nlohmann::json& info, bool enabled) = 0;
  virtual std::vector<LanGame> LanGames() = 0;
};

}  // namespace qv
