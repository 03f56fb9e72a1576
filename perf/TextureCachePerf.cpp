// Texture loading figures over a generated level of 16 PNG textures of 1024 x 1024 (8 quads, each
// with a base colour and a normal map), GL objects off: llvmpipe decompresses BPTC in software, so
// uploads would say nothing of the cache.
//   TextureDecodeSerial       the 16 images read and decoded one after another on one thread (c)
//   TextureLoadLevelCooked    LoadLevel with a texture cache holding all 16 (a)
//   TextureLoadLevelDecoded   LoadLevel without one: the images decode on the worker pool (b)
// Targets: (a) at most 0.1 x (c); (b) at most 0.5 x (c) with 4 or more workers. The loads print
// their time over (c) as x_serial_decode (run the serial benchmark first, as the default order
// does). Without targets, when a display is there (xvfb-run): both loads with GL objects
// (TextureLoadLevelCookedGl, TextureLoadLevelDecodedGl) and the cook (TextureCook, with
// ms_per_texture).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "app/Window.h"
#include "app/core/WorkerPool.h"
#include "render/GlObjects.h"
#include "scene/import/Cooker.h"
#include "scene/import/SceneLoading.h"
#include "scene/Scene.h"
#include "tests/support/CacheFile.h"
#include "tests/support/TempDir.h"
#include "tests/support/TexturedLevel.h"

namespace qv {
namespace {

constexpr int kImages = 16;
constexpr int kSide = 1024;

/// Written once, on first use.
struct PerfLevel {
  PerfLevel() {
    std::vector<test::TexturedMaterial> materials;
    for (int m = 0; m < kImages / 2; ++m) materials.push_back({2 * m, -1, 2 * m + 1});
    cooked = test::WriteTexturedLevel(dir / "cooked.gltf", std::vector<std::pair<int, int>>(kImages, {kSide, kSide}),
                                      materials);
    plain = (dir / "plain.gltf").string();
    std::filesystem::copy_file(cooked, plain);
    test::CacheLayout layout;
    for (int i = 0; i < kImages; ++i)
      layout.entries.push_back(
          {static_cast<uint32_t>(i), static_cast<uint8_t>(i % 2 == 0), test::CacheChain(kSide, kSide)});
    dir.Write("cooked.qvcache", test::CacheBytes(layout, cook::LevelHash(cooked)));
  }

  test::TempDir dir;
  std::string cooked;  // with a cache (filler blocks of the right sizes)
  std::string plain;   // the same level under another name, without one
};

const PerfLevel& Level() {
  static const PerfLevel level;
  return level;
}

double gSerialDecodeSeconds = 0;

void ReportAgainstSerial(benchmark::State& state, double seconds) {
  if (gSerialDecodeSeconds > 0) state.counters["x_serial_decode"] = seconds / gSerialDecodeSeconds;
  state.counters["workers"] = double(WorkerPool::Instance().WorkerCount());
}

void LoadLevels(benchmark::State& state, const std::string& path, bool report) {
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Scene scene;
    if (!LoadLevel(scene, path)) state.SkipWithError("LoadLevel failed");
    benchmark::DoNotOptimize(scene.registry.Size());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (report && state.iterations() > 0) ReportAgainstSerial(state, seconds / double(state.iterations()));
}

void BM_TextureDecodeSerial(benchmark::State& state) {
  const PerfLevel& level = Level();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kImages; ++i) {
      std::vector<uint8_t> bytes;
      DecodedImage image;
      gltf::ReadFileBytes(level.dir / ("image" + std::to_string(i) + ".png"), bytes);
      if (!DecodeImageRGBA8(bytes.data(), bytes.size(), image.pixels, image.width, image.height))
        state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(image.pixels.data());
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (state.iterations() > 0) gSerialDecodeSeconds = seconds / double(state.iterations());
}
BENCHMARK(BM_TextureDecodeSerial)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TextureLoadLevelCooked(benchmark::State& state) {
  SetGlObjectsEnabled(false);
  LoadLevels(state, Level().cooked, true);
}
BENCHMARK(BM_TextureLoadLevelCooked)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TextureLoadLevelDecoded(benchmark::State& state) {
  SetGlObjectsEnabled(false);
  LoadLevels(state, Level().plain, true);
}
BENCHMARK(BM_TextureLoadLevelDecoded)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Runs `body` with a hidden OpenGL window (GL objects on), or skips without a display.
template <typename Body>
void WithGl(benchmark::State& state, Body body) {
  Window window;
  if (!window.Create(64, 64, "Quorvane perf", false, false, false, true)) {
    state.SkipWithError("needs a display (run under xvfb-run)");
    return;
  }
  SetGlObjectsEnabled(true);
  body();
  SetGlObjectsEnabled(false);
  window.Destroy();
}

void BM_TextureLoadLevelCookedGl(benchmark::State& state) {
  // A cache of real BPTC blocks: cooked by the driver before timing.
  WithGl(state, [&] {
    const PerfLevel& level = Level();
    const std::string gl = (level.dir / "cookedgl.gltf").string();
    std::filesystem::copy_file(level.cooked, gl, std::filesystem::copy_options::skip_existing);
    if (!cook::CookLevel(gl)) state.SkipWithError("cook failed");
    LoadLevels(state, gl, false);
  });
}
BENCHMARK(BM_TextureLoadLevelCookedGl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TextureLoadLevelDecodedGl(benchmark::State& state) {
  WithGl(state, [&] { LoadLevels(state, Level().plain, false); });
}
BENCHMARK(BM_TextureLoadLevelDecodedGl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TextureCook(benchmark::State& state) {
  WithGl(state, [&] {
    const PerfLevel& level = Level();
    const std::string path = (level.dir / "cook.gltf").string();
    std::filesystem::copy_file(level.cooked, path, std::filesystem::copy_options::skip_existing);
    double seconds = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      if (!cook::CookLevel(path)) state.SkipWithError("cook failed");
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (state.iterations() > 0)
      state.counters["ms_per_texture"] = 1000.0 * seconds / double(state.iterations()) / kImages;
  });
}
BENCHMARK(BM_TextureCook)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace qv
