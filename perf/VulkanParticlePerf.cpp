// GPU particles on Vulkan (run under xvfb-run). The CPU time of `VkRenderer::UpdateParticles` for
// 1000 emitters beside a loop that only fills the same 1000 step records (target: within 2x), the
// loop timed both in the same place of the frame as the call and alone in a tight loop (warm),
// and the GPU time of the simulation, the sort and the particle pass for 100 alpha-blended
// emitters of 4096 particles at 1280 x 720, reported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <glm/trigonometric.hpp>

#include "perf/VulkanRun.h"
#include "platform/ThreadTime.h"
#include "render/frame/ParticleFrame.h"

namespace qv {
namespace {

constexpr int kCpuEmitters = 1000;

/// `count` emitters on a grid in front of the camera; every eighth has a colour curve.
void AddEmitters(Scene& scene, int count, int maximum, bool allAlpha) {
  for (int i = 0; i < count; ++i) {
    ParticleEmitter e;
    e.maxParticles = maximum;
    e.rate = static_cast<float>(maximum);  // a life of 2 s fills about half the ring
    e.additive = !allAlpha && i % 2 == 0;
    if (i % 8 == 0) e.colorCurve = {glm::vec4(1.0f), glm::vec4(0.5f), glm::vec4(0.0f)};
    const glm::vec3 at(static_cast<float>(i % 10) * 2.0f - 9.0f, 0.0f, -5.0f - static_cast<float>(i / 10) * 2.0f);
    scene.registry.Emplace<ParticleEmitter>(scene.CreateEntity("Emitter", Transform{at}), e);
  }
  scene.UpdateWorldTransforms();
}

/// The floor under the call's figure: the same records filled from their emitters and matrices
/// and nothing else (no slot ranges, curves, order or upload).
void FillRecords(const Scene& scene, std::vector<EmitterRecord>& records) {
  const glm::vec3 gravity = scene.settings.gravity;
  records.clear();
  for (Entity e : scene.registry.View<ParticleEmitter, WorldTransform>()) {
    const ParticleEmitter& p = scene.registry.Get<ParticleEmitter>(e);
    EmitterRecord& r = records.emplace_back();
    r.matrix = scene.registry.Get<WorldTransform>(e).matrix;
    r.box = glm::vec4(p.box, std::cos(glm::radians(p.spread)));
    r.motion = glm::vec4(p.speed, p.speedRandom, p.life, p.lifeRandom);
    r.forces = glm::vec4(gravity * p.gravity, p.drag);
    r.range = glm::uvec4(0u, static_cast<uint32_t>(p.maxParticles), 0u, static_cast<uint32_t>(p.pendingCount));
    r.step = glm::vec4(p.pendingTime, 0.0f, 0.0f, 0.0f);
    r.shape = glm::vec4(static_cast<float>(p.shape), p.radius, p.noise, p.noiseScale);
    r.swirl = glm::vec4(p.vortex, p.attract, 0.0f, 0.0f);
    r.ground = glm::vec4(static_cast<float>(p.collide), p.floor, p.bounce, p.friction);
  }
}

void BM_VulkanUpdateParticles1000Emitters(benchmark::State& state) {
  VulkanRun run(320, 240);
  if (!run.ok) {
    state.SkipWithError("no Vulkan device (run under xvfb-run)");
    return;
  }
  Scene scene;
  AddEmitters(scene, kCpuEmitters, 64, false);
  const Camera camera;
  const float clear[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  std::vector<double> walls, cpus;  // seconds of each call
  std::vector<double> fills;        // processor seconds of the fill loop in the same place
  std::vector<EmitterRecord> records;
  records.reserve(kCpuEmitters);
  walls.reserve(state.max_iterations);
  cpus.reserve(state.max_iterations);
  int frame = 0;
  for (auto _ : state) {
    scene.UpdateParticleEmitters(1.0f / 60.0f);
    if (!run.ctx.BeginFrame()) {
      state.SkipWithError("no frame");
      return;
    }
    // Every other frame the fill loop runs first, where the call runs, after the same frame's
    // work: the caches and address translations then hold for it what they hold for the call.
    // That frame's call, warmed by the loop, is timed for the benchmark's mean but not counted.
    const bool fillFrame = ++frame % 2 == 0;
    if (fillFrame) {
      const double fillStart = platform::ThreadCpuSeconds();
      FillRecords(scene, records);
      benchmark::DoNotOptimize(records.data());
      benchmark::ClobberMemory();
      fills.push_back(platform::ThreadCpuSeconds() - fillStart);
    }
    const double cpuStart = platform::ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    run.renderer.UpdateParticles(run.ctx.CommandBuffer(), scene, camera);
    const auto end = std::chrono::steady_clock::now();
    const double cpu = platform::ThreadCpuSeconds() - cpuStart;
    ClearCurrentImage(run.ctx, clear);
    run.ctx.EndFrame();
    const double wall = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(wall);
    if (!fillFrame) {
      walls.push_back(wall);
      cpus.push_back(cpu);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCpuEmitters);
  // The device's own threads run beside the call on a shared machine: the wall clock carries
  // every time the call was descheduled. The calling thread's processor time is what the call
  // costs; its median and fastest call are the figures, and the median against the fill loop's
  // in the same place of the frame.
  if (!walls.empty()) {
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    state.counters["median_us"] = walls[walls.size() / 2] * 1e6;
    state.counters["fastest_us"] = walls.front() * 1e6;
    state.counters["cpu_median_us"] = cpus[cpus.size() / 2] * 1e6;
    state.counters["cpu_fastest_us"] = cpus.front() * 1e6;
  }
  if (!fills.empty() && !cpus.empty()) {
    std::sort(fills.begin(), fills.end());
    state.counters["fill_in_frame_cpu_median_us"] = fills[fills.size() / 2] * 1e6;
    state.counters["x_fill_in_frame_cpu"] = cpus[cpus.size() / 2] / fills[fills.size() / 2];
  }
}
// Each iteration is a whole frame on the device: a fixed count keeps the run short.
BENCHMARK(BM_VulkanUpdateParticles1000Emitters)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

/// The fill loop alone, again and again: its records and emitters stay in the caches.
void BM_FillEmitterRecords1000(benchmark::State& state) {
  Scene scene;
  AddEmitters(scene, kCpuEmitters, 64, false);
  std::vector<EmitterRecord> records;
  records.reserve(kCpuEmitters);
  for (auto _ : state) {
    FillRecords(scene, records);
    benchmark::DoNotOptimize(records.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCpuEmitters);
}
BENCHMARK(BM_FillEmitterRecords1000)->Unit(benchmark::kMicrosecond);

/// The GPU's time for `count` emitters of `maximum` slots after a second of emitting: the
/// simulation passes, keys and sort, then the sprites.
void ParticleGpuTime(benchmark::State& state, int count, int maximum, bool allAlpha) {
  VulkanRun run(1280, 720);
  if (!run.ok) {
    state.SkipWithError("no Vulkan device (run under xvfb-run)");
    return;
  }
  run.renderer.settings.aa = AntiAliasing::Off;
  Camera camera;
  camera.position = {0.0f, 2.0f, 6.0f};
  Scene scene;
  AddEmitters(scene, count, maximum, allAlpha);
  float simulation = 0.0f, pass = 0.0f;
  uint32_t particles = 0;
  for (auto _ : state) {
    run.renderer.StartLevel();
    for (int i = 0; i < 60; ++i) {
      scene.UpdateParticleEmitters(1.0f / 60.0f);
      run.Frame(scene, camera);
    }
    simulation = run.Section("particle simulation");
    pass = run.Section("transparent + particles");
    particles = run.renderer.Report().stats.particles;
  }
  state.counters["live_particles"] = particles;
  state.counters["simulation_and_sort_ms"] = simulation;
  state.counters["particle_pass_ms"] = pass;
  state.counters["total_ms"] = simulation + pass;
  std::printf("particles: %u live, simulation + sort %.3f ms, particle pass %.3f ms, total %.3f ms\n", particles,
              static_cast<double>(simulation), static_cast<double>(pass), static_cast<double>(simulation + pass));
}
void BM_VulkanParticleGpuTime100AlphaEmitters(benchmark::State& state) { ParticleGpuTime(state, 100, 4096, true); }
BENCHMARK(BM_VulkanParticleGpuTime100AlphaEmitters)->Unit(benchmark::kMillisecond)->Iterations(1);

/// The benchmark's particles stage in size: 30 emitters of 4,000, half of them blended and sorted,
/// none a sub-emitter, where the sort weighs less and the simulation's passes more.
void BM_VulkanParticleGpuTime30Emitters(benchmark::State& state) { ParticleGpuTime(state, 30, 4000, false); }
BENCHMARK(BM_VulkanParticleGpuTime30Emitters)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qv
