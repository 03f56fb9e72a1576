// Lua <-> JSON figures: LuaToJson plus a compact dump of 10^5 small records against building and
// dumping the same JSON in C++ (the practical limit), target lua_vs_cpp <= 3; JsonToLua of that
// text; and one `save` into a save file of about 1 MB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include "script/Sol.h"
#include <string>

#include "app/core/UserData.h"
#include "platform/Environment.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/LuaBindings.h"
#include "script/LuaJson.h"
#include "script/ScriptSystem.h"
#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

constexpr int kRecords = 100'000;

/// 10^5 records {id, name, x, alive, tags = {"a", "b"}} in a fresh Lua state.
struct LuaRecords {
  LuaRecords() {
    OpenLibraries(lua);
    BindVec3(lua);
    records = lua.safe_script(
        "local r = {} for i = 1, " + std::to_string(kRecords) +
        " do r[i] = {id = i, name = 'item' .. i, x = i * 0.5, alive = i % 2 == 0, tags = {'a', 'b'}} end return r");
  }
  sol::state lua;
  sol::object records;
};

LuaRecords& Records() {
  static LuaRecords records;
  return records;
}

nlohmann::json CppRecords() {
  nlohmann::json array = nlohmann::json::array();
  for (int i = 1; i <= kRecords; ++i) {
    array.push_back(
        {{"id", i}, {"name", "item" + std::to_string(i)}, {"x", i * 0.5}, {"alive", i % 2 == 0}, {"tags", {"a", "b"}}});
  }
  return array;
}

void BM_LuaToJsonDump(benchmark::State& state) {
  LuaRecords& r = Records();
  for (auto _ : state) benchmark::DoNotOptimize(LuaToJson(r.records).dump());
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_LuaToJsonDump)->Unit(benchmark::kMillisecond);

void BM_CppJsonDump(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CppRecords().dump());
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_CppJsonDump)->Unit(benchmark::kMillisecond);

/// The target ratio, the two run in turn so that other load on the machine hits both alike.
void BM_LuaJsonTarget(benchmark::State& state) {
  LuaRecords& r = Records();
  double lua = 0.0, cpp = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(LuaToJson(r.records).dump());
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(CppRecords().dump());
    const auto t2 = std::chrono::steady_clock::now();
    lua += std::chrono::duration<double>(t1 - t0).count();
    cpp += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["lua_vs_cpp"] = lua / cpp;
}
BENCHMARK(BM_LuaJsonTarget)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_JsonToLua(benchmark::State& state) {
  LuaRecords& r = Records();
  const std::string text = LuaToJson(r.records).dump();
  for (auto _ : state) {
    benchmark::DoNotOptimize(JsonToLua(nlohmann::json::parse(text), r.lua));
    r.lua.collect_garbage();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_JsonToLua)->Unit(benchmark::kMillisecond);

/// One `save` of a small value into a save file that already holds about 1 MB.
void BM_SaveIntoOneMegabyte(benchmark::State& state) {
  const auto root = std::filesystem::temp_directory_path() / "quorvane-perf-save";
  const auto previous = platform::GetEnv("APPDATA");
  platform::SetEnv("APPDATA", root.string());
  Scene scene;
  GameContext context;
  context.services.scene = &scene;
  context.title = "Save Perf";
  ScriptSystem scripts;
  scripts.StartLevel(context);
  ScriptSystem::Impl& impl = scripts.ImplForTests();
  nlohmann::json big = nlohmann::json::object();
  for (int i = 0; i < 20'000; ++i) big["key" + std::to_string(i)] = {{"score", i}, {"name", "player name"}};
  SaveJsonAtomic(impl.SaveFilePath(), big);
  const double bytes = static_cast<double>(std::filesystem::file_size(impl.SaveFilePath()));
  {
    const sol::object value = sol::make_object(impl.lua->lua_state(), 42);  // released before EndLevel
    for (auto _ : state) impl.SaveValue("score", value);
  }
  state.counters["file_bytes"] = bytes;
  scripts.EndLevel();
  std::filesystem::remove_all(root);
  if (previous) {
    platform::SetEnv("APPDATA", *previous);
  } else {
    platform::UnsetEnv("APPDATA");
  }
}
BENCHMARK(BM_SaveIntoOneMegabyte)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
