// Lua API call costs: 10^6 calls of input.down("jump") and of time_scale() against 10^6 calls
// of an empty C function bound the same way (the practical limit), target within 2x; and find
// by name in a scene of 10^4 named entities.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptDevices.h"
#include "script/ScriptSystem.h"
#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

constexpr int kCalls = 1'000'000;

/// Devices that answer at once, so only the binding's cost is measured.
class IdleDevices : public ScriptDevices {
 public:
  bool ActionDown(InputAction) const override { return false; }
  bool ActionPressed(InputAction) const override { return false; }
  glm::vec2 MoveVector() const override { return glm::vec2(0.0f); }
  bool GamepadConnected() const override { return false; }
  std::string ActionLabel(InputAction) const override { return "-"; }
  bool KeyDown(int) const override { return false; }
  bool KeyPressed(int) const override { return false; }
  bool MouseDown(int) const override { return false; }
  bool MousePressed(int) const override { return false; }
  glm::ivec2 FramebufferSize() const override { return glm::ivec2(0); }
  void SetVsync(bool) override {}
};

/// A running script system over a scene of `named` entities, with an empty C function bound
/// like the API's functions.
struct ApiRig {
  explicit ApiRig(int named = 0) {
    for (int i = 0; i < named; ++i) scene.CreateEntity("Entity" + std::to_string(i));
    context.services.scene = &scene;
    context.services.devices = &devices;
    scripts.StartLevel(context);
    sol::state& lua = *scripts.ImplForTests().lua;
    lua.set_function("empty", []() {});
  }
  ~ApiRig() { scripts.EndLevel(); }
  /// Seconds for one run of the loop `body` repeated kCalls times.
  double Time(const std::string& body) {
    sol::state& lua = *scripts.ImplForTests().lua;
    sol::protected_function loop =
        lua.load("for i = 1, " + std::to_string(kCalls) + " do " + body + " end").get<sol::protected_function>();
    const auto start = std::chrono::steady_clock::now();
    loop();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  Scene scene;
  GameContext context;
  IdleDevices devices;
  ScriptSystem scripts;
};

/// The ratios to the empty function, each pair run in turn so other load hits both alike.
void BM_LuaApiCallTarget(benchmark::State& state) {
  ApiRig rig;
  double empty = 0.0, down = 0.0, scale = 0.0;
  for (auto _ : state) {
    empty += rig.Time("empty()");
    down += rig.Time("input.down('jump')");
    scale += rig.Time("time_scale()");
  }
  state.counters["input_down_vs_empty"] = down / empty;
  state.counters["time_scale_vs_empty"] = scale / empty;
  state.counters["empty_ns_per_call"] = empty / static_cast<double>(state.iterations()) / kCalls * 1e9;
}
BENCHMARK(BM_LuaApiCallTarget)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FindInTenThousandEntities(benchmark::State& state) {
  ApiRig rig(10'000);
  sol::state& lua = *rig.scripts.ImplForTests().lua;
  // The oldest name is the last one scanned; a missing one scans everything.
  sol::protected_function findFirst = lua.load("return find('Entity0')").get<sol::protected_function>();
  sol::protected_function findMissing = lua.load("return find('Nobody')").get<sol::protected_function>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(findFirst());
    benchmark::DoNotOptimize(findMissing());
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_FindInTenThousandEntities)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv
