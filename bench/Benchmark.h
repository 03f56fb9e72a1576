#pragma once
// The benchmark run ("--benchmark"): stages that load, simulate and draw on the services the
// application has already started, and report their figures in the log. The application hands
// over its services; the benchmark owns none of them.
namespace qv {

class PhysicsWorld;
class Renderer;
class Scene;

/// The services a benchmark stage drives, all started and owned by the caller.
struct BenchmarkServices {
  Scene* scene = nullptr;
  Renderer* renderer = nullptr;
  PhysicsWorld* physics = nullptr;
};

/// Runs the whole benchmark on the caller's services.
void RunBenchmark(const BenchmarkServices& services);

}  // namespace qv
