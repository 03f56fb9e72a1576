// Ray scene figures. BuildBvh over 10^6 random triangles beside the practical limit, one pass
// computing their boxes and centroids (target: within 25x on one thread, bvh_vs_boxes <= 25 at
// pool:0; a binned build reads its primitives about log2(n / 4) times). RayScene::Build of
// 10,000 instances of 50 meshes (their trees cached) beside computing the 10,000 instance boxes
// alone (target: within 3x, build_vs_boxes <= 3), for a static scene and for one whose every
// instance moves each call. And the portable BVH build against the widest, in turns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "app/core/WorkerPool.h"
#include "perf/PathTurns.h"
#include "render/GlObjects.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "platform/ThreadTime.h"
#include "render/core/RayScene.h"
#include "scene/Scene.h"

namespace qv {
namespace {

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Processor time of the calling thread: steadier than the wall clock on a shared machine.
double ThreadCpuMs() { return platform::ThreadCpuSeconds() * 1e3; }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// Medians over the iterations of the measured work and of its baseline, the boxes, by the wall
// clock and in processor time, with their ratios.
void ReportMedians(benchmark::State& state, const std::string& name, const std::vector<double>& wallMs,
                   const std::vector<double>& cpuMs, const std::vector<double>& boxWallMs,
                   const std::vector<double>& boxCpuMs) {
  state.counters[name + " ms"] = Median(wallMs);
  state.counters["boxes ms"] = Median(boxWallMs);
  state.counters[name + "_vs_boxes"] = Median(wallMs) / Median(boxWallMs);
  state.counters[name + " cpu ms"] = Median(cpuMs);
  state.counters["boxes cpu ms"] = Median(boxCpuMs);
  state.counters[name + "_vs_boxes cpu"] = Median(cpuMs) / Median(boxCpuMs);
}

// Arg 0: on the calling thread alone, the figure the target is about. Arg 1: subtrees on the
// worker pool, reported beside it: wall time, and the processor time of all threads.
void BM_BuildBvhOfAMillionTriangles(benchmark::State& state) {
  const bool onPool = state.range(0) != 0;
  constexpr int kTriangles = 1'000'000;
  std::mt19937 random(3);
  std::uniform_real_distribution<float> at(-500.0f, 500.0f), edge(-0.5f, 0.5f);
  std::vector<glm::vec3> corners(kTriangles * 3);
  for (int t = 0; t < kTriangles; ++t) {
    const glm::vec3 p(at(random), at(random), at(random));
    for (int k = 0; k < 3; ++k) corners[t * 3 + k] = p + glm::vec3(edge(random), edge(random), edge(random));
  }
  std::vector<glm::vec3> mins(kTriangles), maxs(kTriangles), centroids(kTriangles);
  WorkerPool* const pool = onPool ? &WorkerPool::Instance() : nullptr;
  // Processor time of this thread alone, or of every thread when the pool helps.
  const auto cpuMs = [&] { return onPool ? platform::ProcessCpuSeconds() * 1e3 : ThreadCpuMs(); };
  // Wall time and processor time (steadier on a shared machine), medians over the iterations.
  std::vector<double> bvhMs, boxMs, bvhCpu, boxCpu;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    double cpu = ThreadCpuMs();
    for (int t = 0; t < kTriangles; ++t) {
      const glm::vec3 a = corners[t * 3], b = corners[t * 3 + 1], c = corners[t * 3 + 2];
      mins[t] = glm::min(a, glm::min(b, c));
      maxs[t] = glm::max(a, glm::max(b, c));
      centroids[t] = (mins[t] + maxs[t]) * 0.5f;
    }
    benchmark::DoNotOptimize(centroids.data());
    boxCpu.push_back(ThreadCpuMs() - cpu);
    boxMs.push_back(Ms(std::chrono::steady_clock::now() - start));
    std::vector<BvhNode> nodes;
    std::vector<uint32_t> order;
    start = std::chrono::steady_clock::now();
    cpu = cpuMs();
    BuildBvh(nodes, order, mins, maxs, 4, 0, pool);
    bvhCpu.push_back(cpuMs() - cpu);
    bvhMs.push_back(Ms(std::chrono::steady_clock::now() - start));
    benchmark::DoNotOptimize(nodes.data());
  }
  ReportMedians(state, "bvh", bvhMs, bvhCpu, boxMs, boxCpu);
}
BENCHMARK(BM_BuildBvhOfAMillionTriangles)
    ->ArgName("pool")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The portable build (two lanes) and the widest against each other in turns within one run, on
// this thread: a million triangles in one tree (arg 1), and the same split into 2,000 meshes of
// 500, as a level's meshes are built at load (arg 2000). Medians in processor time, and what the
// wide paths save.
void BM_BuildBvhPortableAgainstWidest(benchmark::State& state) {
  constexpr int kTriangles = 1'000'000;
  const int meshes = static_cast<int>(state.range(0));
  std::mt19937 random(3);
  std::uniform_real_distribution<float> at(-500.0f, 500.0f), edge(-0.5f, 0.5f);
  std::vector<glm::vec3> mins(kTriangles), maxs(kTriangles);
  for (int t = 0; t < kTriangles; ++t) {
    const glm::vec3 p(at(random), at(random), at(random));
    glm::vec3 lo(std::numeric_limits<float>::infinity()), hi(-std::numeric_limits<float>::infinity());
    for (int k = 0; k < 3; ++k) {
      const glm::vec3 c = p + glm::vec3(edge(random), edge(random), edge(random));
      lo = glm::min(lo, c);
      hi = glm::max(hi, c);
    }
    mins[t] = lo;
    maxs[t] = hi;
  }
  const BvhSplitLanes lanes[2] = {BvhSplitLanes::kTwo, WidestBvhSplitLanes()};
  const size_t per = kTriangles / static_cast<size_t>(meshes);
  std::vector<BvhNode> nodes;
  std::vector<uint32_t> order;
  perf::TimePathsInTurns(state, "portable", "widest", [&](int path) {
    SetBvhSplitLanes(lanes[path]);
    const double start = ThreadCpuMs();
    for (size_t m = 0; m < static_cast<size_t>(meshes); ++m) {
      nodes.clear();
      BuildBvh(nodes, order, std::span<const glm::vec3>(mins).subspan(m * per, per),
               std::span<const glm::vec3>(maxs).subspan(m * per, per), 4, 0, nullptr);
    }
    benchmark::DoNotOptimize(nodes.data());
    return ThreadCpuMs() - start;
  });
  SetBvhSplitLanes(WidestBvhSplitLanes());
}
BENCHMARK(BM_BuildBvhPortableAgainstWidest)
    ->ArgName("meshes")
    ->Arg(1)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);

