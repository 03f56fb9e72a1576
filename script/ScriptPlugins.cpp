// The script side of plugins: `require` and its module cache, `plugins`, the Lua tables of the
// plugins' native functions, and the Lua runner the plugins reach through run_lua.
#include <lua.hpp>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "app/core/Log.h"
#include "platform/Files.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/LuaBindings.h"
#include "script/LuaJson.h"
#include "script/PluginHost.h"
#include "script/PluginManager.h"
#include "script/ScriptConventions.h"
#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

/// Compact, non-ASCII characters as UTF-8; text that is not valid UTF-8 throws.
std::string CompactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

/// A module name as error messages show it: a NUL byte written as \0.
std::string Shown(const std::string& name) {
  std::string text;
  for (char c : name) text += c == '\0' ? std::string("\\0") : std::string(1, c);
  return text;
}

/// The level folder's candidates after the plugins': its "scripts" sub-folder, then itself.
/// With no level folder (the built-in level) they are relative to the working folder.
fs::path FindLevelModule(const std::string& levelFolder, const std::string& file) {
  const fs::path folder(levelFolder);
  for (const fs::path& candidate : {folder / "scripts" / file, folder / file}) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return {};
}

}  // namespace

void ScriptSystem::Impl::BindPlugins() {
  sol::state& state = *lua;
  state.set_function("require", [this](const std::string& name) { return LoadModule(name); });
  state.set_function("plugins", [this]() {
    sol::table list = lua->create_table();
    if (!context || !context->services.plugins) return list;
    for (const auto& plugin : context->services.plugins->Plugins()) {
      list.add(lua->create_table_with("id", plugin->id, "name", plugin->name, "version", plugin->version, "description",
                                      plugin->description, "native", plugin->Native()));
    }
    return list;
  });
  moduleCache = state.create_table();
  modulesLoading.clear();

  if (!context || !context->services.plugins) return;
  lua_State* L = state.lua_state();
  for (const auto& plugin : context->services.plugins->Plugins()) {
    if (plugin->functions.empty()) continue;
    // A table (or userdata) already under the id is extended, so a plugin may add to `ui`;
    // anything else is replaced.
    sol::object target = state[plugin->id];
    if (target.get_type() != sol::type::table && target.get_type() != sol::type::userdata) {
      target = state.create_table();
      state[plugin->id] = target;
    }
    for (const Plugin::Function& function : plugin->functions) {
      sol::object closure = sol::make_object(
          L, sol::as_function([this, fn = function.fn, user = function.user](sol::variadic_args arguments) {
            return CallNative(arguments, fn, user);
          }));
      // A userdata takes members by its own rules, which may refuse them with an error.
      auto assign = [&function](lua_State* s) {
        lua_setfield(s, 1, function.name.c_str());
        return 0;
      };
      target.push(L);
      closure.push(L);
      if (auto error = RunProtected(assign, 2, 0)) {
        Log(kLogWarn, "Plugin %s: its functions can't be added to the global %s: %s", plugin->id.c_str(),
            plugin->id.c_str(), error->c_str());
        break;
      }
    }
  }
}

