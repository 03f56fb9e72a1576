// The standard libraries scripts get, the sandbox around them, and print/log.
#include <lua.hpp>
#include "script/Sol.h"
#include <algorithm>
#include <string>
#include <vector>

#include "app/core/Log.h"
#include "script/LuaBindings.h"

namespace qv {
namespace {

/// `os` functions a script may call: reading clocks and formatting dates. Everything else
/// (execute, exit, getenv, remove, rename, setlocale, tmpname) reaches outside the game.
constexpr const char* kOsKept[] = {"clock", "time", "date", "difftime"};

/// print and log: every argument through the global `tostring` (looked up in the global table
/// at call time, not in the caller's environment), joined with two spaces, logged as one line.
/// The text is built in a Lua buffer, not a C++ string: a Lua error raised here unwinds past
/// this frame, which must hold nothing that needs destroying.
int Print(lua_State* L) {
  const int count = lua_gettop(L);
  luaL_Buffer text;
  luaL_buffinit(L, &text);
  for (int i = 1; i <= count; ++i) {
    if (luaL_bufflen(&text) > 0) luaL_addlstring(&text, "  ", 2);
    lua_getglobal(L, "tostring");
    lua_pushvalue(L, i);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) return lua_error(L);  // the caller's script fails
    if (!lua_isstring(L, -1)) return luaL_error(L, "'tostring' must return a string to 'print'");
    luaL_addvalue(&text);
  }
  luaL_pushresult(&text);
  Log(kLogInfo, "lua: %s", lua_tostring(L, -1));
  return 0;
}

}  // namespace

int LoadSourceText(lua_State* L, std::string_view source, const char* chunkName) {
  return luaL_loadbufferx(L, source.data(), source.size(), chunkName, "t");
}

void OpenLibraries(sol::state_view lua) {
  lua.open_libraries(sol::lib::base, sol::lib::math, sol::lib::string, sol::lib::table, sol::lib::coroutine,
                     sol::lib::os, sol::lib::utf8);
  // No text becomes code at a script's request; the name `load` goes to the save data.
  lua["load"] = sol::lua_nil;
  lua["loadfile"] = sol::lua_nil;
  lua["dofile"] = sol::lua_nil;

  // The same table is registered as the loaded `os` library, so clearing its fields here
  // leaves no reference to the removed functions anywhere in the state.
  sol::table os = lua["os"];
  std::vector<std::string> removed;
  for (const auto& [key, value] : os) {
    const std::string name = key.as<std::string>();
    if (std::find(std::begin(kOsKept), std::end(kOsKept), name) == std::end(kOsKept)) removed.push_back(name);
  }
  for (const auto& name : removed) os[name] = sol::lua_nil;
}

void BindPrint(sol::state_view lua) {
  lua_State* L = lua.lua_state();
  lua_pushcfunction(L, &Print);
  lua_setglobal(L, "print");
  lua_pushcfunction(L, &Print);
  lua_setglobal(L, "log");
}

}  // namespace qv
