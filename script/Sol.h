#pragma once
// sol2 as the scripts use it; script/ includes this, never <sol/sol.hpp> itself.
//
// With its safeties on, the binding layer refuses an argument of the wrong kind with a message
// that names the C++ signature ("stack index 1, expected string, received nil: (bad argument
// into 'unsigned long(const std::basic_string<char>&)')"). A game maker cannot act on that, so
// the layer's argument handler is replaced here, for every bound function at once, by one that
// speaks as Lua's own library functions do: "bad argument #1 to 'find' (string expected, got
// nil)". The replacement is a more constrained specialisation of sol2's handler template; it
// must be seen before the first function is bound, hence this header.
#include <glm/vec3.hpp>
#include <lua.hpp>
#include <sol/error_handler.hpp>
#include <sol/forward.hpp>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv {

struct Ent;

namespace lua_arguments {

/// One parameter of a bound function as the Lua stack sees it.
struct Parameter {
  int values = 1;              // stack values it takes: 0 (the state), 1, or -1 (all the rest)
  int luaType = LUA_TNONE;     // the Lua type it requires; LUA_TNONE when any value will do
  const char* kind = nullptr;  // what an error calls it ("vec3", "integer"); null for any value
};

template <typename T>
constexpr Parameter ParameterOf() {
  using D = std::decay_t<T>;
  using U = std::remove_cv_t<std::remove_pointer_t<std::remove_cvref_t<T>>>;
  if constexpr (std::is_same_v<U, sol::this_state> || std::is_same_v<U, sol::this_main_state> ||
                std::is_same_v<U, sol::this_environment>) {
    return {0, LUA_TNONE, nullptr};
  } else if constexpr (std::is_same_v<U, sol::variadic_args>) {
    return {-1, LUA_TNONE, nullptr};
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<U, std::string> ||
                       std::is_same_v<U, std::string_view>) {
    return {1, LUA_TSTRING, "string"};
  } else if constexpr (std::is_same_v<U, bool>) {
    return {1, LUA_TBOOLEAN, "boolean"};
  } else if constexpr (std::is_integral_v<U>) {
    return {1, LUA_TNUMBER, "integer"};
  } else if constexpr (std::is_floating_point_v<U>) {
    return {1, LUA_TNUMBER, "number"};
  } else if constexpr (std::is_same_v<U, glm::vec3>) {
    return {1, LUA_TUSERDATA, "vec3"};
  } else if constexpr (std::is_same_v<U, Ent>) {
    return {1, LUA_TUSERDATA, "Entity"};
  } else if constexpr (std::is_same_v<U, sol::table> || std::is_same_v<U, sol::lua_table>) {
    return {1, LUA_TTABLE, "table"};
  } else if constexpr (std::is_same_v<U, sol::function> || std::is_same_v<U, sol::protected_function> ||
                       std::is_same_v<U, sol::unsafe_function>) {
    return {1, LUA_TFUNCTION, "function"};
  } else {
    return {1, LUA_TNONE, nullptr};
  }
}

/// Raises the Lua error for the argument at stack `index` of the running bound function, which
/// has `count` parameters: "bad argument #N to 'name' (K expected, got G)" as Lua's own functions
/// word it (N counted without the object of a method call), or "bad value for 'key' (...)" when
/// a member of a value type was assigned. `expectedType` is the Lua type the binding layer
/// checked for. Never returns.
int RaiseArgumentError(lua_State* L, int index, int expectedType, const Parameter* parameters, int count);

}  // namespace lua_arguments
}  // namespace qv

namespace sol {

template <typename R, typename... Args>
requires true  // more constrained than sol2's own, so this one is chosen
    struct argument_handler<types<R, Args...>> {
  int operator()(lua_State* L, int index, type expected, type /*actual*/, string_view /*message*/) const
      noexcept(false) {
    static constexpr qv::lua_arguments::Parameter kParameters[] = {qv::lua_arguments::ParameterOf<Args>()...,
                                                                   qv::lua_arguments::Parameter{}};
    return qv::lua_arguments::RaiseArgumentError(L, index, static_cast<int>(expected), kParameters,
                                                 static_cast<int>(sizeof...(Args)));
  }
};

}  // namespace sol

#include <sol/sol.hpp>
