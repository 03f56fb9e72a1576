// Shadow culling figures: the frame's visibility job with the four sun cascades plus the caster
// masks of 60 local shadow tiles over 10,000 items, beside the practical limit, a bare loop of
// the same box-against-planes tests over the same boxes and planes on one thread. Target: within
// 1.5x of the bare loop (cull_vs_bare <= 1.5).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "render/frame/Culling.h"
#include "render/frame/FrameGather.h"
#include "render/frame/ShadowAtlas.h"

namespace qv {
namespace {

// Times the renderer's culling calls and a hand-written loop over one shared set of boxes and
// frustum planes. Both inputs are built on first use, ahead of the timed loops, and are only read
// after that, so the benchmarks all test the same data. Two benchmarks time each side alone; the
// last runs both in every iteration and divides their summed times.
constexpr int kItems = 10'000;
constexpr int kTiles = 60;

// 10,000 unit boxes on a 100 x 100 grid, all casting shadows.
const GatheredFrame& Items() {
  static const GatheredFrame frame = [] {
    GatheredFrame f;
    for (int i = 0; i < kItems; ++i) {
      DrawItem item;
      item.entity = static_cast<Entity>(i);
      item.boxValid = 1;
      item.castsShadows = 1;
      item.drawn = 1;
      // Centres run from -50 to 49 in x and z, so neighbouring boxes touch, and each stands on y =
      // 0. Item 1234 lands at x = 34 - 50 = -16 and z = 12 - 50 = -38.
      item.boxCenter = glm::vec3(float(i % 100) - 50.0f, 0.5f, float(i / 100) - 50.0f);
      item.boxHalfExtents = glm::vec3(0.5f);
      f.items.push_back(item);
    }
    return f;
  }();
  return frame;
}

struct Planes {
  FrustumPlaneSet camera;
  std::array<FrustumPlaneSet, 4> cascades;
  std::vector<FrustumPlaneSet> tiles;
};

const Planes& AllPlanes() {
  static const Planes planes = [] {
    Planes p;
    p.camera = FrustumPlanes(glm::perspective(1.2f, 16.0f / 9.0f, 0.1f, 300.0f) *
                             glm::lookAt(glm::vec3(0, 2, 10), glm::vec3(0, 0, 0), glm::vec3(0, 1, 0)));
    const glm::mat4 sunView =
        glm::lookAt(glm::vec3(0), glm::normalize(glm::vec3(-0.4f, -0.8f, -0.3f)), glm::vec3(0, 1, 0));
    for (int k = 0; k < 4; ++k) {
      // Half-widths grow fourfold per cascade: 5, 20, 80, 320. The negative near distance reaches
      // behind the view's origin, towards the sun, so boxes well outside the square can still
      // count as casters. For k = 1 the depth range is -170 to 20.
      const float r = 5.0f * float(1 << (2 * k));
      p.cascades[k] = FrustumPlanes(glm::ortho(-r, r, -r, r, -r - 150.0f, r) * sunView);
    }
    for (int t = 0; t < kTiles; ++t) {
      GpuLight light;
      // Each tile gets its own light and uses one of that light's matrices, so the tiles spread
      // over the grid and over six directions. Tile 37 sits at x = 7 * 8 - 40 = 16, z = 3 * 12 -
      // 36 = 0 and takes index 37 % 6 = 1.
      light.posRange = glm::vec4(float(t % 10) * 8.0f - 40.0f, 3.0f, float(t / 10) * 12.0f - 36.0f, 10.0f);
      light.params.w = GpuLight::kPoint;
      p.tiles.push_back(FrustumPlanes(LightShadowTiles(light, 0.0f, 0, 0)[t % 6].viewProj));
    }
    return p;
  }();
  return planes;
}

void BM_CullWithCascadesAndTileMasks(benchmark::State& state) {
  const GatheredFrame& frame = Items();
  const Planes& planes = AllPlanes();
  FrameGather gather(nullptr);  // no history: every caster counts as moving
  Culling culling;
  TileCasters casters;
  for (auto _ : state) {
    benchmark::DoNotOptimize(culling.Run(frame, planes.camera, planes.cascades, true));
    for (const FrustumPlaneSet& tile : planes.tiles) {
      FindTileCasters(frame, gather, tile, casters);
      benchmark::DoNotOptimize(casters.mask.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_CullWithCascadesAndTileMasks)->Unit(benchmark::kMicrosecond);

void BM_BareBoxLoop(benchmark::State& state) {
  const GatheredFrame& frame = Items();
  const Planes& planes = AllPlanes();
  std::vector<uint32_t> flags(kItems);
  std::vector<uint8_t> mask(kItems);
  for (auto _ : state) {
    for (int i = 0; i < kItems; ++i) {
      const DrawItem& item = frame.items[i];
      uint32_t f = BoxIntersectsPlanes(planes.camera, item.boxCenter, item.boxHalfExtents) ? 1u : 0u;
      for (int k = 0; k < 4; ++k) {
        // Bit 0 is the camera and bits 1 to 4 are the cascades: a box seen by the camera and
        // cascades 2 and 3 gets 1 | 8 | 16 = 25.
        if (BoxIntersectsPlanes(planes.cascades[k], item.boxCenter, item.boxHalfExtents)) f |= 2u << k;
      }
      flags[i] = f;
    }
    for (const FrustumPlaneSet& tile : planes.tiles) {
      for (int i = 0; i < kItems; ++i) {
        mask[i] = BoxIntersectsPlanes(tile, frame.items[i].boxCenter, frame.items[i].boxHalfExtents) ? 1 : 0;
      }
      // The next tile overwrites the mask, so without this the compiler could drop the writes of
      // all but the last tile.
      benchmark::DoNotOptimize(mask.data());
    }
    benchmark::DoNotOptimize(flags.data());
  }
  // Counts boxes, not tests: each box meets 1 + 4 + 60 = 65 plane sets, so one iteration makes
  // 650,000 tests.
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_BareBoxLoop)->Unit(benchmark::kMicrosecond);

// Both once more, timed side by side, for the ratio.
void BM_CullVsBare(benchmark::State& state) {
  const GatheredFrame& frame = Items();
  const Planes& planes = AllPlanes();
  FrameGather gather(nullptr);
  Culling culling;
  TileCasters casters;
  std::vector<uint8_t> mask(kItems);
  using Clock = std::chrono::steady_clock;
  double cull = 0.0, bare = 0.0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    culling.Run(frame, planes.camera, planes.cascades, true);
    for (const FrustumPlaneSet& tile : planes.tiles) FindTileCasters(frame, gather, tile, casters);
    auto t1 = Clock::now();
    uint32_t any = 0;
    for (int i = 0; i < kItems; ++i) {
      const DrawItem& item = frame.items[i];
      // Summing the results gives the camera and cascade tests a value that is used below;
      // otherwise they could be optimised away.
      any += BoxIntersectsPlanes(planes.camera, item.boxCenter, item.boxHalfExtents);
      for (int k = 0; k < 4; ++k) any += BoxIntersectsPlanes(planes.cascades[k], item.boxCenter, item.boxHalfExtents);
    }
    for (const FrustumPlaneSet& tile : planes.tiles) {
      for (int i = 0; i < kItems; ++i)
        mask[i] = BoxIntersectsPlanes(tile, frame.items[i].boxCenter, frame.items[i].boxHalfExtents);
      benchmark::DoNotOptimize(mask.data());
    }
    benchmark::DoNotOptimize(any);
    auto t2 = Clock::now();
    cull += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["cull_vs_bare"] = bare > 0.0 ? cull / bare : 0.0;
}
BENCHMARK(BM_CullVsBare)->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
}  // namespace qv
