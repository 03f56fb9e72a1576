// Level start on a large level of static mesh bodies, the figures a player feels as start-up and
// memory: 2,000 objects, each its own mesh (boxes of 588 and spheres of 480 triangles, about
// 1.07 M triangles, like the peer-comparison level), the physics world's colliders
// (PhysicsWorld::StartLevel) and the navigation mesh (Navigation::Build). Each reports the heap
// it keeps afterwards ("held MB", from malloc's own count, independent of machine load) beside
// its time. The physics start also runs on the same level made of copies: every object still its
// own mesh, but of 22 shapes only (objects duplicated in an editor with their mesh data).
// LevelLoadOfCopies loads that level from a .glb whose 2,000 glTF meshes each have accessors
// of their own (as an editor exports duplicates), with every shape distinct (0) or 22 shapes:
// "held MB" is the heap the loaded scene keeps (mesh data, without GPU copies), "meshes" the
// distinct Mesh objects it made. With QV_PERF_LEVEL naming a level file, the file's reading done
// ahead beside the load reading it. The first frame of each renderer, as a player starts the game:
// quorvane-console run afresh (under xvfb-run) on QV_PERF_LEVEL or the level of copies above,
// every effect on, its "Start-up:" log line read back.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/core/WorkerPool.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "render/GlObjects.h"
#include "render/core/Mesh.h"
#include "scene/Scene.h"
#include "scene/import/SceneLoading.h"
#include "sim/Navigation.h"
#include "sim/PhysicsWorld.h"
#include "tests/support/GltfWriter.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

constexpr int kObjects = 2000;

/// Heap in use, small blocks and large (mapped) ones.
double HeapMb() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

/// A 50 x 40 grid of static mesh bodies on a floor; every object gets a mesh of its own, of a
/// size of its own or (shapes > 0) one of that many.
void BuildLevel(Scene& scene, int shapes) {
  SetGlObjectsEnabled(false);
  const Entity floor = scene.CreateEntity("Floor", Transform{{0, -0.5f, 0}});
  scene.registry.Emplace<MeshRenderer>(floor).parts.push_back({Mesh::MakeBox({110, 0.5f, 90}, 1.0f), nullptr});
  scene.registry.Emplace<PhysicsBody>(floor).shape = BodyShape::Mesh;
  for (int i = 0; i < kObjects; ++i) {
    const float size = 1.0f + 0.0001f * static_cast<float>(shapes > 0 ? i % shapes : i);
    std::shared_ptr<Mesh> mesh =
        i % 2 ? Mesh::MakeSphere(0.5f * size, 20, 12) : Mesh::MakeBox(glm::vec3(0.5f * size), 1.0f);
    const glm::vec3 at(-100.0f + 4.0f * static_cast<float>(i % 50), 0.5f, -80.0f + 4.0f * static_cast<float>(i / 50));
    const Entity entity = scene.CreateEntity("Object", Transform{at});
    scene.registry.Emplace<MeshRenderer>(entity).parts.push_back({std::move(mesh), nullptr});
    PhysicsBody& body = scene.registry.Emplace<PhysicsBody>(entity);
    body.type = BodyType::Static;
    body.shape = BodyShape::Mesh;
  }
  scene.UpdateWorldTransforms();
}

/// A .glb of the level above (without the floor): one glTF mesh per object with positions,
/// normals and UVs of its own, of `shapes` distinct shapes (0: all distinct).
std::string CopiesFile(const test::TempDir& dir, int shapes) {
  test::GltfWriter w;
  for (int i = 0; i < kObjects; ++i) {
    const float size = 1.0f + 0.0001f * static_cast<float>(shapes > 0 ? i % shapes : i);
    const std::shared_ptr<Mesh> mesh =
        i % 2 ? Mesh::MakeSphere(0.5f * size, 20, 12) : Mesh::MakeBox(glm::vec3(0.5f * size), 1.0f);
    std::vector<float> positions, normals, uvs;
    for (const Vertex& v : mesh->Vertices()) {
      positions.insert(positions.end(), {v.position.x, v.position.y, v.position.z});
      normals.insert(normals.end(), {v.normal.x, v.normal.y, v.normal.z});
      uvs.insert(uvs.end(), {v.uv.x, v.uv.y});
    }
    const nlohmann::json primitive = {
        {"attributes",
         {{"POSITION", w.AddFloats(positions, "VEC3")},
          {"NORMAL", w.AddFloats(normals, "VEC3")},
          {"TEXCOORD_0", w.AddFloats(uvs, "VEC2")}}},
        {"indices", w.AddAccessor(mesh->Indices(), "SCALAR", test::GltfWriter::kUnsignedInt)}};
    const int gltfMesh = w.Append("meshes", {{"primitives", nlohmann::json::array({primitive})}});
    w.AddNode({{"mesh", gltfMesh},
               {"translation",
                {-100.0f + 4.0f * static_cast<float>(i % 50), 0.5f, -80.0f + 4.0f * static_cast<float>(i / 50)}}});
  }
  return w.Write(dir / ("copies" + std::to_string(shapes) + ".glb"), test::GltfWriter::Form::Glb).string();
}

