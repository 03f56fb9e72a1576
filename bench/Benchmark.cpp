// The benchmark's stages are not built yet: a "--benchmark" run says so and ends normally.
#include "app/Application.h"
#include "app/Log.h"

namespace qv {

void Application::RunBenchmark() {
  Log(kLogWarn, "Benchmark: the benchmark stages are not part of this build");
}

}  // namespace qv
