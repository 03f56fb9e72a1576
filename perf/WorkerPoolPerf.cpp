// Worker-pool figures: the fixed cost of one ParallelFor (target: under 5 us) and the speed-up of
// a compute-bound loop of 10^6 elements over the same loop with the pool disabled, as QV_JOBS=0
// does (target: at least 0.7 x the hardware threads). Times are wall-clock: the caller sleeps while
// workers finish, so its CPU time says little.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "app/core/WorkerPool.h"

namespace qv {
namespace {

constexpr size_t kElements = 1'000'000;
constexpr size_t kGrain = 1024;

/// About 100 ns of dependent arithmetic per element, touching nothing but its own slot.
void Compute(std::vector<float>& out, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    uint32_t h = static_cast<uint32_t>(i) * 2654435761u;
    float x = 0.0f;
    for (int k = 0; k < 48; ++k) {
      h ^= h << 13;
      h ^= h >> 17;
      h ^= h << 5;
      x = x * 0.5f + static_cast<float>(h & 0xffff) * (1.0f / 65536.0f);
    }
    out[i] = x;
  }
}

void RunLoop(WorkerPool& pool, std::vector<float>& out) {
  pool.ParallelFor(out.size(), kGrain, [&](size_t begin, size_t end) { Compute(out, begin, end); });
  benchmark::DoNotOptimize(out.data());
  benchmark::ClobberMemory();
}

/// A loop with work for every thread but nothing to do in it: the pool's own cost per call.
void BM_EmptyParallelFor(benchmark::State& state) {
  auto& pool = WorkerPool::Instance();
  for (auto _ : state) {
    pool.ParallelFor(4096, 1, [](size_t begin, size_t end) { benchmark::DoNotOptimize(begin + end); });
  }
  state.counters["workers"] = static_cast<double>(pool.WorkerCount());
}
BENCHMARK(BM_EmptyParallelFor)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ComputeLoop(benchmark::State& state) {
  const bool parallel = state.range(0) != 0;
  WorkerPool disabled(1, false);
  auto& pool = parallel ? WorkerPool::Instance() : disabled;
  std::vector<float> out(kElements);
  for (auto _ : state) RunLoop(pool, out);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}
BENCHMARK(BM_ComputeLoop)->ArgName("parallel")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Both loops in turn, so that a machine busy with other work weighs on both alike.
void BM_ComputeSpeedUp(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  WorkerPool disabled(1, false);
  auto& pool = WorkerPool::Instance();
  std::vector<float> out(kElements);
  double serial = 0.0, parallel = 0.0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    RunLoop(disabled, out);
    auto t1 = Clock::now();
    RunLoop(pool, out);
    auto t2 = Clock::now();
    serial += std::chrono::duration<double>(t1 - t0).count();
    parallel += std::chrono::duration<double>(t2 - t1).count();
  }
  const double threads = std::thread::hardware_concurrency();
  state.counters["speed_up"] = serial / parallel;
  state.counters["hw_threads"] = threads;
  state.counters["target"] = 0.7 * threads;
}
BENCHMARK(BM_ComputeSpeedUp)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace qv
