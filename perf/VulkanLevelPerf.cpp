// The built-in level drawn by both renderers on this machine (run under xvfb-run, one server):
// 1280 x 720, the same render settings, 60 warm-up frames then 600 timed ones; the mean and 95th
// percentile frame time of each, their ratio, their draws per frame and both renderers' GPU pass
// timings (a still level keeps its shadow maps: the shadows pass shows what that saves).
// With QV_PERF_LEVEL naming a level file, the same for that level with every effect on, seen as
// the peer comparison sees it (32 warm-up frames, 10 timed: the comparison's figure is mostly of
// frames where the still level's casters count as at rest and its shadow maps are kept). The
// built-in level lit by 1,000 short point lamps over its floor, where each pixel shades only the
// lamps of its light cluster: both renderers' frame and lit-pass ("sky + opaque") timers. The
// benchmark's instancing, draw-call and physics stages as "--benchmark" draws them (first-run
// preset, the stage's orbiting camera; the physics stage's crates where they start, the figure
// being of drawing them): each renderer's mean frame, draws a frame and pass timers. And the
// Vulkan draw items of 10,000 entities beside a raw loop copying their matrices (target: within
// 3x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/Window.h"
#include "bench/Stages.h"
#include "render/GlObjects.h"
#include "render/core/Mesh.h"
#include "render/Renderer.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "scene/import/SceneLoading.h"
#include "scene/import/TestLevel.h"
#include "sim/Navigation.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1280, kHeight = 720, kWarmUp = 60, kFrames = 600;

struct FrameTimes {
  double mean = 0.0, p95 = 0.0;
  uint32_t draws = 0;  // of the last frame
};
FrameTimes gOpenGl, gVulkan, gOpenGlFile, gVulkanFile, gOpenGlLamps, gVulkanLamps;
FrameTimes gOpenGlStage[3], gVulkanStage[3];

FrameTimes Summarise(std::vector<double> ms) {
  FrameTimes t;
  if (ms.empty()) return t;
  for (double m : ms) t.mean += m;
  t.mean /= static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  t.p95 = ms[static_cast<size_t>(0.95 * static_cast<double>(ms.size() - 1))];
  return t;
}

// The settings both runs use: the screen effects that cost most on a software rasteriser, shadows
// and anti-aliasing off (reflections stay on), so that the figure compares the two renderers'
// scene drawing.
RenderSettings LevelSettings() {
  RenderSettings settings;
  settings.ssao = false;
  settings.ssr = true;
  settings.bloom = false;
  settings.shadows = false;
  settings.volumetrics = false;
  settings.motion_blur = false;
  settings.dof = false;
  settings.aa = AntiAliasing::Off;
  return settings;
}

Camera LevelCamera() {
  Camera camera;
  camera.position = {0.0f, 1.7f, 10.0f};
  return camera;
}

void Report(benchmark::State& state, const FrameTimes& t) {
  state.counters["frame_mean_ms"] = t.mean;
  state.counters["frame_p95_ms"] = t.p95;
  state.counters["draws"] = t.draws;
}

// A renderer's GPU pass timers of its last timed frame, as counters named `prefix` + pass and
// printed one a line: the two renderers' passes side by side (shadows, sky + opaque ...).
void ReportPasses(benchmark::State& state, const FrameReport& report, const char* prefix) {
  for (const GpuPassTime& pass : report.passTimes) {
    state.counters[prefix + pass.label + " ms"] = pass.ms;
    std::printf("%s%-24s %8.3f ms\n", prefix, pass.label.c_str(), static_cast<double>(pass.ms));
  }
}

// Every effect on at full scale, as the peer comparison's "full" runs.
RenderSettings FullSettings() {
  RenderSettings settings;
  settings.aa = AntiAliasing::Taa;
  settings.render_scale = 1.0f;
  settings.shadow_distance = 200.0f;
  settings.shadow_resolution = 2048;
  settings.gi = false;
  return settings;
}