// Arg 0: a static scene (what a level mostly is from frame to frame); arg 1: every instance moved
// before each call (the hash and the top level have to be redone in full).
void BM_RaySceneBuildOfTenThousandInstances(benchmark::State& state) {
  const bool moving = state.range(0) != 0;
  const bool glObjects = GlObjectsEnabled();
  SetGlObjectsEnabled(false);  // CPU meshes: no context here
  {
    Scene scene;
    std::vector<std::shared_ptr<Mesh>> meshes;
    for (int m = 0; m < 50; ++m) meshes.push_back(Mesh::MakeSphere(0.5f + 0.01f * m, 16, 8));
    auto material = std::make_shared<Material>();
    for (int i = 0; i < 10'000; ++i) {
      const Entity e =
          scene.CreateEntity("item", Transform{{float(i % 100) * 2.0f, float(i / 1000), float((i / 100) % 10) * 2.0f}});
      MeshRenderer r;
      r.parts.push_back({meshes[static_cast<size_t>(i % 50)], material});
      scene.registry.Emplace<MeshRenderer>(e, std::move(r));
    }
    scene.UpdateWorldTransforms();
    RayScene rays;
    rays.Build(scene);  // the mesh trees, once
    std::vector<double> buildMs, boxMs, buildCpuMs, boxCpuMs;
    float step = 0.001f;
    for (auto _ : state) {
      if (moving) {
        state.PauseTiming();
        for (Entity e : scene.registry.View<Transform, MeshRenderer>())
          scene.registry.Get<Transform>(e).position.y += step;
        step = -step;
        scene.UpdateWorldTransforms();
        state.ResumeTiming();
      }
      auto start = std::chrono::steady_clock::now();
      double cpuStart = ThreadCpuMs();
      std::vector<glm::vec3> lo, hi;
      lo.reserve(10'000);
      hi.reserve(10'000);
      for (Entity e : scene.registry.View<MeshRenderer, WorldTransform>()) {
        const glm::mat4& world = scene.registry.Get<WorldTransform>(e).matrix;
        const Mesh& mesh = *scene.registry.Get<MeshRenderer>(e).parts[0].mesh;
        glm::vec3 a(1e30f), b(-1e30f);
        for (int c = 0; c < 8; ++c) {
          const glm::vec3 corner((c & 1) ? mesh.BoundsMax().x : mesh.BoundsMin().x,
                                 (c & 2) ? mesh.BoundsMax().y : mesh.BoundsMin().y,
                                 (c & 4) ? mesh.BoundsMax().z : mesh.BoundsMin().z);
          const glm::vec3 p(world * glm::vec4(corner, 1.0f));
          a = glm::min(a, p);
          b = glm::max(b, p);
        }
        lo.push_back(a);
        hi.push_back(b);
      }
      benchmark::DoNotOptimize(lo.data());
      boxMs.push_back(Ms(std::chrono::steady_clock::now() - start));
      boxCpuMs.push_back(ThreadCpuMs() - cpuStart);
      start = std::chrono::steady_clock::now();
      cpuStart = ThreadCpuMs();
      benchmark::DoNotOptimize(rays.Build(scene));
      buildMs.push_back(Ms(std::chrono::steady_clock::now() - start));
      buildCpuMs.push_back(ThreadCpuMs() - cpuStart);
    }
    ReportMedians(state, "build", buildMs, buildCpuMs, boxMs, boxCpuMs);
  }
  SetGlObjectsEnabled(glObjects);
}
BENCHMARK(BM_RaySceneBuildOfTenThousandInstances)
    ->ArgName("moving")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

}  // namespace
}  // namespace qv
