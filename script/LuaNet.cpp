// The `net` table of the Lua API: hosting and joining a game, finding games on the local
// network, messages, the shared state, object ownership. Each function is a thin layer over the
// multiplayer service; without one every function does nothing and gives its neutral value.
// Values that travel are converted by LuaToJson and JsonToLua only.
#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "script/GameContext.h"
#include "script/LuaJson.h"
#include "script/ScriptConventions.h"
#include "script/ScriptNetwork.h"
#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

constexpr int kDefaultPort = 27960;
constexpr int kDefaultMaxPlayers = 8;

/// A Lua integer as an int, clamped while still 64 bits (the service refuses what lies outside
/// its own limits); `fallback` for anything that is not a Lua integer.
int IntegerOr(const sol::object& value, int fallback) {
  const std::optional<lua_Integer> integer = LuaInteger(value);
  if (!integer) return fallback;
  return static_cast<int>(
      std::clamp<lua_Integer>(*integer, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

void ScriptSystem::Impl::BindNet() {
  sol::state& state = *lua;
  sol::table net = state.create_named_table("net");
  auto service = [this]() { return context->services.net; };

  net.set_function("host", [this, service](sol::object port, sol::object maxPlayers) {
    ScriptNetwork* n = service();
    if (!n || !n->Host(IntegerOr(port, kDefaultPort), IntegerOr(maxPlayers, kDefaultMaxPlayers))) return false;
    n->Advertise({{"game", context->title}}, true);
    return true;
  });
  net.set_function("max_players", [service]() { return service() ? service()->MaxPlayers() : 0; });
  net.set_function("set_name", [service](const std::string& name) {
    if (service()) service()->SetName(name);
  });
  net.set_function("name", [service]() { return service() ? service()->Name() : std::string(); });
  // false stops answering searches; anything else is the info answered with, the game's title
  // under "game" unless it names one itself.
  net.set_function("advertise", [this, service](sol::object info) {
    ScriptNetwork* n = service();
    if (!n) return;
    if (info.get_type() == sol::type::boolean && !info.as<bool>()) {
      n->Advertise(nlohmann::json::object(), false);
      return;
    }
    nlohmann::json object = LuaToJson(info);
    if (!object.is_object()) object = nlohmann::json::object();
    if (!object.contains("game")) object["game"] = context->title;
    n->Advertise(object, true);
  });
  net.set_function("lan_games", [this, service](sol::optional<std::string> game) {
    sol::table list = lua->create_table();
    ScriptNetwork* n = service();
    if (!n) return list;
    int next = 1;
    for (const LanGame& found : n->LanGames()) {
      if (game) {
        const auto it = found.info.find("game");
        const std::string name = it != found.info.end() && it->is_string() ? it->get<std::string>() : std::string();
        if (name != *game) continue;
      }
      sol::table entry = lua->create_table();
      entry["address"] = found.address;
      entry["port"] = found.port;
      entry["host"] = found.host;
      entry["players"] = found.players;
      entry["max"] = found.max;
      entry["info"] = JsonToLua(found.info, *lua);
      list[next++] = entry;
    }
    return list;
  });
  net.set_function("join", [service](const std::string& address, sol::object port) {
    return service() && service()->Join(address, IntegerOr(port, kDefaultPort));
  });
  net.set_function("leave", [service]() {
    if (service()) service()->Leave();
  });
  net.set_function("active", [service]() { return service() && service()->IsActive(); });
  net.set_function("is_host", [service]() { return service() && service()->IsHost(); });
  net.set_function("is_client", [service]() { return service() && service()->IsClient(); });
  net.set_function("connected", [service]() { return service() && service()->IsConnected(); });
  net.set_function("id", [service]() { return service() ? service()->Id() : 0u; });
  net.set_function("players", [this, service]() {
    sol::table list = lua->create_table();
    ScriptNetwork* n = service();
    if (!n) return list;
    const std::uint32_t own = n->Id();
    int next = 1;
    for (const NetPlayerInfo& player : n->Players()) {
      // Known by id: a remote player whose avatar failed to load has no entity either.
      const bool me = static_cast<std::uint32_t>(player.id) == own;
      sol::table entry = lua->create_table();
      entry["id"] = player.id;
      entry["position"] = EngineToScript(player.position);
      entry["entity"] = PushEntity(me ? context->playerEntity : player.avatar);
      entry["is_me"] = me;
      entry["name"] = player.name;
      entry["crouching"] = player.crouching;
      list[next++] = entry;
    }
    return list;
  });
  // A receiver outside the player ids names nobody: nothing is sent, rather than a wrapped id.
  net.set_function("send", [service](const std::string& name, sol::object value, sol::object to) {
    ScriptNetwork* n = service();
    if (!n) return;
    const nlohmann::json json = LuaToJson(value);
    const lua_Integer target = LuaInteger(to).value_or(0);
    if (target < 0 || target > std::numeric_limits<std::int32_t>::max()) return;
    n->Send(name, json, static_cast<std::int32_t>(target));
  });
  net.set_function("set", [service](const std::string& key, sol::object value) {
    if (service()) service()->SetState(key, LuaToJson(value));
  });
  net.set_function("get", [this, service](const std::string& key, sol::object fallback) -> sol::object {
    ScriptNetwork* n = service();
    if (!n) return fallback;
    const nlohmann::json value = n->GetState(key);
    return value.is_null() ? fallback : JsonToLua(value, *lua);
  });
  net.set_function("object", [this, service](sol::object id) {
    const std::optional<lua_Integer> netId = LuaInteger(id);
    if (!netId) {
      throw std::invalid_argument(
          "bad argument #1 to 'net.object' (integer expected, got " +
          std::string(id.get_type() == sol::type::number ? "float" : sol::type_name(id.lua_state(), id.get_type())) +
          ")");
    }
    ScriptNetwork* n = service();
    if (!n || *netId < 0 || *netId > std::numeric_limits<std::uint32_t>::max()) return PushEntity(kNullEntity);
    const Entity e = n->ObjectEntity(static_cast<std::uint32_t>(*netId));
    return PushEntity(IsAlive(e) ? e : kNullEntity);
  });
  net.set_function("give", [this, service](const Ent& e, double player) {
    if (!service() || !CheckFinite("net.give", "the player", {player})) return;
    service()->Give(e.entity, RoundToInt(player));
  });
  net.set_function("owner", [service](const Ent& e) { return service() ? service()->OwnerOf(e.entity) : 1u; });
  net.set_function("mine", [service](const Ent& e) { return !service() || service()->IsMine(e.entity); });
  net.set_function("avatar", [service](const std::string& path) {
    if (service()) service()->SetAvatar(path);
  });
}

}  // namespace qv
