// Level start on a large level of static mesh bodies, the figures a player feels as start-up and
// memory: 2,000 objects, each its own mesh (boxes of 588 and spheres of 480 triangles, about
// 1.07 M triangles, like the peer-comparison level), the physics world's colliders
// (PhysicsWorld::StartLevel) and the navigation mesh (Navigation::Build). Each reports the heap
// it keeps afterwards ("held MB", from malloc's own count, independent of machine load) beside
// its time. The physics start also runs on the same level made of copies: every object still its
// own mesh, but of 22 shapes only (objects duplicated in an editor with their mesh data). With
// QV_PERF_LEVEL naming a level file, the file's reading done ahead beside the load reading it.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/WorkerPool.h"
#include "platform/Environment.h"
#include "render/GlObjects.h"
#include "render/core/Mesh.h"
#include "scene/Scene.h"
#include "scene/import/SceneLoading.h"
#include "sim/Navigation.h"
#include "sim/PhysicsWorld.h"

namespace qv {
namespace {

constexpr int kObjects = 2000;

/// Heap in use, small blocks and large (mapped) ones.
double HeapMb() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

/// A 50 x 40 grid of static mesh bodies on a floor; every object gets a mesh of its own, of a
/// size of its own or (shapes > 0) one of that many.
void BuildLevel(Scene& scene, int shapes) {
  SetGlObjectsEnabled(false);
  const Entity floor = scene.CreateEntity("Floor", Transform{{0, -0.5f, 0}});
  scene.registry.Emplace<MeshRenderer>(floor).parts.push_back({Mesh::MakeBox({110, 0.5f, 90}, 1.0f), nullptr});
  scene.registry.Emplace<PhysicsBody>(floor).shape = BodyShape::Mesh;
  for (int i = 0; i < kObjects; ++i) {
    const float size = 1.0f + 0.0001f * static_cast<float>(shapes > 0 ? i % shapes : i);
    std::shared_ptr<Mesh> mesh =
        i % 2 ? Mesh::MakeSphere(0.5f * size, 20, 12) : Mesh::MakeBox(glm::vec3(0.5f * size), 1.0f);
    const glm::vec3 at(-100.0f + 4.0f * static_cast<float>(i % 50), 0.5f, -80.0f + 4.0f * static_cast<float>(i / 50));
    const Entity entity = scene.CreateEntity("Object", Transform{at});
    scene.registry.Emplace<MeshRenderer>(entity).parts.push_back({std::move(mesh), nullptr});
    PhysicsBody& body = scene.registry.Emplace<PhysicsBody>(entity);
    body.type = BodyType::Static;
    body.shape = BodyShape::Mesh;
  }
  scene.UpdateWorldTransforms();
}

/// Times `start` on a fresh subsystem per iteration and reports the heap it holds afterwards;
/// making and destroying the subsystem is not timed.
template <class Subsystem, class Start>
void MeasureStart(benchmark::State& state, Start start, int shapes = 0) {
  Scene scene;
  BuildLevel(scene, shapes);
  double held = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    auto subsystem = std::make_unique<Subsystem>();
    const double before = HeapMb();
    state.ResumeTiming();
    start(*subsystem, scene);
    state.PauseTiming();
    held = HeapMb() - before;
    subsystem.reset();
    state.ResumeTiming();
  }
  state.counters["held MB"] = held;
}

void BM_LevelStartPhysics(benchmark::State& state) {
  MeasureStart<PhysicsWorld>(state, [](PhysicsWorld& world, Scene& scene) { world.StartLevel(scene); });
}
BENCHMARK(BM_LevelStartPhysics)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LevelStartPhysicsOfCopies(benchmark::State& state) {
  MeasureStart<PhysicsWorld>(
      state, [](PhysicsWorld& world, Scene& scene) { world.StartLevel(scene); }, 22);
}
BENCHMARK(BM_LevelStartPhysicsOfCopies)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LevelStartNavigation(benchmark::State& state) {
  MeasureStart<Navigation>(state, [](Navigation& navigation, Scene& scene) { navigation.Build(scene); });
}
BENCHMARK(BM_LevelStartNavigation)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same build on the calling thread alone: beside the one above, what the worker pool gains
// (walkable input, tile layers and navigation-mesh tiles all run on it).
void BM_LevelStartNavigationOneThread(benchmark::State& state) {
  WorkerPool oneThread(1, false);
  MeasureStart<Navigation>(state, [&](Navigation& navigation, Scene& scene) { navigation.Build(scene, oneThread); });
}
BENCHMARK(BM_LevelStartNavigationOneThread)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The level file's part of the start on the file QV_PERF_LEVEL names (skipped without it): the
// load reading the file itself, beside the read done ahead on a thread of its own with its own
// pool (what overlaps the window's and renderer's start) and the load that then only imports.
// "main_thread_ms" is what the main thread still waits for with the read done ahead.
void BM_LevelFileReadAhead(benchmark::State& state) {
  const std::optional<std::string> path = platform::GetEnv("QV_PERF_LEVEL");
  if (!path) {
    state.SkipWithError("set QV_PERF_LEVEL to a level file");
    return;
  }
  SetGlObjectsEnabled(false);
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
  };
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    {
      Scene scene;
      LoadLevel(scene, *path);
    }
    state.counters["load_alone_ms"] = ms(start);
    start = Clock::now();
    std::shared_ptr<LevelFile> read =
        std::async(std::launch::async, [&] {
          WorkerPool pool(WorkerPool::WorkerCountFor(std::thread::hardware_concurrency()), true);
          return ReadLevelFile(*path, pool);
        }).get();
    state.counters["read_ahead_ms"] = ms(start);
    start = Clock::now();
    {
      Scene scene;
      LoadLevel(scene, *path, nullptr, read.get());
    }
    state.counters["main_thread_ms"] = ms(start);
  }
}
BENCHMARK(BM_LevelFileReadAhead)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace qv