/// Times `start` on a fresh object from `make` per iteration and returns the heap it holds
/// afterwards; making and destroying the object is not timed.
template <class Make, class Start>
double TimeHeld(benchmark::State& state, Make make, Start start) {
  double held = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    auto made = make();
    const double before = HeapMb();
    state.ResumeTiming();
    start(*made);
    state.PauseTiming();
    held = HeapMb() - before;
    made.reset();
    state.ResumeTiming();
  }
  return held;
}

/// Times `start` on a fresh subsystem per iteration over the level above and reports the heap
/// it holds afterwards.
template <class Subsystem, class Start>
void MeasureStart(benchmark::State& state, Start start, int shapes = 0) {
  Scene scene;
  BuildLevel(scene, shapes);
  state.counters["held MB"] = TimeHeld(
      state, [] { return std::make_unique<Subsystem>(); }, [&](Subsystem& subsystem) { start(subsystem, scene); });
}

void BM_LevelStartPhysics(benchmark::State& state) {
  MeasureStart<PhysicsWorld>(state, [](PhysicsWorld& world, Scene& scene) { world.StartLevel(scene); });
}
BENCHMARK(BM_LevelStartPhysics)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LevelStartPhysicsOfCopies(benchmark::State& state) {
  MeasureStart<PhysicsWorld>(
      state, [](PhysicsWorld& world, Scene& scene) { world.StartLevel(scene); }, 22);
}
BENCHMARK(BM_LevelStartPhysicsOfCopies)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LevelLoadOfCopies(benchmark::State& state) {
  SetGlObjectsEnabled(false);
  const test::TempDir dir;
  const std::string path = CopiesFile(dir, static_cast<int>(state.range(0)));
  size_t meshes = 0;
  state.counters["held MB"] = TimeHeld(
      state, [] { return std::make_unique<Scene>(); },
      [&](Scene& scene) {
        if (!LoadLevel(scene, path)) state.SkipWithError("LoadLevel failed");
        std::set<const Mesh*> distinct;
        for (Entity e : scene.registry.View<MeshRenderer>())
          for (const MeshPart& part : scene.registry.Get<MeshRenderer>(e).parts) distinct.insert(part.mesh.get());
        meshes = distinct.size();
      });
  state.counters["meshes"] = static_cast<double>(meshes);
}
BENCHMARK(BM_LevelLoadOfCopies)->Arg(0)->Arg(22)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LevelStartNavigation(benchmark::State& state) {
  MeasureStart<Navigation>(state, [](Navigation& navigation, Scene& scene) { navigation.Build(scene); });
}
BENCHMARK(BM_LevelStartNavigation)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same build on the calling thread alone: beside the one above, what the worker pool gains
// (walkable input, tile layers and navigation-mesh tiles all run on it).
void BM_LevelStartNavigationOneThread(benchmark::State& state) {
  WorkerPool oneThread(1, false);
  MeasureStart<Navigation>(state, [&](Navigation& navigation, Scene& scene) { navigation.Build(scene, oneThread); });
}
BENCHMARK(BM_LevelStartNavigationOneThread)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The level file's part of the start on the file QV_PERF_LEVEL names (skipped without it): the
// load reading the file itself, beside the read done ahead on a thread of its own with its own
// pool (what overlaps the window's and renderer's start) and the load that then only imports.
// "main_thread_ms" is what the main thread still waits for with the read done ahead.
void BM_LevelFileReadAhead(benchmark::State& state) {
  const std::optional<std::string> path = platform::GetEnv("QV_PERF_LEVEL");
  if (!path) {
    state.SkipWithError("set QV_PERF_LEVEL to a level file");
    return;
  }
  SetGlObjectsEnabled(false);
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
  };
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    {
      Scene scene;
      LoadLevel(scene, *path);
    }
    state.counters["load_alone_ms"] = ms(start);
    start = Clock::now();
    std::shared_ptr<LevelFile> read =
        std::async(std::launch::async, [&] {
          WorkerPool pool(WorkerPool::WorkerCountFor(std::thread::hardware_concurrency()), true);
          return ReadLevelFile(*path, pool);
        }).get();
    state.counters["read_ahead_ms"] = ms(start);
    start = Clock::now();
    {
      Scene scene;
      LoadLevel(scene, *path, nullptr, read.get());
    }
    state.counters["main_thread_ms"] = ms(start);
  }
}
BENCHMARK(BM_LevelFileReadAhead)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Every effect on at full scale, as the peer comparison's "full" runs.
constexpr const char* kFullSettings =
    R"({"graphics": {"aa": "taa", "bloom": true, "contact_shadows": true, "dof": true, "gi": false,
        "motion_blur": true, "render_scale": 1.0, "shadow_distance": 200.0, "shadow_resolution": 2048,
        "shadows": true, "ssao": true, "ssr": true, "volumetrics": true, "vrs": true}})";

