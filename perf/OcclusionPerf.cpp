// Occlusion culling figures over 10,000 items with 48 occluders of 12,288 indices each: the whole
// pass in milliseconds, the rasterisation beside transforming the occluders' vertices alone, and
// the box tests beside the bare 8-corner transforms (both on one thread: the practical limits).
// Targets: raster_vs_transform <= 3 and test_vs_corners <= 3. The raster and the transforms also
// run alone, so that their CPU columns give the calling thread's processor time; the raster on
// the portable four-lane path too, where the processor has a wider one, and the whole pass on both
// in turns, with what the wide path saves.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "perf/PathTurns.h"
#include "platform/ThreadTime.h"
#include "render/frame/Culling.h"
#include "render/frame/FrameGather.h"
#include "render/frame/OccluderChunks.h"
#include "render/frame/OcclusionCulling.h"
#include "render/frame/OcclusionRaster.h"
#include "render/frame/RenderStats.h"
#include "scene/Camera.h"
#include "scene/RenderComponents.h"

namespace qv {
namespace {

constexpr int kItems = 10'000;
constexpr int kOccluders = 48;
using Clock = std::chrono::steady_clock;

// A 64 x 32 quad grid over [-1, 1]^2 at z = 0: 2145 vertices, 12,288 indices.
struct Grid {
  std::vector<glm::vec3> positions;
  std::vector<uint32_t> indices;
  Grid() {
    constexpr int kX = 64, kY = 32;
    for (int y = 0; y <= kY; ++y)
      for (int x = 0; x <= kX; ++x) positions.push_back({float(x) / kX * 2 - 1, float(y) / kY * 2 - 1, 0.0f});
    for (int y = 0; y < kY; ++y) {
      for (int x = 0; x < kX; ++x) {
        const uint32_t a = uint32_t(y * (kX + 1) + x), b = a + 1, c = a + kX + 1, d = c + 1;
        indices.insert(indices.end(), {a, b, d, a, d, c});
      }
    }
    boxes = BuildOccluderChunks(Describe(false));
  }
  // The wall as the renderers hand it over: with its boxes, which a mesh builds once and keeps.
  OccluderMesh Describe(bool withBoxes = true) const {
    return {positions.data(), sizeof(glm::vec3), positions.size(),
            indices.data(),   indices.size(),    withBoxes ? &boxes : nullptr};
  }
  OccluderChunks boxes;
};

const Grid& WallGrid() {
  static const Grid grid;
  return grid;
}

bool DescribeWall(const MeshPart& part, OccluderMesh& mesh) {
  if (!part.mesh) return false;
  mesh = WallGrid().Describe();
  return true;
}

// 48 walls 6 to 20 m ahead, spread over the view (frustum culling hands the pass only items in
// view, so every occluder it picks is at least partly on screen; their 1 to 2 pixel triangles are
// what a wall's coarsest level of detail of 12,288 indices gives on the 256 x 144 buffer), and
// 10,000 unit boxes behind and around them; the camera at the origin looking along -Z.
struct Scenario {
  std::shared_ptr<Mesh> wallMesh;  // a fake: an address DescribeWall never looks behind
  std::deque<MeshRenderer> renderers;
  std::deque<glm::mat4> worlds;
  GatheredFrame frame;
  std::vector<uint32_t> flags;
  Camera camera;
  glm::mat4 viewProj{1.0f};

