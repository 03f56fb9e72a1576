// The cost of the Entity position member: one on_update that reads and writes back the position
// of 10^4 entities, against the C++ loop of Scene::WorldMatrix and SetWorldMatrix that is the
// practical limit of the same work. The target is a ratio within 5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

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

/// Both loops in turn, so other load on the machine hits them alike.
void BM_EntityPositionRoundTrip(benchmark::State& state) {
  PoseRig rig;
  double script = 0.0, native = 0.0;
  for (auto _ : state) {
    script += rig.ScriptUpdate();
    native += rig.Native();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["lua_vs_cpp"] = script / native;
  state.counters["lua_us_per_entity"] = script / runs / kEntities * 1e6;
  state.counters["cpp_us_per_entity"] = native / runs / kEntities * 1e6;
}
BENCHMARK(BM_EntityPositionRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace qv