sol::object ScriptSystem::Impl::LoadModule(const std::string& name) {
  lua_State* L = lua->lua_state();
  moduleCache.push(L);
  lua_pushlstring(L, name.data(), name.size());
  lua_rawget(L, -2);
  if (!lua_isnil(L, -1)) {
    sol::object cached(L, -1);
    lua_pop(L, 2);
    return cached;
  }
  lua_pop(L, 2);

  // Scripts come with levels from anywhere; a module name must not reach files outside the
  // plugins and the level folder. A NUL would cut the path where the system reads it.
  if (name.find('\0') != std::string::npos || !IsPeerRelativePath(name)) {
    throw sol::error("module '" + Shown(name) +
                     "' refused: a module name is a relative path without '..', drive letters or NUL bytes");
  }
  if (std::find(modulesLoading.begin(), modulesLoading.end(), name) != modulesLoading.end()) {
    throw sol::error("module '" + name + "' requires itself (directly or through other modules)");
  }

  const std::string file = name + ".lua";
  fs::path path;
  if (context->services.plugins) path = context->services.plugins->FindModule(name);
  if (path.empty()) path = FindLevelModule(context->services.scene->levelFolder, file);
  if (path.empty()) {
    throw sol::error("module '" + name + "' not found (in plugins or the level's scripts folder)");
  }
  std::string source, readError;
  if (!platform::ReadWholeFile(path, source, &readError)) {
    throw sol::error("module '" + name + "' can't be read from " + path.string() + ": " + readError);
  }

  // Its own globals stay in its environment; reads fall back to the global table.
  sol::environment environment(L, sol::create, lua->globals());
  const std::string chunkName = "@" + path.filename().string();
  if (LoadSourceText(L, source, chunkName.c_str()) != LUA_OK) {
    const std::string error = LuaErrorText(L, -1);
    lua_pop(L, 1);
    throw sol::error(error);
  }
  environment.push(L);
  lua_setupvalue(L, -2, 1);  // a main chunk's first upvalue is its _ENV

  modulesLoading.push_back(name);
  int status;
  {
    ScriptCallScope timed(limits);
    status = lua_pcall(L, 0, 1, 0);
  }
  modulesLoading.erase(std::find(modulesLoading.begin(), modulesLoading.end(), name));
  if (status != LUA_OK) {
    const std::string error = LuaErrorText(L, -1);
    lua_pop(L, 1);
    throw sol::error(error);
  }
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_pushboolean(L, 1);
  }
  sol::object result(L, -1);
  lua_pop(L, 1);
  moduleCache.push(L);
  lua_pushlstring(L, name.data(), name.size());
  result.push(L);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  return result;
}

sol::object ScriptSystem::Impl::CallNative(const sol::variadic_args& arguments, QvNativeFunction fn, void* user) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& argument : arguments) list.push_back(LuaToJson(argument.get<sol::object>()));
  std::string text;
  try {
    text = CompactJson(list);
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error("the arguments of a native function must be valid UTF-8 text");
  }

  const char* reply;
  {
    // The plugin is called by a script, not by the engine: its log lines show no id.
    plugin_host::CurrentPlugin none(&plugin_host::HostState::callback, nullptr);
    reply = fn(text.c_str(), user);
  }
  if (!reply) return sol::make_object(lua->lua_state(), sol::lua_nil);
  const auto json = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (json.is_discarded()) return sol::make_object(lua->lua_state(), std::string(reply));
  return JsonToLua(json, *lua);
}

std::string ScriptSystem::Impl::RunPluginLua(const char* code) {
  constexpr const char* kName = "plugin run_lua";
  try {
    if (!lua || !code) return "null";
    lua_State* L = lua->lua_state();
    const int top = lua_gettop(L);
    sol::protected_function::get_default_handler(L).push(L);
    // Text only, like every other chunk; it runs in the global environment.
    int status = LoadSourceText(L, code, "@plugin");
    if (status == LUA_OK) {
      ScriptCallScope timed(limits);
      status = lua_pcall(L, 0, 1, top + 1);
    }
    if (status != LUA_OK) {
      const std::string error = LuaErrorText(L, -1);
      lua_settop(L, top);
      ReportError(kName, error);
      return "null";
    }
    sol::object result(L, -1);
    lua_settop(L, top);
    // The conversion runs outside any protected call: a key JSON cannot take or text that is
    // not UTF-8 throws here, and must end as a reported error, not inside the plugin.
    return CompactJson(LuaToJson(result));
  } catch (const std::exception& e) {
    ReportError(kName, e.what());
  } catch (...) {
    ReportError(kName, "unknown error");
  }
  return "null";
}

}  // namespace qv
