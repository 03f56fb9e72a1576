// The cost of the Entity position member: one on_update that reads and writes back the position
// of 10^4 entities, against the C++ loop of Scene::WorldMatrix and SetWorldMatrix that is the
// practical limit of the same work. The target is a ratio within 5.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptSystem.h"
#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

constexpr int kEntities = 10'000;

/// A level of kEntities entities and one script that moves every one of them in place.
struct PoseRig {
  PoseRig() {
    for (int i = 0; i < kEntities; ++i) {
      entities.push_back(scene.CreateEntity("Box" + std::to_string(i), Transform{{float(i), 1.0f, 2.0f}}));
    }
    const Entity mover = scene.CreateEntity("Mover");
    scene.registry.Emplace<Script>(mover, Script{"mover.lua", R"(
      local boxes = find_all('Box')
      function on_update()
        for i = 1, #boxes do
          local e = boxes[i]
          e.position = e.position
        end
      end)"});
    context.services.scene = &scene;
    scripts.StartLevel(context);
  }
  ~PoseRig() { scripts.EndLevel(); }
  /// Seconds for one script update.
  double ScriptUpdate() {
    const auto start = std::chrono::steady_clock::now();
    scripts.Update(0.016f);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  /// Seconds for the same reads and writes in C++.
  double Native() {
    const auto start = std::chrono::steady_clock::now();
    for (Entity e : entities) scene.SetWorldMatrix(e, scene.WorldMatrix(e));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  Scene scene;
  GameContext context;
  ScriptSystem scripts;
  std::vector<Entity> entities;
};

/// Both loops in turn, so other load on the machine hits them alike. The ratio is the median of
/// the runs' own ratios: a run that another process interrupted moves a mean a long way, a median
/// hardly. The Lua runs include their share of garbage collection, which is steady (every run
/// leaves ten thousand vec3 values behind).
void BM_EntityPositionRoundTrip(benchmark::State& state) {
  PoseRig rig;
  std::vector<double> scripts, natives, ratios;
  for (auto _ : state) {
    scripts.push_back(rig.ScriptUpdate());
    natives.push_back(rig.Native());
    ratios.push_back(scripts.back() / natives.back());
  }
  auto median = [](std::vector<double>& values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  };
  state.counters["lua_vs_cpp"] = median(ratios);
  state.counters["lua_us_per_entity"] = median(scripts) / kEntities * 1e6;
  state.counters["cpp_us_per_entity"] = median(natives) / kEntities * 1e6;
}
BENCHMARK(BM_EntityPositionRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace
}  // namespace qv