// One run of the program to its first frame in a data folder of its own (so no cache on disk
// helps); the whole start-up and the first frame's step from its log, and the process's wall time
// from its start to its exit (what a player waits, the screenshot and shutdown included), in
// milliseconds; and the CPU time of all its threads, which the machine's other load moves less than
// the wall time (page faults taken one by one show there).
struct StartupFigures {
  double total = 0.0, firstFrame = 0.0, wall = 0.0, cpu = 0.0;
};

// The CPU time of the children waited for so far, in milliseconds.
double ChildrenCpuMs() {
  rusage usage{};
  if (getrusage(RUSAGE_CHILDREN, &usage) != 0) return 0.0;
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}
std::optional<StartupFigures> RunToFirstFrame(const std::string& level, bool vulkan) {
  const test::TempDir dir;
  const std::filesystem::path data = dir / "data", folder = data / "Quorvane" / "Quorvane";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "settings.json") << kFullSettings;
  const std::filesystem::path program =
      platform::ExecutablePath().parent_path().parent_path() / "bin" / "quorvane-console";
  std::vector<std::string> argv = {program.string(),
                                   level,
                                   "--camera",
                                   "0",
                                   "70",
                                   "130",
                                   "-90",
                                   "-28",
                                   "--size",
                                   "1280",
                                   "720",
                                   "--frames",
                                   "1",
                                   "--timeout",
                                   "300",
                                   "--screenshot",
                                   (dir / "shot.png").string()};
  if (vulkan) argv.push_back("--vulkan");
  const std::optional<std::string> previous = platform::GetEnv("XDG_DATA_HOME");
  platform::SetEnv("XDG_DATA_HOME", data.string());
  const double cpuBefore = ChildrenCpuMs();
  const auto start = std::chrono::steady_clock::now();
  const int status = platform::RunProcessAndWait(argv);
  const double cpu = ChildrenCpuMs() - cpuBefore;
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  previous ? platform::SetEnv("XDG_DATA_HOME", *previous) : platform::UnsetEnv("XDG_DATA_HOME");
  if (status != 0) return std::nullopt;
  std::ifstream log(folder / "log.txt");
  for (std::string line; std::getline(log, line);) {
    const std::size_t at = line.find("Start-up: ");
    const std::size_t frame = line.find("first frame ", line.find("(", at));
    StartupFigures figures;
    if (at == std::string::npos || frame == std::string::npos ||
        std::sscanf(line.c_str() + at, "Start-up: %lf", &figures.total) != 1 ||
        std::sscanf(line.c_str() + frame, "first frame %lf", &figures.firstFrame) != 1)
      continue;
    figures.total *= 1000.0;
    figures.wall = wall;
    figures.cpu = cpu;
    return figures;
  }
  return std::nullopt;
}

void FirstFrame(benchmark::State& state, bool vulkan) {
  const test::TempDir dir;
  const std::optional<std::string> named = platform::GetEnv("QV_PERF_LEVEL");
  const std::string level = named ? *named : CopiesFile(dir, 0);
  std::vector<double> total, firstFrame, wall, cpu;
  for (auto _ : state) {
    const std::optional<StartupFigures> figures = RunToFirstFrame(level, vulkan);
    if (!figures) {
      state.SkipWithError("quorvane-console did not reach its first frame (run under xvfb-run, build it first)");
      return;
    }
    total.push_back(figures->total);
    firstFrame.push_back(figures->firstFrame);
    wall.push_back(figures->wall);
    cpu.push_back(figures->cpu);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["startup_ms"] = median(total);
  state.counters["first_frame_ms"] = median(firstFrame);
  state.counters["wall_ms"] = median(wall);
  state.counters["cpu_ms"] = median(cpu);
}

void BM_FirstFrameOpenGl(benchmark::State& state) { FirstFrame(state, false); }
BENCHMARK(BM_FirstFrameOpenGl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
void BM_FirstFrameVulkan(benchmark::State& state) { FirstFrame(state, true); }
BENCHMARK(BM_FirstFrameVulkan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace qv
