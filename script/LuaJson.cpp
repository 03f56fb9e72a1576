#include "script/LuaJson.h"

#include <algorithm>
#include <cmath>
#include <glm/vec3.hpp>
#include "script/Sol.h"
#include <stdexcept>
#include <string>
#include <vector>

namespace qv {
namespace {

/// Deeper JSON input (network messages, plugin replies) is cut off with nil here rather than
/// recursing without bound; the carried `game` table never comes near it.
constexpr int kJsonToLuaMaxDepth = 256;

/// Restores the Lua stack top when a conversion leaves early by an exception.
class StackRestore {
 public:
  explicit StackRestore(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
  ~StackRestore() { lua_settop(L_, top_); }

 private:
  lua_State* L_;
  int top_;
};

/// One LuaToJson call's bookkeeping. Tables that name each other can describe a graph far
/// larger than their memory (t.a = t; t.b = t unfolds into 2^33 values by the depth limit), so
/// a table met again on its own path is cut, and the whole conversion has a value budget.
struct Walk {
  /// Tables from the value handed in down to the one being converted (at most the depth limit).
  std::vector<const void*> path;
  std::size_t values = 0;
};

nlohmann::json ToJson(lua_State* L, int index, int depth, Walk& walk);

// The two reads that can run script code (__len and __index), each in its own protected call so
// that an error in a metamethod becomes a C++ exception here instead of unwinding through this
// file's objects.
int LengthOf(lua_State* L) {
  lua_len(L, 1);
  return 1;
}
int ElementOf(lua_State* L) {
  lua_geti(L, 1, lua_tointeger(L, 2));
  return 1;
}
/// Calls `f` on the `argCount` values at the top; leaves its one result there or throws.
void CallOrThrow(lua_State* L, lua_CFunction f, int argCount) {
  lua_pushcfunction(L, f);
  lua_insert(L, -argCount - 1);
  if (lua_pcall(L, argCount, 1, 0) != LUA_OK) {
    std::string message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "error in a table's metamethod";
    lua_pop(L, 1);
    throw std::runtime_error(message);
  }
}

/// The JSON member name of the table key at `index`: a string as it is, an integer as decimal
/// text. False for any other key.
bool KeyText(lua_State* L, int index, std::string& key) {
  if (lua_type(L, index) == LUA_TSTRING) {
    size_t size = 0;
    const char* text = lua_tolstring(L, index, &size);
    key.assign(text, size);
    return true;
  }
  if (lua_isinteger(L, index)) {
    key = std::to_string(lua_tointeger(L, index));  // never lua_tolstring: it would change the key
    return true;
  }
  return false;
}

nlohmann::json NumberToJson(lua_State* L, int index) {
  const double x = lua_tonumber(L, index);
  if (x == std::floor(x) && std::fabs(x) < kLuaToJsonIntegerLimit) return static_cast<std::int64_t>(x);
  return x;
}

nlohmann::json TableToJson(lua_State* L, int index, int depth, Walk& walk) {
  // Each nesting level holds a key, a value and a call; never luaL_checkstack, whose error
  // would unwind past this file's objects.
  if (!lua_checkstack(L, 4)) throw std::runtime_error("stack overflow converting a value to JSON");
  lua_pushvalue(L, index);
  CallOrThrow(L, &LengthOf, 1);  // honours __len
  int isInteger = 0;
  const lua_Integer length = lua_tointegerx(L, -1, &isInteger);
  lua_pop(L, 1);
  if (!isInteger) throw std::runtime_error("table length for JSON is not an integer");

  lua_Integer pairs = 0;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    ++pairs;
    lua_pop(L, 1);
  }

  if (length > 0 && length == pairs) {
    nlohmann::json array = nlohmann::json::array();
    for (lua_Integer i = 1; i <= length; ++i) {
      lua_pushvalue(L, index);
      lua_pushinteger(L, i);
      CallOrThrow(L, &ElementOf, 2);  // metamethods apply
      array.push_back(ToJson(L, lua_gettop(L), depth + 1, walk));
      lua_pop(L, 1);
    }
    return array;
  }

  nlohmann::json object = nlohmann::json::object();
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    std::string key;
    if (!KeyText(L, -2, key)) {
      throw std::runtime_error(std::string("table key for JSON must be a string or an integer, not a ") +
                               luaL_typename(L, -2));
    }
    object[key] = ToJson(L, lua_gettop(L), depth + 1, walk);  // a later key of the same text wins
    lua_pop(L, 1);
  }
  return object;
}

nlohmann::json ToJson(lua_State* L, int index, int depth, Walk& walk) {
  if (depth > kLuaToJsonMaxDepth) return nullptr;
  if (++walk.values > kLuaToJsonMaxValues) throw std::runtime_error("value too large for JSON");
  switch (lua_type(L, index)) {
    case LUA_TBOOLEAN: return static_cast<bool>(lua_toboolean(L, index));
    case LUA_TNUMBER: return NumberToJson(L, index);
    case LUA_TSTRING: {
      size_t size = 0;
      const char* text = lua_tolstring(L, index, &size);
      return std::string(text, size);
    }
    case LUA_TTABLE: {
      const void* table = lua_topointer(L, index);
      if (std::find(walk.path.begin(), walk.path.end(), table) != walk.path.end()) return nullptr;
      walk.path.push_back(table);
      nlohmann::json json = TableToJson(L, index, depth, walk);
      walk.path.pop_back();
      return json;
    }
    case LUA_TUSERDATA:
      if (sol::stack::check<glm::vec3>(L, index, sol::no_panic)) {
        const glm::vec3& v = sol::stack::get<glm::vec3&>(L, index);
        return {{"x", static_cast<double>(v.x)}, {"y", static_cast<double>(v.y)}, {"z", static_cast<double>(v.z)}};
      }
      return nullptr;
    default: return nullptr;
  }
}

bool IsVectorObject(const nlohmann::json& json) {
  if (json.size() != 3) return false;
  for (const char* key : {"x", "y", "z"}) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_number()) return false;
  }
  return true;
}

void PushJson(lua_State* L, const nlohmann::json& json, int depth) {
  luaL_checkstack(L, 3, "JSON value");
  if (depth > kJsonToLuaMaxDepth) {
    lua_pushnil(L);
    return;
  }
  switch (json.type()) {
    case nlohmann::json::value_t::object:
      if (IsVectorObject(json)) {
        sol::stack::push(L, glm::vec3(json["x"].get<double>(), json["y"].get<double>(), json["z"].get<double>()));
        return;
      }
      lua_newtable(L);
      for (const auto& [key, value] : json.items()) {
        if (value.is_null()) continue;  // a nil value leaves the key absent
        PushJson(L, value, depth + 1);
        lua_setfield(L, -2, key.c_str());
      }
      return;
    case nlohmann::json::value_t::array: {
      lua_newtable(L);
      lua_Integer i = 1;
      for (const auto& element : json) {
        if (!element.is_null()) {
          PushJson(L, element, depth + 1);
          lua_seti(L, -2, i);
        }
        ++i;  // a null leaves a hole; later elements keep their positions
      }
      return;
    }
    case nlohmann::json::value_t::string: {
      const auto& text = json.get_ref<const std::string&>();
      lua_pushlstring(L, text.data(), text.size());
      return;
    }
    case nlohmann::json::value_t::boolean: lua_pushboolean(L, json.get<bool>()); return;
    case nlohmann::json::value_t::number_integer: lua_pushinteger(L, json.get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned:
      // Above the signed range the bits are kept: 2^64 - 1 arrives as -1.
      lua_pushinteger(L, static_cast<lua_Integer>(json.get<std::uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float: lua_pushnumber(L, json.get<double>()); return;
    default:  // null, binary, discarded
      lua_pushnil(L);
      return;
  }
}

}  // namespace

nlohmann::json LuaToJson(const sol::object& value, int depth) {
  lua_State* L = value.lua_state();
  if (!L) return nullptr;  // an empty reference is nil
  StackRestore restore(L);
  value.push(L);
  Walk walk;
  return ToJson(L, lua_gettop(L), depth, walk);
}

nlohmann::json LuaTableMembersToJson(const sol::object& table, std::vector<std::string>& dropped) {
  nlohmann::json object = nlohmann::json::object();
  lua_State* L = table.lua_state();
  if (!L) return object;
  StackRestore restore(L);
  table.push(L);
  const int index = lua_gettop(L);
  if (!lua_istable(L, index)) return object;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    std::string key;
    if (!KeyText(L, -2, key)) {
      dropped.push_back(std::string("(") + luaL_typename(L, -2) + " key)");
    } else {
      const int top = lua_gettop(L);
      try {
        Walk walk;
        walk.path.push_back(lua_topointer(L, index));  // the table itself is on the path
        object[key] = ToJson(L, lua_gettop(L), 1, walk);
      } catch (const std::exception&) {
        lua_settop(L, top);  // a conversion that failed part-way leaves its own values behind
        dropped.push_back(key);
      }
    }
    lua_pop(L, 1);
  }
  return object;
}

sol::object JsonToLua(const nlohmann::json& json, sol::state_view lua) {
  lua_State* L = lua.lua_state();
  PushJson(L, json, 0);
  return sol::stack::pop<sol::object>(L);
}

}  // namespace qv
