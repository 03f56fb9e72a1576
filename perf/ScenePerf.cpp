// World-transform figures: Scene::UpdateWorldTransforms over 10^6 root entities and over 10^5
// three-level hierarchies, each after every entity moved and again with nothing changed, and
// the practical limit: a raw loop composing the same TRS matrices from a plain array. Targets:
// roots within 2x of the raw loop per entity with all threads (roots_vs_raw <= 2), and a call
// with nothing changed at least 10x cheaper than one after everything moved (unchanged_gain >= 10).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/core/WorkerPool.h"
#include "scene/Scene.h"

namespace qv {
namespace {

constexpr int kRoots = 1'000'000;
constexpr int kHierarchies = 100'000;

Transform Pose(int i) {
  Transform t;
  t.position = glm::vec3(float(i % 1000), float(i / 1000), 0.0f);
  t.rotation = glm::angleAxis(float(i) * 0.001f, glm::vec3(0.0f, 1.0f, 0.0f));
  t.scale = glm::vec3(1.0f + float(i % 7) * 0.1f);
  return t;
}

/// 10^6 roots, built once and updated once.
Scene& RootScene() {
  static std::unique_ptr<Scene> scene = [] {
    auto s = std::make_unique<Scene>();
    for (int i = 0; i < kRoots; ++i) s->CreateEntity("Root", Pose(i));
    s->UpdateWorldTransforms();
    return s;
  }();
  return *scene;
}

/// 10^5 chains of root, child and grandchild, built once and updated once.
Scene& HierarchyScene() {
  static std::unique_ptr<Scene> scene = [] {
    auto s = std::make_unique<Scene>();
    for (int i = 0; i < kHierarchies; ++i) {
      const Entity root = s->CreateEntity("Root", Pose(i));
      const Entity child = s->CreateEntity("Child", Pose(i + 1));
      s->registry.Emplace<Parent>(child, root);
      const Entity grandchild = s->CreateEntity("Grandchild", Pose(i + 2));
      s->registry.Emplace<Parent>(grandchild, child);
    }
    s->UpdateWorldTransforms();
    return s;
  }();
  return *scene;
}

/// Moves every root a little, so the next update recomputes everything.
void MoveRoots(Scene& scene) {
  for (Entity e : scene.registry.View<Transform>(Exclude<Parent>))
    scene.registry.Get<Transform>(e).position.y += 0.001f;
}

/// The practical limit: the same matrices from a plain array into a plain array.
struct RawArrays {
  std::vector<Transform> transforms;
  std::vector<glm::mat4> matrices;
  RawArrays() : matrices(kRoots) {
    transforms.reserve(kRoots);
    for (int i = 0; i < kRoots; ++i) transforms.push_back(Pose(i));
  }
  void Run(WorkerPool& pool) {
    pool.ParallelFor(transforms.size(), Scene::kRootBatch, [this](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) matrices[i] = transforms[i].Matrix();
    });
    benchmark::DoNotOptimize(matrices.data());
    benchmark::ClobberMemory();
  }
};

void BM_UpdateRootsAllMoved(benchmark::State& state) {
  Scene& scene = RootScene();
  for (auto _ : state) {
    state.PauseTiming();
    MoveRoots(scene);
    state.ResumeTiming();
    scene.UpdateWorldTransforms();
  }
  state.SetItemsProcessed(state.iterations() * kRoots);
}
BENCHMARK(BM_UpdateRootsAllMoved)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpdateRootsUnchanged(benchmark::State& state) {
  Scene& scene = RootScene();
  for (auto _ : state) scene.UpdateWorldTransforms();
  state.SetItemsProcessed(state.iterations() * kRoots);
}
BENCHMARK(BM_UpdateRootsUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpdateHierarchiesAllMoved(benchmark::State& state) {
  Scene& scene = HierarchyScene();
  for (auto _ : state) {
    state.PauseTiming();
    MoveRoots(scene);
    state.ResumeTiming();
    scene.UpdateWorldTransforms();
  }
  state.SetItemsProcessed(state.iterations() * kHierarchies * 3);
}
BENCHMARK(BM_UpdateHierarchiesAllMoved)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpdateHierarchiesUnchanged(benchmark::State& state) {
  Scene& scene = HierarchyScene();
  for (auto _ : state) scene.UpdateWorldTransforms();
  state.SetItemsProcessed(state.iterations() * kHierarchies * 3);
}
BENCHMARK(BM_UpdateHierarchiesUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawTrsLoop(benchmark::State& state) {
  WorkerPool serial(1, false);
  WorkerPool& pool = state.range(0) != 0 ? WorkerPool::Instance() : serial;
  RawArrays raw;
  for (auto _ : state) raw.Run(pool);
  state.SetItemsProcessed(state.iterations() * kRoots);
}
BENCHMARK(BM_RawTrsLoop)->ArgName("parallel")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The target ratios, with the compared loops run in turn so that other load on the machine
/// weighs on both alike.
void BM_WorldTransformTargets(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Scene& scene = RootScene();
  RawArrays raw;
  WorkerPool& pool = WorkerPool::Instance();
  double moved = 0.0, unchanged = 0.0, rawTime = 0.0;
  for (auto _ : state) {
    MoveRoots(scene);
    const auto t0 = Clock::now();
    scene.UpdateWorldTransforms();
    const auto t1 = Clock::now();
    scene.UpdateWorldTransforms();
    const auto t2 = Clock::now();
    raw.Run(pool);
    const auto t3 = Clock::now();
    moved += std::chrono::duration<double>(t1 - t0).count();
    unchanged += std::chrono::duration<double>(t2 - t1).count();
    rawTime += std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["roots_vs_raw"] = moved / rawTime;
  state.counters["unchanged_gain"] = moved / unchanged;
}
BENCHMARK(BM_WorldTransformTargets)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace qv
