// Figures for the import of `qv_` custom properties, each beside the floor it is measured
// against:
//   PropertyLevelReadAndParse  reading a 10,000-node level (.gltf, one shared box mesh, about 15
//                              qv_ keys per node) and parsing its JSON with nlohmann-json alone
//   PropertyLevelLoad          LoadLevel of the same file: every node an entity with its
//                              renderer, body, gameplay components and custom properties
//   InstancesImport            one node with 100,000 EXT_mesh_gpu_instancing instances, imported
//                              as a model (an entity, renderer and body per instance)
//   PlainChildEntities         creating 100,000 named child entities with a Parent, the floor
// Targets: PropertyLevelLoad within 3x of PropertyLevelReadAndParse; InstancesImport within 3x
// of PlainChildEntities.
#include <benchmark/benchmark.h>

#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "scene/gltf/Gltf.h"
#include "scene/import/SceneLoading.h"
#include "tests/support/GltfWriter.h"
#include "tests/support/ShowcaseLevel.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

constexpr int kPropertyNodes = 10000;
constexpr int kInstances = 100000;

test::TempDir& Folder() {
  static test::TempDir dir;
  return dir;
}

const std::string& PropertyLevel() {
  static const std::string path = [] {
    test::GltfWriter w;
    int box = test::AddShowcaseBox(w, 0.5f, 0.5f, 0.5f, w.Append("materials", {{"name", "Box"}}));
    for (int n = 0; n < kPropertyNodes; ++n) {
      nlohmann::json extras = {{"qv_body", n % 3 == 0 ? "dynamic" : "static"},
                               {"qv_shape", "box"},
                               {"qv_mass", 1.0 + n % 7},
                               {"qv_friction", 0.5},
                               {"qv_restitution", 0.2},
                               {"qv_cast_shadows", n % 2},
                               {"qv_visible", 1},
                               {"qv_grabbable", 0},
                               {"qv_breakable", n % 5 == 0},
                               {"qv_break_strength", 40},
                               {"qv_replicate", n % 4 == 0},
                               {"qv_ai_agent", n % 10 == 0},
                               {"qv_ai_speed", 2.5},
                               {"qv_lock_2d", "none"},
                               {"hp", n}};
      w.AddNode({{"name", "Crate" + std::to_string(n)},
                 {"mesh", box},
                 {"translation", {float(n % 100) * 2.0f, 0.5f, float(n / 100) * 2.0f}},
                 {"extras", extras}});
    }
    w.doc["scenes"][0]["extras"] = {{"qv_sky_horizon", {0.3, 0.9, 0.35}}, {"qv_gravity", 9.81}};
    return w.Write(Folder() / "properties.gltf", test::GltfWriter::Form::GltfDataUri).string();
  }();
  return path;
}

const std::string& InstancedModel() {
  static const std::string path = [] {
    test::GltfWriter w;
    int box = test::AddShowcaseBox(w, 0.5f, 0.5f, 0.5f, w.Append("materials", {{"name", "Box"}}));
    std::vector<float> spots;
    spots.reserve(kInstances * 3);
    for (int i = 0; i < kInstances; ++i) spots.insert(spots.end(), {float(i % 300), 0.0f, float(i / 300)});
    int moves = w.AddFloats(spots, "VEC3");
    w.AddNode({{"name", "Grass"},
               {"mesh", box},
               {"extras", {{"qv_body", "static"}}},
               {"extensions", {{"EXT_mesh_gpu_instancing", {{"attributes", {{"TRANSLATION", moves}}}}}}}});
    return w.Write(Folder() / "instances.glb", test::GltfWriter::Form::Glb).string();
  }();
  return path;
}

void BM_PropertyLevelReadAndParse(benchmark::State& state) {
  const std::string& path = PropertyLevel();
  for (auto _ : state) {
    std::vector<uint8_t> bytes;
    gltf::ReadFileBytes(path, bytes);
    auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    benchmark::DoNotOptimize(json.size());
  }
}
BENCHMARK(BM_PropertyLevelReadAndParse)->Unit(benchmark::kMillisecond);

void BM_PropertyLevelLoad(benchmark::State& state) {
  SetGlObjectsEnabled(false);
  const std::string& path = PropertyLevel();
  for (auto _ : state) {
    Scene scene;
    if (!LoadLevel(scene, path)) state.SkipWithError("LoadLevel failed");
    benchmark::DoNotOptimize(scene.registry.Size());
  }
  state.counters["nodes"] = kPropertyNodes;
}
BENCHMARK(BM_PropertyLevelLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InstancesImport(benchmark::State& state) {
  SetGlObjectsEnabled(false);
  const std::string& path = InstancedModel();
  for (auto _ : state) {
    Scene scene;
    if (LoadModel(scene, path, kNullEntity).empty()) state.SkipWithError("LoadModel failed");
    benchmark::DoNotOptimize(scene.registry.Size());
  }
  state.counters["instances"] = kInstances;
}
BENCHMARK(BM_InstancesImport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainChildEntities(benchmark::State& state) {
  for (auto _ : state) {
    Scene scene;
    Entity parent = scene.CreateEntity("Grass");
    for (int i = 0; i < kInstances; ++i) {
      Entity child = scene.CreateEntity("Grass_" + std::to_string(i));
      scene.registry.Emplace<Parent>(child, Parent{parent});
    }
    scene.UpdateWorldTransforms();
    benchmark::DoNotOptimize(scene.registry.Size());
  }
  state.counters["entities"] = kInstances;
}
BENCHMARK(BM_PlainChildEntities)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv
