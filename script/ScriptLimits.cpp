// The limits of a level's Lua state. Scripts arrive inside downloaded levels and from hosts, so
// neither a loop that never ends nor a table that grows for ever may take the game with it: an
// allocator that refuses past the memory limit, and an instruction-count hook that raises an
// error once the engine's current call into the scripts has run past its time budget.
#include <cstdio>
#include <cstdlib>
#include <lua.hpp>

#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

ScriptLimits& LimitsOf(lua_State* L) {
  void* data = nullptr;
  lua_getallocf(L, &data);
  return *static_cast<ScriptLimits*>(data);
}

void* LimitedAlloc(void* data, void* block, std::size_t oldSize, std::size_t newSize) {
  auto& limits = *static_cast<ScriptLimits*>(data);
  // Without a block, oldSize tells the kind of object being made, not a size.
  const std::size_t held = block ? oldSize : 0;
  if (newSize == 0) {
    std::free(block);
    limits.memoryUsed -= held;
    return nullptr;
  }
  if (newSize > held && limits.memoryUsed - held + newSize > limits.memoryLimit) return nullptr;
  void* moved = std::realloc(block, newSize);
  if (moved) limits.memoryUsed = limits.memoryUsed - held + newSize;
  return moved;
}

void CheckEvery(lua_State* L, lua_Hook hook, int instructions) {
  lua_sethook(L, hook, LUA_MASKCOUNT, instructions);
  // A coroutine has a count of its own; the main thread must hear of it too.
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
  lua_State* main = lua_tothread(L, -1);
  lua_pop(L, 1);
  if (main && main != L) lua_sethook(main, hook, LUA_MASKCOUNT, instructions);
}

// Checked every kScriptHookInstructions instructions. Once the budget is spent, every
// instruction raises the error until the engine's call returns, so a script that catches it
// with pcall cannot go on either: the instruction after the pcall raises it again.
void TimeBudgetHook(lua_State* L, lua_Debug*) {
  ScriptLimits& limits = LimitsOf(L);
  const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - limits.callStart;
  if (limits.callDepth > 0 && ran.count() > limits.timeBudget) {
    if (!limits.overBudget) {
      limits.overBudget = true;
      CheckEvery(L, &TimeBudgetHook, 1);
    }
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%g", limits.timeBudget);
    luaL_error(L, "ran longer than %s s without returning, so it was stopped", seconds);
  }
  if (limits.overBudget) {
    // A new call began: back to the cheap rate.
    limits.overBudget = false;
    CheckEvery(L, &TimeBudgetHook, kScriptHookInstructions);
  }
}

}  // namespace

std::unique_ptr<sol::state> NewLimitedState(ScriptLimits& limits) {
  limits.memoryUsed = 0;
  limits.callDepth = 0;
  limits.overBudget = false;
  auto state = std::make_unique<sol::state>(sol::default_at_panic, &LimitedAlloc, &limits);
  // Coroutines made later inherit the hook from this thread.
  lua_sethook(state->lua_state(), &TimeBudgetHook, LUA_MASKCOUNT, kScriptHookInstructions);
  return state;
}

}  // namespace qv
