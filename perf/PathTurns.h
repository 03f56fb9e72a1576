#pragma once
// A portable path and the widest the processor has, timed in turns within one run: on a shared
// machine the load then weighs on both alike, where two runs one after the other see different
// loads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qv::perf {

/// Each iteration runs `timed(path)` once for each path (0 portable, 1 widest), the first in
/// alternate turns; `timed` pins its path and returns the milliseconds it took. Reports the medians
/// as "<portable> cpu ms" and "<widest> cpu ms", and "saved %": what the widest saves of the
/// portable figure.
template <class Timed>
void TimePathsInTurns(benchmark::State& state, const std::string& portable, const std::string& widest, Timed timed) {
  std::vector<double> ms[2];
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const int path = (k + turn) % 2;
      ms[path].push_back(timed(path));
    }
    ++turn;
  }
  double median[2];
  for (int path = 0; path < 2; ++path) {
    std::sort(ms[path].begin(), ms[path].end());
    median[path] = ms[path].empty() ? 0.0 : ms[path][ms[path].size() / 2];
  }
  state.counters[portable + " cpu ms"] = median[0];
  state.counters[widest + " cpu ms"] = median[1];
  state.counters["saved %"] = median[0] > 0.0 ? 100.0 * (median[0] - median[1]) / median[0] : 0.0;
}

}  // namespace qv::perf
