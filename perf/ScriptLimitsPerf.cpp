// The cost of the scripts' limits: a level's Lua state counts its memory (its own allocator)
// and looks at the clock every 10^5 instructions (a count hook) so a runaway call can be stopped.
// Figure: one call of a typical update function (a loop of arithmetic, table writes and a
// string) on a limited state; limit measured in the same run: the same call on a plain state.
// The two are timed alternately in one loop, so machine noise hits both alike.
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <chrono>

#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

constexpr const char* kUpdate =
    "local t = {}\n"
    "function update(dt)\n"
    "  local sum = 0\n"
    "  for i = 1, 2000 do\n"
    "    sum = sum + math.sin(i * dt)\n"
    "    t[i % 64 + 1] = sum\n"
    "  end\n"
    "  t.name = 'frame ' .. tostring(sum)\n"
    "  return sum\n"
    "end\n";

/// Seconds taken by one protected call of update(dt).
double CallOnce(sol::state& lua, ScriptLimits* limits) {
  lua_State* L = lua.lua_state();
  const auto start = std::chrono::steady_clock::now();
  {
    std::optional<ScriptCallScope> timed;
    if (limits) timed.emplace(*limits);
    lua_getglobal(L, "update");
    lua_pushnumber(L, 0.016);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) std::abort();
    benchmark::DoNotOptimize(lua_tonumber(L, -1));
    lua_pop(L, 1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ScriptCallWithLimits(benchmark::State& state) {
  ScriptLimits limits;
  auto limited = NewLimitedState(limits);
  sol::state plain;
  for (sol::state* lua : {limited.get(), &plain}) {
    lua->open_libraries(sol::lib::base, sol::lib::math, sol::lib::string);
    lua->script(kUpdate);
  }
  double limitedSeconds = 0.0, plainSeconds = 0.0;
  for (auto _ : state) {
    limitedSeconds += CallOnce(*limited, &limits);
    plainSeconds += CallOnce(plain, nullptr);
  }
  const double calls = static_cast<double>(state.iterations());
  state.counters["limited_us"] = 1e6 * limitedSeconds / calls;
  state.counters["plain_us_limit"] = 1e6 * plainSeconds / calls;
  state.counters["overhead_%"] = 100.0 * (limitedSeconds - plainSeconds) / plainSeconds;
}
BENCHMARK(BM_ScriptCallWithLimits)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace qv