  Scenario() {
    auto owner = std::make_shared<char>(0);
    wallMesh = std::shared_ptr<Mesh>(owner, reinterpret_cast<Mesh*>(owner.get()));
    camera.position = {0, 0, 0};
    viewProj = camera.Projection(16.0f / 9.0f) * camera.View();
    for (int w = 0; w < kOccluders; ++w) {
      // Centres within 80 % of the view's half width (1.245 d at fov 70 and 16:9) and height (0.7 d).
      const float d = 6.0f + float(w % 5) * 3.5f;
      const glm::vec3 centre((float(w % 8) - 3.5f) / 3.5f * 0.8f * 1.245f * d,
                             (float(w / 8) - 2.5f) / 2.5f * 0.8f * 0.7f * d, -d);
      Add(centre, {2.5f, 1.4f, 0.0f});
    }
    for (int i = 0; i < kItems; ++i) {
      const glm::vec3 centre(float(i % 100) * 1.2f - 60.0f, float((i / 100) % 10) * 1.5f - 7.0f,
                             -25.0f - float(i / 1000) * 4.0f);
      Add(centre, glm::vec3(0.5f));
    }
  }
  void Add(glm::vec3 centre, glm::vec3 half) {
    renderers.emplace_back();
    renderers.back().parts.push_back({wallMesh, nullptr});
    worlds.push_back(glm::scale(glm::translate(glm::mat4(1.0f), centre), glm::max(half, glm::vec3(1e-3f))));
    DrawItem item;
    item.world = &worlds.back();
    item.renderer = &renderers.back();
    item.parts = &renderers.back().parts;
    item.boxCenter = centre;
    item.boxHalfExtents = half;
    item.boxValid = item.drawn = 1;
    frame.items.push_back(item);
  }
  void ResetFlags() { flags.assign(frame.items.size(), Culling::kCameraBit); }
};

Scenario& Scene() {
  static Scenario scenario;
  return scenario;
}

// The walls in the order the pass rasterises them (falling score: the nearest first), taken from
// one run of the pass itself.
const std::vector<uint32_t>& PassOrder(Scenario& s) {
  static const std::vector<uint32_t> order = [&] {
    OcclusionCulling pass(DescribeWall);
    RenderStats stats;
    s.ResetFlags();
    pass.Run(s.frame, s.flags, s.viewProj, s.camera, stats);
    return pass.Occluders();
  }();
  return order;
}

// Begin, then the 48 walls rasterised as the pass would, in its order (without their boxes to
// show what the boxes save).
void DrawWalls(Scenario& s, OcclusionBuffer& buffer, bool withBoxes = true) {
  const OccluderMesh wall = WallGrid().Describe(withBoxes);
  buffer.Begin(s.viewProj);
  for (uint32_t w : PassOrder(s)) buffer.RasterizeMesh(wall, s.worlds[w]);
}

void BM_OcclusionPass(benchmark::State& state) {
  Scenario& s = Scene();
  OcclusionCulling pass(DescribeWall);
  RenderStats stats;
  double ms = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    s.ResetFlags();
    state.ResumeTiming();
    pass.Run(s.frame, s.flags, s.viewProj, s.camera, stats);
    ms += stats.occlusion_ms;
  }
  state.counters["pass_ms"] = ms / double(state.iterations());
  state.counters["occluders"] = stats.occluders;
  state.counters["occluded"] = stats.occluded;
}
BENCHMARK(BM_OcclusionPass)->Unit(benchmark::kMillisecond);

// The whole pass, a frame's share of it, on the portable four lanes and on the widest the
// processor has, in turns within one run (a shared machine's load then weighs on both alike):
// the medians of each in processor time of this thread, and what the wide path saves.
void BM_OcclusionPassFourAgainstWidest(benchmark::State& state) {
  Scenario& s = Scene();
  OcclusionCulling pass(DescribeWall);
  RenderStats stats;
  const RasterLanes lanes[2] = {RasterLanes::kFour, WidestRasterLanes()};
  perf::TimePathsInTurns(state, "four", "widest", [&](int path) {
    SetRasterLanes(lanes[path]);
    s.ResetFlags();
    const double start = platform::ThreadCpuSeconds();
    pass.Run(s.frame, s.flags, s.viewProj, s.camera, stats);
    return (platform::ThreadCpuSeconds() - start) * 1e3;
  });
  SetRasterLanes(WidestRasterLanes());
}
BENCHMARK(BM_OcclusionPassFourAgainstWidest)->Unit(benchmark::kMillisecond);

// The bare vertex transforms of the walls the pass picks, into `clip`: the practical limit the
// raster is set against. One function for both figures that time it, so that both time the same
// code: copies inlined into each benchmark ran up to a third apart from one build to the next as
// the code around them moved. Flattened, so that the transforms do not depend on the inliner:
// once glm's matrix-vector product was left out of line (more call sites in this file), each
// corner paid a store-forwarding stall and the corner baseline took ten times as long. Aligned to
// a cache line, so that its loop sits at the same place in the fetch blocks whatever code the
// linker puts before it: byte for byte the same loop ran a third slower in one build where it
// began 8 bytes into a line instead of 40.
[[gnu::noinline, gnu::flatten, gnu::aligned(64)]] void TransformWalls(Scenario& s, std::vector<glm::vec4>& clip) {
  const Grid& g = WallGrid();
  for (uint32_t w : PassOrder(s)) {
    const glm::mat4 m = s.viewProj * s.worlds[w];
    for (size_t v = 0; v < g.positions.size(); ++v) clip[v] = m * glm::vec4(g.positions[v], 1.0f);
    benchmark::DoNotOptimize(clip.data());
  }
}

// The occluders the pass picks, drawn into a buffer of its own beside the bare vertex transforms.
void BM_RasterVsTransform(benchmark::State& state) {
  Scenario& s = Scene();
  OcclusionBuffer buffer;
  std::vector<glm::vec4> clip(WallGrid().positions.size());
  double raster = 0.0, transform = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    DrawWalls(s, buffer);
    const auto t1 = Clock::now();
    TransformWalls(s, clip);
    const auto t2 = Clock::now();
    raster += std::chrono::duration<double>(t1 - t0).count();
    transform += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["raster_ms"] = raster * 1000.0 / double(state.iterations());
  state.counters["transform_ms"] = transform * 1000.0 / double(state.iterations());
  state.counters["raster_vs_transform"] = transform > 0.0 ? raster / transform : 0.0;
}
BENCHMARK(BM_RasterVsTransform)->Unit(benchmark::kMillisecond);

// The raster alone, on the lanes given (the CPU column is this thread's processor time).
void BM_Raster(benchmark::State& state, RasterLanes lanes, bool withBoxes) {
  SetRasterLanes(lanes);
  state.SetLabel(std::string(ActiveRasterLanes() == RasterLanes::kSixteen ? "sixteen lanes" : "four lanes") +
                 (withBoxes ? "" : ", no boxes"));
  Scenario& s = Scene();
  OcclusionBuffer buffer;
  for (auto _ : state) {
    DrawWalls(s, buffer, withBoxes);
    benchmark::DoNotOptimize(buffer.Level(0).data());
  }
  SetRasterLanes(WidestRasterLanes());
}
BENCHMARK_CAPTURE(BM_Raster, widest, RasterLanes::kSixteen, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Raster, four_lanes, RasterLanes::kFour, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Raster, widest_no_boxes, RasterLanes::kSixteen, false)->Unit(benchmark::kMillisecond);

// The bare vertex transforms of the same walls alone.
void BM_VertexTransform(benchmark::State& state) {
  Scenario& s = Scene();
  std::vector<glm::vec4> clip(WallGrid().positions.size());
  for (auto _ : state) TransformWalls(s, clip);
}
BENCHMARK(BM_VertexTransform)->Unit(benchmark::kMillisecond);

// Every item's box tested against the pyramid beside the bare 8-corner transforms.
[[gnu::flatten]] void BM_TestVsCorners(benchmark::State& state) {
  Scenario& s = Scene();
  OcclusionBuffer buffer;
  DrawWalls(s, buffer);
  buffer.BuildLevels();
  double test = 0.0, corners = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    uint32_t visible = 0;
    for (const DrawItem& item : s.frame.items) visible += buffer.TestBox(item.boxCenter, item.boxHalfExtents);
    const auto t1 = Clock::now();
    glm::vec4 sum(0.0f);
    for (const DrawItem& item : s.frame.items) {
      for (int c = 0; c < 8; ++c) {
        const glm::vec3 corner =
            item.boxCenter + item.boxHalfExtents * glm::vec3(c & 1 ? 1 : -1, c & 2 ? 1 : -1, c & 4 ? 1 : -1);
        const glm::vec4 p = s.viewProj * glm::vec4(corner, 1.0f);
        sum += p / p.w;
      }
    }
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(visible);
    benchmark::DoNotOptimize(sum);
    test += std::chrono::duration<double>(t1 - t0).count();
    corners += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["test_ms"] = test * 1000.0 / double(state.iterations());
  state.counters["corners_ms"] = corners * 1000.0 / double(state.iterations());
  state.counters["test_vs_corners"] = corners > 0.0 ? test / corners : 0.0;
}
BENCHMARK(BM_TestVsCorners)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
