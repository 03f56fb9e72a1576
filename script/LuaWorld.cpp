// World and game functions of the Lua API.
#include <stdexcept>

#include "script/GameContext.h"
#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

/// A function, or a table or userdata whose metatable has __call.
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

}  // namespace

void ScriptSystem::Impl::BindWorld() {
  sol::state& state = *lua;
  // after(seconds, fn): fn runs once, without arguments, in the first Update whose game clock
  // has reached now + seconds. nil is accepted and fails when the timer runs.
  state.set_function("after", [this](float seconds, sol::object fn) {
    if (fn.get_type() != sol::type::lua_nil && !Callable(fn)) {
      throw std::invalid_argument("bad argument #2 to 'after' (function expected, got " +
                                  sol::type_name(fn.lua_state(), fn.get_type()) + ")");
    }
    timers.push_back({context->gameTime + seconds, MakeProtected(fn)});
  });
}

}  // namespace qv
