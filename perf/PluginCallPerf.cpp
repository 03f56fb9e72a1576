// Native plugin calls: 10^5 calls from Lua with three small arguments and a small JSON reply,
// against the same conversions done in C++ without the call (LuaToJson of the arguments, the
// compact dump, parsing the reply, JsonToLua): the practical limit. Target plugin_vs_cpp <= 1.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include "script/Sol.h"
#include <string>

#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/LuaJson.h"
#include "script/PluginManager.h"
#include "script/ScriptSystem.h"
#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

constexpr int kCalls = 100'000;
constexpr const char* kReply = R"({"ok":true,"count":3,"name":"done"})";

const char* Answer(const char*, void*) { return kReply; }

/// A level whose scripts see one plugin "bench" with the native function `call`.
struct PluginLevel {
  PluginLevel() {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "plugin.json") << "{}";
    manager.LoadAll({folder.string()});
    manager.Plugins().front()->functions.push_back({"call", &Answer, nullptr});
    context.services.scene = &scene;
    context.services.plugins = &manager;
    scripts.StartLevel(context);
    lua = &*scripts.ImplForTests().lua;
    run = lua->load("local v = vec3(1, 2, 3) for i = 1, " + std::to_string(kCalls) +
                    " do local r = bench.call(i, 'item', v) end");
    arguments = {sol::make_object(*lua, 7), sol::make_object(*lua, "item"),
                 lua->safe_script("return vec3(1, 2, 3)").get<sol::object>()};
  }
  ~PluginLevel() {
    arguments.clear();
    run = sol::lua_nil;
    scripts.EndLevel();
    std::filesystem::remove_all(folder);
  }

  /// What one call converts, in C++ alone.
  void Conversions() {
    nlohmann::json list = nlohmann::json::array();
    for (const sol::object& argument : arguments) list.push_back(LuaToJson(argument));
    benchmark::DoNotOptimize(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
    benchmark::DoNotOptimize(JsonToLua(nlohmann::json::parse(kReply, nullptr, false, false), *lua));
  }

  std::filesystem::path folder = std::filesystem::temp_directory_path() / "quorvane-perf-plugin" / "bench";
  Scene scene;
  GameContext context;
  PluginManager manager;
  ScriptSystem scripts;
  sol::state* lua = nullptr;
  sol::protected_function run;
  std::vector<sol::object> arguments;
};

void BM_NativeCalls(benchmark::State& state) {
  PluginLevel level;
  for (auto _ : state) {
    auto result = level.run();
    if (!result.valid()) state.SkipWithError("the Lua loop failed");
    level.lua->collect_garbage();
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_NativeCalls)->Unit(benchmark::kMillisecond);

void BM_ConversionsInCpp(benchmark::State& state) {
  PluginLevel level;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) level.Conversions();
    level.lua->collect_garbage();
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_ConversionsInCpp)->Unit(benchmark::kMillisecond);

/// The target ratio, the two run in turn so that other load on the machine hits both alike.
void BM_NativeCallTarget(benchmark::State& state) {
  PluginLevel level;
  double calls = 0.0, cpp = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto result = level.run();
    benchmark::DoNotOptimize(result.valid());
    level.lua->collect_garbage();
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) level.Conversions();
    level.lua->collect_garbage();
    const auto t2 = std::chrono::steady_clock::now();
    calls += std::chrono::duration<double>(t1 - t0).count();
    cpp += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["plugin_vs_cpp"] = calls / cpp;
}
BENCHMARK(BM_NativeCallTarget)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace qv
