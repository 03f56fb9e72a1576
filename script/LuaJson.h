#pragma once
// The only conversion between Lua values and JSON. Save data, network messages, the carried
// `game` table, network hooks, plugin functions and `run_lua` all use these two functions and
// add no rules of their own. No coordinate conversion happens here: a vec3 keeps the
// script-space components it holds.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <sol/forward.hpp>
#include <string>
#include <vector>

namespace qv {

/// Values nested deeper than this (the value handed in is at depth 0) become null.
inline constexpr int kLuaToJsonMaxDepth = 32;
/// Numbers with an integral value and a magnitude strictly below this become JSON integers.
inline constexpr double kLuaToJsonIntegerLimit = 9e15;

/// Most values (of any kind, containers included) one conversion produces before it gives up.
inline constexpr std::size_t kLuaToJsonMaxValues = 1'000'000;

/// A Lua value as JSON. Tables whose raw pair count equals their (positive) length become
/// arrays, other tables objects with string and integer keys as text; a vec3 becomes
/// {"x","y","z"}; functions, entities and other values become null, and so does a table met again
/// inside itself (a cycle). Throws (a Lua error when a script called the function doing the
/// conversion) for a table key that is neither a string nor an integer, a length that is not an
/// integer, and "value too large for JSON" past kLuaToJsonMaxValues values.
nlohmann::json LuaToJson(const sol::object& value, int depth = 0);

/// A table's members as a JSON object, each member converted on its own by LuaToJson's rules
/// (at depth 1): a member whose key or value cannot be converted is left out and its key's text
/// (or "(<type> key)") is appended to `dropped`. For keeping what can be kept of a table whose
/// whole conversion failed; the object form is used even where LuaToJson gives an array.
nlohmann::json LuaTableMembersToJson(const sol::object& table, std::vector<std::string>& dropped);

/// A new Lua value in `lua` for a JSON value: an object of exactly the numeric members x, y and
/// z becomes a vec3; other objects and arrays become tables (null members and elements leave
/// holes); integers stay integers (unsigned ones above the signed range wrap), doubles stay
/// floats. Never fails.
sol::object JsonToLua(const nlohmann::json& json, sol::state_view lua);

}  // namespace qv