Camera FileCamera() {
  Camera camera;
  camera.position = {0.0f, 70.0f, 130.0f};
  camera.yaw = -90.0f;
  camera.pitch = -28.0f;
  return camera;
}

// The scene to draw and how: the built-in level, the file QV_PERF_LEVEL names, or a benchmark
// stage.
struct Setup {
  bool file = false;
  int warmUp = kWarmUp, frames = kFrames;
  int lamps = 0;           // short point lamps on a grid over the built-in level's floor
  const char* stage = "";  // id of a benchmark stage
};

RenderSettings SettingsFor(const Setup& setup) {
  if (setup.file) return FullSettings();
  if (*setup.stage == '\0') return LevelSettings();
  RenderSettings settings;
  ApplyPreset(settings, QualityPreset::kLow);
  return settings;
}

// The camera of frame `frame`: a stage moves it as the benchmark does; else it stands.
struct Viewpoint {
  Camera camera;
  std::function<void(bench::StageContext&)> update;
  Navigation navigation;
  void Move(Scene& scene, int frame) {
    if (!update) return;
    bench::StageContext context{scene, navigation, camera, frame, static_cast<float>(frame) / 60.0f};
    update(context);
  }
};

// `count` dim point lamps (a range of about 2 m each) a metre above the floor, 40 to a row.
void AddLamps(Scene& scene, int count) {
  for (int i = 0; i < count; ++i) {
    Transform t;
    t.position = {static_cast<float>(i % 40) - 20.0f, 1.0f, 5.0f - static_cast<float>(i / 40)};
    const Entity e = scene.CreateEntity("Lamp", t);
    Light& light = scene.registry.Emplace<Light>(e);
    light.type = LightKind::Point;
    light.color = {1.0f, 0.8f, 0.6f};
    light.intensity = 0.15f;
  }
}

bool LoadScene(const Setup& setup, Scene& scene, Viewpoint& view, benchmark::State& state) {
  view.camera = setup.file ? FileCamera() : LevelCamera();
  if (*setup.stage != '\0') {
    for (bench::Stage& stage : bench::Stages()) {
      if (stage.id != setup.stage) continue;
      stage.setup(scene);
      view.update = std::move(stage.update);
    }
  } else if (!setup.file) {
    BuildTestLevel(scene);
    AddLamps(scene, setup.lamps);
  } else {
    const char* path = std::getenv("QV_PERF_LEVEL");
    if (!path || !LoadLevel(scene, path)) {
      state.SkipWithError("set QV_PERF_LEVEL to a level file that loads");
      return false;
    }
  }
  scene.UpdateWorldTransforms();
  return true;
}

