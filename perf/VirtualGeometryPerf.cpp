// Virtual-geometry build figures: the hierarchy of a 10^6-triangle height field beside the least
// any hierarchy costs, one meshlet split plus one simplification of the whole mesh to half.
// Target: the build within 4x of that floor (printed as "ratio").
#include <benchmark/benchmark.h>
#include <meshoptimizer.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "render/core/Mesh.h"
#include "render/core/VirtualGeometry.h"

namespace qv {
namespace {

// Builds a wavy grid mesh once, then times VirtualGeometry::Build on it and, straight after, the
// two meshoptimizer calls that make up the floor. Both sides read the same vertex and index
// arrays. Times are assigned rather than summed, which fits the single iteration registered at the
// end; with more, the last one would be reported.
constexpr int kColumns = 1000, kRows = 500;  // 10^6 triangles

struct Field {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
};

const Field& MillionTriangles() {
  static const Field field = [] {
    Field f;
    for (int z = 0; z <= kRows; ++z) {
      for (int x = 0; x <= kColumns; ++x) {
        Vertex v;
        v.position = {x * 0.1f, 0.5f * std::sin(x * 0.05f) * std::cos(z * 0.07f), z * 0.1f};
        f.vertices.push_back(v);
      }
    }
    const uint32_t stride = kColumns + 1;
    for (uint32_t z = 0; z < kRows; ++z) {
      for (uint32_t x = 0; x < kColumns; ++x) {
        // Vertex rows hold 1001 entries, one more than the cells. Cell x = 2, z = 1 gives a =
        // 1003, b = 1004, c = 2004, d = 2005. Both triangles wind so that their normals point up,
        // towards +y.
        const uint32_t a = z * stride + x, b = a + 1, c = a + stride, d = c + 1;
        f.indices.insert(f.indices.end(), {a, c, b, b, c, d});
      }
    }
    return f;
  }();
  return field;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_VirtualGeometryBuildMillionTriangles(benchmark::State& state) {
  const Field& f = MillionTriangles();
  const float* positions = &f.vertices[0].position.x;
  double build = 0.0, floor = 0.0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const VirtualGeometry vg = VirtualGeometry::Build(f.vertices, f.indices);
    build = Seconds(start);
    benchmark::DoNotOptimize(vg.clusters.data());

    start = std::chrono::steady_clock::now();
    // Worst-case meshlet count for at most 64 vertices and 124 triangles each; the three arrays
    // must hold that many. Their allocation is part of the floor's time.
    const size_t bound = meshopt_buildMeshletsBound(f.indices.size(), 64, 124);
    std::vector<meshopt_Meshlet> meshlets(bound);
    std::vector<unsigned int> meshletVertices(bound * 64);
    std::vector<unsigned char> meshletTriangles(bound * 124 * 3);
    meshopt_buildMeshlets(meshlets.data(), meshletVertices.data(), meshletTriangles.data(), f.indices.data(),
                          f.indices.size(), positions, f.vertices.size(), sizeof(Vertex), 64, 124, 0.25f);
    // Simplification may need room for the full index count while it works, not just the target,
    // so the buffer starts at full size and is cut to the returned count. The target is 3,000,000
    // / 6 * 3 = 1,500,000 indices, a whole number of triangles, and the huge error limit leaves
    // that count as the goal.
    std::vector<uint32_t> half(f.indices.size());
    float error = 0.0f;
    half.resize(meshopt_simplify(half.data(), f.indices.data(), f.indices.size(), positions, f.vertices.size(),
                                 sizeof(Vertex), f.indices.size() / 6 * 3, 1e30f, 0, &error));
    floor = Seconds(start);
    benchmark::DoNotOptimize(half.data());
    state.counters["clusters"] = static_cast<double>(vg.clusters.size());
    state.counters["levels"] = vg.levels;
  }
  state.counters["build_ms"] = build * 1e3;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["ratio"] = build / floor;
  std::printf("virtual geometry build %.0f ms, meshlets + one simplify %.0f ms, ratio %.2f (target 4)\n", build * 1e3,
              floor * 1e3, build / floor);
}
BENCHMARK(BM_VirtualGeometryBuildMillionTriangles)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qv
