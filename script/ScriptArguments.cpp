// What the bindings check beyond the kinds of their arguments: numbers the frame integrates must
// be finite, and option tables are read through their metamethods without letting an error
// there unwind past C++ frames.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "script/ScriptSystemImpl.h"

namespace qv {

bool Callable(const sol::object& value) {
  const sol::type type = value.get_type();
  if (type == sol::type::function) return true;
  if (type != sol::type::table && type != sol::type::userdata) return false;
  lua_State* L = value.lua_state();
  value.push(L);
  const bool hasCall = luaL_getmetafield(L, -1, "__call") != LUA_TNIL;
  lua_pop(L, hasCall ? 2 : 1);
  return hasCall;
}

std::optional<lua_Integer> LuaInteger(const sol::object& value) {
  if (value.get_type() != sol::type::number) return std::nullopt;
  lua_State* L = value.lua_state();
  value.push(L);
  std::optional<lua_Integer> result;
  if (lua_isinteger(L, -1)) result = lua_tointeger(L, -1);
  lua_pop(L, 1);
  return result;
}

int RoundToInt(double value) {
  constexpr double lo = std::numeric_limits<int>::min();
  constexpr double hi = std::numeric_limits<int>::max();
  if (std::isnan(value)) return 0;
  return static_cast<int>(std::clamp(std::round(value), lo, hi));
}

bool ScriptSystem::Impl::CheckFinite(const char* where, const char* what, std::initializer_list<double> values) {
  for (double value : values) {
    if (!std::isfinite(value)) {
      ReportError(where, std::string(what) + " must be a finite number; ignored");
      return false;
    }
  }
  return true;
}

std::vector<sol::object> ScriptSystem::Impl::ReadFields(const sol::object& source, const char* where,
                                                        std::initializer_list<const char*> keys) {
  const sol::type type = source.get_type();
  if (type != sol::type::table && type != sol::type::userdata) {
    throw std::invalid_argument(std::string("bad argument #1 to '") + where + "' (table expected, got " +
                                sol::type_name(source.lua_state(), type) + ")");
  }
  const int count = static_cast<int>(keys.size());
  // Only the Lua C API inside: an error raised by __index unwinds straight past this body.
  auto read = [&keys, count](lua_State* L) {
    luaL_checkstack(L, count, "too many options");
    for (const char* key : keys) lua_getfield(L, 1, key);
    return count;
  };
  lua_State* L = lua->lua_state();
  source.push(L);
  if (auto error = RunProtected(read, 1, count)) throw std::runtime_error(*error);
  const int first = lua_gettop(L) - count + 1;
  std::vector<sol::object> values(keys.size());
  for (int i = 0; i < count; ++i) values[i] = sol::object(L, first + i);
  lua_pop(L, count);
  return values;
}

}  // namespace qv
