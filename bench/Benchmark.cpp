// The benchmark's stages are not built yet: a "--benchmark" run says so and ends normally.
#include "bench/Benchmark.h"

#include "app/core/Log.h"

namespace qv {

void RunBenchmark(const BenchmarkServices& services) {
  Log(kLogWarn, "Benchmark: the benchmark stages are not part of this build");
}

}  // namespace qv
