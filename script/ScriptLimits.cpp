// The limits of a level's Lua state. Scripts arrive inside downloaded levels and from hosts, so
// neither a loop that never ends nor a table that grows for ever may take the game with it: an
// allocator that refuses past the memory limit, and an instruction-count hook that raises an
// error once the engine's current call into the scripts has run past its time budget or has
// spawned more entities than its spawn budget.
//
// A count hook makes Lua check every instruction, which nearly doubles the cost of plain Lua
// code, so the main thread runs without one: a watcher thread arms it (lua_sethook may be
// called from another thread or a signal handler for exactly this) once the current call has
// run past its budget. Coroutines cannot be armed from outside while they run, so each carries
// its own count hook from its creation; scripts rarely run much code inside them.
#include <cstdio>
#include <cstdlib>
#include <string>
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

lua_State* MainThread(lua_State* L) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
  lua_State* main = lua_tothread(L, -1);
  lua_pop(L, 1);
  return main;
}

void TimeBudgetHook(lua_State* L, lua_Debug*);

/// A coroutine checks the clock every kScriptHookInstructions instructions.
void HookCoroutine(lua_State* thread) { lua_sethook(thread, &TimeBudgetHook, LUA_MASKCOUNT, kScriptHookInstructions); }

// Once the budget is spent, every instruction raises the error until the engine's call
// returns, so a script that catches it with pcall cannot go on either: the instruction after
// the pcall raises it again. A hook that finds the budget not spent was armed for an earlier
// call: the main thread goes back to running without one, a coroutine to its usual rate.
void TimeBudgetHook(lua_State* L, lua_Debug*) {
  ScriptLimits& limits = LimitsOf(L);
  lua_State* main = MainThread(L);
  const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - limits.callStart;
  if (limits.callDepth > 0 && (limits.spawnStopped || ran.count() > limits.timeBudget)) {
    lua_sethook(L, &TimeBudgetHook, LUA_MASKCOUNT, 1);
    if (main && main != L) lua_sethook(main, &TimeBudgetHook, LUA_MASKCOUNT, 1);
    if (limits.spawnStopped) {
      // Raised without a position, like the error that spawn raised first: the log names the
      // script, and the message reads the same whichever instruction raised it. The text is
      // copied into Lua before the error unwinds past this frame.
      lua_pushstring(L, limits.SpawnStopMessage().c_str());
      lua_error(L);
    }
    limits.timeStopped = true;
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%g", limits.timeBudget);
    luaL_error(L, "ran longer than %s s without returning, so it was stopped", seconds);
  }
  if (L == main) {
    lua_sethook(L, nullptr, 0, 0);
  } else {
    HookCoroutine(L);
  }
}

// coroutine.create and coroutine.wrap, with the count hook on every new coroutine. The
// library's own function is upvalue 1.
int CreateCoroutine(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  if (lua_State* thread = lua_tothread(L, -1)) HookCoroutine(thread);
  return 1;
}

int WrapCoroutine(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  // The wrapping function holds its coroutine as its first upvalue.
  if (lua_getupvalue(L, -1, 1)) {
    if (lua_State* thread = lua_tothread(L, -1)) HookCoroutine(thread);
    lua_pop(L, 1);
  }
  return 1;
}

void ReplaceWithHooked(lua_State* L, const char* name, lua_CFunction replacement) {
  if (lua_getfield(L, -1, name) != LUA_TFUNCTION) {
    lua_pop(L, 1);
    return;
  }
  lua_pushcclosure(L, replacement, 1);
  lua_setfield(L, -2, name);
}

}  // namespace

ScriptLimits::~ScriptLimits() {
  {
    std::lock_guard lock(watchMutex);
    watchStop = true;
  }
  watchWake.notify_all();
  if (watcher.joinable()) watcher.join();
}

void ScriptLimits::BeginCall() {
  if (callDepth++ > 0) return;
  spawned = 0;
  spawnStopped = false;
  timeStopped = false;
  spawnedRoots.clear();
  std::lock_guard lock(watchMutex);
  callStart = std::chrono::steady_clock::now();
  callRunning = true;
  ++callNumber;
}

void ScriptLimits::EndCall() {
  if (--callDepth > 0) return;
  {
    std::lock_guard lock(watchMutex);
    callRunning = false;
  }
  if ((spawnStopped || timeStopped) && !spawnedRoots.empty() && takeBack) takeBack(spawnedRoots);
  spawnedRoots.clear();
}

bool ScriptLimits::CountSpawned(std::size_t count) {
  if (callDepth == 0) return false;  // the engine's own spawns (network, streaming) are not a script's
  spawned += count;
  if (spawned <= spawnBudget) return false;
  spawnStopped = true;
  if (main) lua_sethook(main, &TimeBudgetHook, LUA_MASKCOUNT, 1);
  return true;
}

std::string ScriptLimits::SpawnStopMessage() const {
  return "spawned more than " + std::to_string(spawnBudget) + " entities in one call, so it was stopped";
}

void ScriptLimits::Watch() {
  // Looks a few times a second: a runaway call is stopped a fraction of a second past its
  // budget, and the thread costs nothing in between.
  constexpr auto kPoll = std::chrono::milliseconds(50);
  std::unique_lock lock(watchMutex);
  std::uint64_t armedFor = 0;
  while (!watchWake.wait_for(lock, kPoll, [this] { return watchStop; })) {
    // Under the lock a running call keeps the state alive: it cannot close while a call runs.
    if (!callRunning || callNumber == armedFor || !main) continue;
    const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - callStart;
    if (ran.count() <= timeBudget) continue;
    lua_sethook(main, &TimeBudgetHook, LUA_MASKCOUNT, 1);
    armedFor = callNumber;
  }
}

std::unique_ptr<sol::state> NewLimitedState(ScriptLimits& limits) {
  limits.memoryUsed = 0;
  limits.callDepth = 0;
  auto state = std::make_unique<sol::state>(sol::default_at_panic, &LimitedAlloc, &limits);
  {
    std::lock_guard lock(limits.watchMutex);
    limits.main = state->lua_state();
    limits.callRunning = false;
  }
  if (!limits.watcher.joinable()) limits.watcher = std::thread([&limits] { limits.Watch(); });
  return state;
}

void LimitCoroutines(lua_State* L) {
  if (lua_getglobal(L, "coroutine") == LUA_TTABLE) {
    ReplaceWithHooked(L, "create", &CreateCoroutine);
    ReplaceWithHooked(L, "wrap", &WrapCoroutine);
  }
  lua_pop(L, 1);
}

}  // namespace qv
