// glTF level loading figures over a generated level of 10^6 triangles in 200 nodes (200 meshes
// of a 50 x 50 quad grid with positions, normals, UVs and 32-bit indices; a 29 MB .glb):
//   GltfReadBytes          reading the file's bytes from disk
//   GltfParseJsonOnly      reading them and parsing the JSON chunk with nlohmann-json alone
//   GltfParseAndBuffers    our reader: both phases, every index and range checked
//   GltfLoadLevel          LoadLevel: parse, buffers, mesh geometry (vertices, tangents,
//                          indices) on the worker pool, 200 entities with Mesh objects and
//                          materials, world transforms
//   GltfPrepareInstantiate PrepareGltf on a worker thread (parse, buffers, images, mesh
//                          geometry), then InstantiatePrepared; main_thread_ms is the part
//                          left on the main thread (entities and Mesh objects).
// Target: GltfLoadLevel within 3x of GltfParseJsonOnly (the practical limit: the same bytes
// from disk and the same JSON parsed), and PrepareGltf taking parsing off the main thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <future>

#include "app/core/Log.h"
#include "render/GlObjects.h"
#include "scene/import/GltfImporter.h"
#include "scene/import/SceneLoading.h"
#include "scene/Scene.h"
#include "tests/support/GltfWriter.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

constexpr int kNodes = 200;
constexpr int kGrid = 50;  // quads per side: 2 x 50 x 50 = 5000 triangles per mesh

const std::string& LevelPath() {
  static test::TempDir dir;
  static const std::string path = [] {
    test::GltfWriter w;
    for (int n = 0; n < kNodes; ++n) {
      std::vector<float> positions, normals, uvs;
      std::vector<uint32_t> indices;
      for (int y = 0; y <= kGrid; ++y) {
        for (int x = 0; x <= kGrid; ++x) {
          positions.insert(positions.end(), {float(x), 0.01f * float((x * y + n) % 17), float(y)});
          normals.insert(normals.end(), {0.0f, 1.0f, 0.0f});
          uvs.insert(uvs.end(), {float(x) / kGrid, float(y) / kGrid});
        }
      }
      for (int y = 0; y < kGrid; ++y) {
        for (int x = 0; x < kGrid; ++x) {
          uint32_t a = y * (kGrid + 1) + x, b = a + 1, c = a + kGrid + 1, d = c + 1;
          indices.insert(indices.end(), {a, c, b, b, c, d});
        }
      }
      nlohmann::json primitive = {{"attributes",
                                   {{"POSITION", w.AddFloats(positions, "VEC3")},
                                    {"NORMAL", w.AddFloats(normals, "VEC3")},
                                    {"TEXCOORD_0", w.AddFloats(uvs, "VEC2")}}},
                                  {"indices", w.AddAccessor(indices, "SCALAR", test::GltfWriter::kUnsignedInt)},
                                  {"material", n % 8}};
      int mesh = w.Append("meshes", {{"primitives", nlohmann::json::array({primitive})}});
      w.AddNode({{"name", "Tile" + std::to_string(n)},
                 {"mesh", mesh},
                 {"translation", {float(n % 20) * 60.0f, 0.0f, float(n / 20) * 60.0f}},
                 {"extras", {{"qv_body", "static"}, {"qv_cast_shadows", n % 2 == 0}}}});
    }
    for (int m = 0; m < 8; ++m)
      w.Append("materials", {{"pbrMetallicRoughness", {{"baseColorFactor", {0.1 * m, 0.5, 0.5, 1.0}}}}});
    return w.Write(dir / "perf-level.glb", test::GltfWriter::Form::Glb).string();
  }();
  return path;
}

void BM_GltfReadBytes(benchmark::State& state) {
  const std::string& path = LevelPath();
  size_t size = 0;
  for (auto _ : state) {
    std::vector<uint8_t> bytes;  // fresh memory each time, as a load gets
    gltf::ReadFileBytes(path, bytes);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_GltfReadBytes)->Unit(benchmark::kMillisecond);

void BM_GltfParseJsonOnly(benchmark::State& state) {
  const std::string& path = LevelPath();
  for (auto _ : state) {
    std::vector<uint8_t> bytes;
    gltf::ReadFileBytes(path, bytes);
    uint32_t jsonLength;
    std::memcpy(&jsonLength, bytes.data() + 12, 4);
    auto json = nlohmann::json::parse(bytes.data() + 20, bytes.data() + 20 + jsonLength, nullptr, false);
    benchmark::DoNotOptimize(json.size());
  }
}
BENCHMARK(BM_GltfParseJsonOnly)->Unit(benchmark::kMillisecond);

void BM_GltfParseAndBuffers(benchmark::State& state) {
  const std::string& path = LevelPath();
  for (auto _ : state) {
    gltf::Document doc;
    std::string error;
    if (!gltf::ParseFile(path, doc, error) || !gltf::LoadBuffers(doc, {}, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(doc.accessors.size());
  }
}
BENCHMARK(BM_GltfParseAndBuffers)->Unit(benchmark::kMillisecond);

void BM_GltfLoadLevel(benchmark::State& state) {
  SetGlObjectsEnabled(false);
  const std::string& path = LevelPath();
  for (auto _ : state) {
    Scene scene;
    if (!LoadLevel(scene, path)) state.SkipWithError("LoadLevel failed");
    benchmark::DoNotOptimize(scene.registry.Size());
  }
  state.counters["triangles"] = double(kNodes) * kGrid * kGrid * 2;
}
BENCHMARK(BM_GltfLoadLevel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GltfPrepareInstantiate(benchmark::State& state) {
  SetGlObjectsEnabled(false);
  const std::string& path = LevelPath();
  double mainThreadMs = 0;
  for (auto _ : state) {
    auto prepared = std::async(std::launch::async, [&] { return PrepareGltf(path); }).get();
    auto start = std::chrono::steady_clock::now();
    Scene scene;
    auto roots = InstantiatePrepared(scene, *prepared, kNullEntity);
    mainThreadMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(roots.size());
  }
  state.counters["main_thread_ms"] = mainThreadMs / double(state.iterations());
}
BENCHMARK(BM_GltfPrepareInstantiate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv
