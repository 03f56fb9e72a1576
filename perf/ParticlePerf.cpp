// The CPU part of a particle frame (slot ranges, emitter records, curve rows, order and sort
// jobs) for 4,096 emitters, the practical limit printed beside it: the bare copy of their 4,096
// records of 208 bytes into an upload buffer. The target is within 3x of the copy. The frame's
// figure is also given against a copy measured in the same run, by the wall clock ("x copy") and
// in processor time of the calling thread ("x copy cpu", steadier on a busy machine).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/ThreadTime.h"
#include "render/frame/ParticleFrame.h"
#include "scene/Scene.h"

namespace qv {
namespace {

constexpr int kEmitters = 4096;

void BuildEmitters(Scene& scene) {
  for (int i = 0; i < kEmitters; ++i) {
    ParticleEmitter e;
    e.maxParticles = 100 + i % 64;
    e.additive = i % 2 == 0;
    if (i % 8 == 0) e.colorCurve = {glm::vec4(1.0f), glm::vec4(0.5f), glm::vec4(0.0f)};
    const Entity entity = scene.CreateEntity(
        "Emitter", Transform{glm::vec3(static_cast<float>(i % 64), 0.0f, static_cast<float>(i / 64))});
    scene.registry.Emplace<ParticleEmitter>(entity, e);
  }
  scene.UpdateWorldTransforms();
}

/// Seconds of one call, by the wall clock and in processor time of this thread.
struct Seconds {
  double wall = 0.0;
  double cpu = 0.0;
};

/// Times `body` alone, once.
template <class Body>
Seconds Time(Body body) {
  const auto wallStart = std::chrono::steady_clock::now();
  const double cpuStart = platform::ThreadCpuSeconds();
  body();
  const double cpu = platform::ThreadCpuSeconds() - cpuStart;
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count(), cpu};
}

double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

/// The copy of 4,096 records into an upload buffer, median of many, measured now.
Seconds CopySeconds() {
  std::vector<EmitterRecord> records(kEmitters), upload(kEmitters);
  std::vector<double> wall, cpu;
  for (int round = 0; round < 200; ++round) {
    records[static_cast<size_t>(round)].box.x = static_cast<float>(round);
    const Seconds s = Time([&] {
      std::memcpy(upload.data(), records.data(), records.size() * sizeof(EmitterRecord));
      benchmark::DoNotOptimize(upload.data());
      benchmark::ClobberMemory();
    });
    wall.push_back(s.wall);
    cpu.push_back(s.cpu);
  }
  return {Median(wall), Median(cpu)};
}

void BM_ParticleFrame4096Emitters(benchmark::State& state) {
  Scene scene;
  BuildEmitters(scene);
  ParticleFrame frame;
  ParticleRangeAllocator allocator;
  const auto grow = [](uint64_t, uint64_t) { return true; };
  uint64_t counter = 0;
  std::vector<double> wall, cpu;
  for (auto _ : state) {
    // Emission is the frame loop's, before the renderer: it runs but is not timed. The camera
    // circles the emitters, so the draw order changes every frame.
    scene.UpdateParticleEmitters(1.0f / 60.0f);
    const float angle = static_cast<float>(counter % 360) * 0.0174533f;
    const glm::vec3 camera(32.0f + 40.0f * std::cos(angle), 2.0f, 32.0f + 40.0f * std::sin(angle));
    const Seconds s = Time([&] {
      frame.Prepare(scene, camera, ++counter, allocator, grow);
      benchmark::DoNotOptimize(frame.Records().data());
    });
    state.SetIterationTime(s.wall);
    wall.push_back(s.wall);
    cpu.push_back(s.cpu);
  }
  state.SetItemsProcessed(state.iterations() * kEmitters);
  const Seconds copy = CopySeconds();
  state.counters["median us"] = Median(wall) * 1e6;
  state.counters["median cpu us"] = Median(cpu) * 1e6;
  state.counters["copy us"] = copy.wall * 1e6;
  state.counters["copy cpu us"] = copy.cpu * 1e6;
  state.counters["x copy"] = Median(wall) / copy.wall;
  state.counters["x copy cpu"] = Median(cpu) / copy.cpu;
}
BENCHMARK(BM_ParticleFrame4096Emitters)->UseManualTime()->Unit(benchmark::kMicrosecond);

/// The practical limit: 4,096 records of 208 bytes copied into an upload buffer.
void BM_CopyEmitterRecords4096(benchmark::State& state) {
  const std::vector<EmitterRecord> records(kEmitters);
  std::vector<EmitterRecord> upload(kEmitters);
  for (auto _ : state) {
    std::memcpy(upload.data(), records.data(), records.size() * sizeof(EmitterRecord));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kEmitters);
}
BENCHMARK(BM_CopyEmitterRecords4096)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv
