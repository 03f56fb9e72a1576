#pragma once
// Registration of the Lua API groups that need no engine state. Each group lives in its own
// translation unit: sol2 bindings are slow to compile. ScriptSystem::Impl::Bind calls them in
// the API's registration order.
#include <sol/forward.hpp>
#include <string_view>

struct lua_State;

namespace qv {

/// Opens base, math, string, table, coroutine, os and utf8 (in that order, each also as its
/// global) and applies the sandbox: `load` (whose name the save data's function takes later),
/// `loadfile` and `dofile` are removed, and `os` keeps only clock, time, date and difftime.
/// package, io and debug are never opened.
void OpenLibraries(sol::state_view lua);

/// Installs `print` (replacing the base library's) and `log`: one function under two names.
void BindPrint(sol::state_view lua);

/// Registers the `vec3` value type.
void BindVec3(sol::state_view lua);

/// Removes `__gc` from the metatable registered under `metatable`. The binding layer gives every
/// value type a finaliser that runs the C++ destructor; for a type without one (vec3, Entity) it
/// only costs: Lua keeps each value with a finaliser for a second collection cycle and calls it,
/// so per-frame values piled up and memory grew with every cycle.
void DropFinalizer(lua_State* L, const char* metatable);

/// Loads Lua source text (never a precompiled chunk) under `chunkName` and leaves the chunk
/// function on the stack, or the error message on failure. Returns the status of lua_load.
/// Every place that turns text into code uses this: scripts arrive inside level files and from
/// a multiplayer host, and Lua does not verify precompiled chunks.
int LoadSourceText(lua_State* L, std::string_view source, const char* chunkName);

}  // namespace qv
