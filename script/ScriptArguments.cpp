// What the bindings say about arguments of the wrong kind (script/Sol.h), and what they check
// beyond the kinds: numbers the frame integrates must be finite, and option tables are read
// through their metamethods without letting an error there unwind past C++ frames.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "script/ScriptSystemImpl.h"

namespace qv {
namespace lua_arguments {
namespace {

/// The parameter that takes stack value `position` (1-based) when the first parameter takes
/// stack value `first`; null when none does or it takes any value.
const Parameter* ParameterAt(const Parameter* parameters, int count, int first, int position) {
  int at = first;
  for (int i = 0; i < count; ++i) {
    const Parameter& p = parameters[i];
    if (p.values < 0) return nullptr;  // the rest, whatever they are
    if (p.values == 0) continue;
    if (at == position) return p.kind ? &p : nullptr;
    ++at;
  }
  return nullptr;
}

/// What a value is called in an error: vec3 and Entity by their Lua names, the rest by type.
std::string GotName(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TUSERDATA && lua_getmetatable(L, index)) {
    const char* name = "userdata";
    for (const auto& [metatable, shown] : {std::pair{sol::usertype_traits<glm::vec3>::metatable(), "vec3"},
                                           std::pair{sol::usertype_traits<Ent>::metatable(), "Entity"}}) {
      luaL_getmetatable(L, metatable.c_str());
      const bool same = lua_rawequal(L, -1, -2);
      lua_pop(L, 1);
      if (same) name = shown;
    }
    lua_pop(L, 1);
    return name;
  }
  return luaL_typename(L, index);
}

/// "K expected, got G" for the value at `index`, K from the parameter when it is known.
std::string Detail(lua_State* L, int index, const Parameter* parameter, int expectedType) {
  const bool integer = parameter && std::strcmp(parameter->kind, "integer") == 0;
  if (integer && lua_type(L, index) == LUA_TNUMBER) return "number has no integer representation";
  std::string expected = "value";
  if (parameter) {
    expected = integer ? "number" : parameter->kind;
  } else if (expectedType >= LUA_TNIL && expectedType < LUA_NUMTYPES) {
    expected = lua_typename(L, expectedType);
  }
  return expected + " expected, got " + GotName(L, index);
}

/// The global whose value is the running function, for a call that Lua cannot name (one made
/// through pcall); empty when there is none.
std::string GlobalNameOfRunningFunction(lua_State* L, lua_Debug& ar) {
  if (!lua_getinfo(L, "f", &ar)) return {};
  std::string name;
  lua_pushglobaltable(L);
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING && lua_rawequal(L, -1, -4)) {
      name = lua_tostring(L, -2);
      lua_pop(L, 2);
      break;
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 2);  // the global table and the function
  return name;
}

std::string ArgumentErrorText(lua_State* L, int index, int expectedType, const Parameter* parameters, int count) {
  lua_Debug ar{};
  const bool named = lua_getstack(L, 0, &ar) && lua_getinfo(L, "n", &ar);
  const std::string_view how = named && ar.namewhat ? ar.namewhat : "";
  // An assignment to a member (e.position = 5) runs __newindex with the value, the key and the
  // new value; the setter's only parameter is the value.
  if (ar.name && how == "metamethod" && std::strcmp(ar.name, "newindex") == 0 && index == 3 &&
      lua_type(L, 2) == LUA_TSTRING) {
    const Parameter* value = count > 0 && parameters[count - 1].kind ? &parameters[count - 1] : nullptr;
    const std::string detail = Detail(L, index, value, expectedType);
    return std::string("bad value for '") + lua_tostring(L, 2) + "' (" + detail + ")";
  }
  // Bound lambdas take the whole stack from value 1 (a method's object included); bound member
  // functions take the object apart and their parameters from value 2. The parameter that
  // requires the type that was checked is the one meant.
  const Parameter* parameter = nullptr;
  for (int first : {1, 2}) {
    const Parameter* candidate = ParameterAt(parameters, count, first, index);
    if (candidate && candidate->luaType == expectedType) {
      parameter = candidate;
      break;
    }
  }
  const std::string detail = Detail(L, index, parameter, expectedType);
  std::string name = ar.name ? ar.name : GlobalNameOfRunningFunction(L, ar);
  if (name.empty()) name = "?";
  // As Lua counts: a method's object is not one of its arguments.
  int argument = index;
  if (how == "method" && --argument == 0) return "calling '" + name + "' on bad self (" + detail + ")";
  return "bad argument #" + std::to_string(argument) + " to '" + name + "' (" + detail + ")";
}

}  // namespace

int RaiseArgumentError(lua_State* L, int index, int expectedType, const Parameter* parameters, int count) {
  {
    // Nothing that needs destroying may live on when the error unwinds this frame.
    const std::string text = ArgumentErrorText(L, index, expectedType, parameters, count);
    lua_pushlstring(L, text.data(), text.size());
  }
  luaL_where(L, 1);  // "script.lua:12: ", as Lua's own argument errors begin
  lua_insert(L, -2);
  lua_concat(L, 2);
  return lua_error(L);
}

}  // namespace lua_arguments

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