void OpenGlFrames(benchmark::State& state, const Setup& setup, FrameTimes& out) {
  Window window;
  if (!window.Create(kWidth, kHeight, "Quorvane level perf (OpenGL)", false, true, false, true)) {
    state.SkipWithError("no OpenGL 4.5 window (run under xvfb-run)");
    return;
  }
  SetGlObjectsEnabled(true);
  {
    Renderer renderer;
    renderer.settings = SettingsFor(setup);
    if (!renderer.Init()) {
      state.SkipWithError("the renderer did not start");
      window.Destroy();
      return;
    }
    Scene scene;
    Viewpoint view;
    if (LoadScene(setup, scene, view, state)) {
      for (auto _ : state) {
        std::vector<double> ms;
        for (int i = 0; i < setup.warmUp + setup.frames; ++i) {
          view.Move(scene, i);
          const auto start = Clock::now();
          renderer.Render(scene, view.camera, {kWidth, kHeight}, 1.0f / 60.0f);
          window.SwapBuffers();
          if (i >= setup.warmUp) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        out = Summarise(std::move(ms));
        out.draws = renderer.Report().stats.draws;
      }
      Report(state, out);
      ReportPasses(state, renderer.Report(), "gl ");
      std::printf("OpenGL: mean %.2f ms, p95 %.2f ms, %u draws a frame\n", out.mean, out.p95, out.draws);
    }
    renderer.Shutdown();
  }
  window.Destroy();
}

void BM_OpenGlBuiltInLevelFrames(benchmark::State& state) { OpenGlFrames(state, {}, gOpenGl); }
BENCHMARK(BM_OpenGlBuiltInLevelFrames)->Unit(benchmark::kMillisecond)->Iterations(1);

void VulkanFrames(benchmark::State& state, const Setup& setup, FrameTimes& out, const FrameTimes& openGl) {
  SetGlObjectsEnabled(false);
  Window window;
  vk::Context ctx;
  if (!window.Create(kWidth, kHeight, "Quorvane level perf (Vulkan)", false, true, false, false) ||
      !ctx.Init(window.Native(), false)) {
    state.SkipWithError("no Vulkan device (run under xvfb-run)");
    window.Destroy();
    return;
  }
  {
    VkRenderer renderer;
    if (!renderer.Init(ctx)) {
      state.SkipWithError("the renderer did not start");
    } else {
      renderer.UseSettings(SettingsFor(setup));
      Scene scene;
      Viewpoint view;
      const bool loaded = LoadScene(setup, scene, view, state);
      for (auto _ : state) {
        std::vector<double> ms;
        for (int i = 0; i < setup.warmUp + setup.frames && loaded; ++i) {
          view.Move(scene, i);
          const auto start = Clock::now();
          if (!ctx.BeginFrame()) continue;
          renderer.Render(scene, view.camera, 1.0f / 60.0f);
          ctx.EndFrame();
          if (i >= setup.warmUp) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        out = Summarise(std::move(ms));
        out.draws = renderer.Report().stats.draws;
      }
      Report(state, out);
      ReportPasses(state, renderer.Report(), "");
      std::printf("Vulkan: mean %.2f ms, p95 %.2f ms, %u draws a frame\n", out.mean, out.p95, out.draws);
      if (openGl.mean > 0.0 && out.mean > 0.0) {
        state.counters["vulkan_over_opengl_mean"] = out.mean / openGl.mean;
        state.counters["vulkan_over_opengl_p95"] = out.p95 / openGl.p95;
        std::printf("Vulkan / OpenGL: mean %.2fx, p95 %.2fx; draws %u / %u\n", out.mean / openGl.mean,
                    out.p95 / openGl.p95, out.draws, openGl.draws);
      }
      vkDeviceWaitIdle(ctx.device);
    }
    renderer.Shutdown();
  }
  ctx.Shutdown();
  window.Destroy();
}
void BM_VulkanBuiltInLevelFrames(benchmark::State& state) { VulkanFrames(state, {}, gVulkan, gOpenGl); }
BENCHMARK(BM_VulkanBuiltInLevelFrames)->Unit(benchmark::kMillisecond)->Iterations(1);

// A caster counts as at rest after 30 still frames; from then on the shadow maps are kept.
constexpr Setup kFileSetup{true, 32, 10};
void BM_OpenGlLevelFileFrames(benchmark::State& state) { OpenGlFrames(state, kFileSetup, gOpenGlFile); }
BENCHMARK(BM_OpenGlLevelFileFrames)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_VulkanLevelFileFrames(benchmark::State& state) { VulkanFrames(state, kFileSetup, gVulkanFile, gOpenGlFile); }
BENCHMARK(BM_VulkanLevelFileFrames)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr Setup kLampSetup{false, 10, 60, 1000};
void BM_OpenGlManyLampsFrames(benchmark::State& state) { OpenGlFrames(state, kLampSetup, gOpenGlLamps); }
BENCHMARK(BM_OpenGlManyLampsFrames)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_VulkanManyLampsFrames(benchmark::State& state) { VulkanFrames(state, kLampSetup, gVulkanLamps, gOpenGlLamps); }
BENCHMARK(BM_VulkanManyLampsFrames)->Unit(benchmark::kMillisecond)->Iterations(1);

// Each stage: 10 warm-up frames, then 60 timed ones (the camera move between frames untimed).
constexpr Setup kStageSetups[3] = {
    {false, 10, 60, 0, "instancing"}, {false, 10, 60, 0, "drawcalls"}, {false, 10, 60, 0, "physics"}};
void BM_OpenGlStageFrames(benchmark::State& state) {
  const auto k = static_cast<size_t>(state.range(0));
  state.SetLabel(kStageSetups[k].stage);
  OpenGlFrames(state, kStageSetups[k], gOpenGlStage[k]);
}
BENCHMARK(BM_OpenGlStageFrames)->Unit(benchmark::kMillisecond)->Iterations(1)->DenseRange(0, 2);
void BM_VulkanStageFrames(benchmark::State& state) {
  const auto k = static_cast<size_t>(state.range(0));
  state.SetLabel(kStageSetups[k].stage);
  VulkanFrames(state, kStageSetups[k], gVulkanStage[k], gOpenGlStage[k]);
}
BENCHMARK(BM_VulkanStageFrames)->Unit(benchmark::kMillisecond)->Iterations(1)->DenseRange(0, 2);

// 10,000 boxes on a 100 x 100 grid in front of the camera, one mesh and one material.
Scene GridScene() {
  SetGlObjectsEnabled(false);  // meshes stay on the CPU, as in a Vulkan run
  Scene scene;
  const auto box = Mesh::MakeBox(glm::vec3(0.2f), 1.0f);
  for (int i = 0; i < 10000; ++i) {
    Transform t;
    t.position = {static_cast<float>(i % 100) - 50.0f, 0.0f, -static_cast<float>(i / 100)};
    const Entity e = scene.CreateEntity("Box", t);
    scene.registry.Emplace<MeshRenderer>(e).parts.push_back({box, nullptr});
  }
  scene.UpdateWorldTransforms();
  return scene;
}

// The draw items of the grid, every frame: with every entity standing still, or with every
// entity moved (each frame shifts every world matrix by a quarter metre along x, back and forth:
// that write, about one matrix column per entity, is inside the measured time).
void DrawItems10k(benchmark::State& state, bool moving) {
  SetGlObjectsEnabled(false);
  Window window;
  vk::Context ctx;
  if (!window.Create(320, 180, "Quorvane draw items perf", false, true, false, false) ||
      !ctx.Init(window.Native(), false)) {
    state.SkipWithError("no Vulkan device (run under xvfb-run)");
    window.Destroy();
    return;
  }
  {
    VkRenderer renderer;
    if (renderer.Init(ctx)) {
      Scene scene = GridScene();
      const Camera camera = LevelCamera();
      renderer.BuildDrawItemsForBenchmarks(scene, camera);  // uploads the mesh once
      const auto view = scene.registry.View<MeshRenderer, WorldTransform>();
      float step = 0.25f;
      for (auto _ : state) {
        if (moving) {
          for (Entity e : view) view.Get<WorldTransform>(e).matrix[3].x += step;
          step = -step;
        }
        renderer.BuildDrawItemsForBenchmarks(scene, camera);
      }
      state.counters["items"] = static_cast<double>(renderer.Gathered().items.size());
    }
    renderer.Shutdown();
  }
  ctx.Shutdown();
  window.Destroy();
}

void BM_VulkanDrawItems10k(benchmark::State& state) { DrawItems10k(state, false); }
BENCHMARK(BM_VulkanDrawItems10k)->Unit(benchmark::kMicrosecond);

void BM_VulkanDrawItems10kAllMoving(benchmark::State& state) { DrawItems10k(state, true); }
BENCHMARK(BM_VulkanDrawItems10kAllMoving)->Unit(benchmark::kMicrosecond);

// The floor: copying the 10,000 world matrices the draw items are made from.
void BM_CopyMatrices10k(benchmark::State& state) {
  Scene scene = GridScene();
  std::vector<glm::mat4> matrices;
  for (auto _ : state) {
    matrices.clear();
    for (Entity e : scene.registry.View<MeshRenderer, WorldTransform>()) {
      matrices.push_back(scene.registry.Get<WorldTransform>(e).matrix);
    }
    benchmark::DoNotOptimize(matrices.data());
  }
}
BENCHMARK(BM_CopyMatrices10k)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv
