// The built-in level drawn by both renderers on this machine (run under xvfb-run, one server):
// 1280 x 720, the same render settings, 60 warm-up frames then 600 timed ones; the mean and 95th
// percentile frame time of each, their ratio and the Vulkan pass timings. And the Vulkan draw
// items of 10,000 entities beside a raw loop copying their matrices (target: within 3x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/Window.h"
#include "render/GlObjects.h"
#include "render/core/Mesh.h"
#include "render/Renderer.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "scene/import/TestLevel.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1280, kHeight = 720, kWarmUp = 60, kFrames = 600;

struct FrameTimes {
  double mean = 0.0, p95 = 0.0;
};
FrameTimes gOpenGl, gVulkan;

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
}

void BM_OpenGlBuiltInLevelFrames(benchmark::State& state) {
  Window window;
  if (!window.Create(kWidth, kHeight, "Quorvane level perf (OpenGL)", false, true, false, true)) {
    state.SkipWithError("no OpenGL 4.5 window (run under xvfb-run)");
    return;
  }
  SetGlObjectsEnabled(true);
  {
    Renderer renderer;
    renderer.settings = LevelSettings();
    if (!renderer.Init()) {
      state.SkipWithError("the renderer did not start");
      window.Destroy();
      return;
    }
    Scene scene;
    BuildTestLevel(scene);
    scene.UpdateWorldTransforms();
    const Camera camera = LevelCamera();
    for (auto _ : state) {
      std::vector<double> ms;
      for (int i = 0; i < kWarmUp + kFrames; ++i) {
        const auto start = Clock::now();
        renderer.Render(scene, camera, {kWidth, kHeight}, 1.0f / 60.0f);
        window.SwapBuffers();
        if (i >= kWarmUp) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      gOpenGl = Summarise(std::move(ms));
    }
    Report(state, gOpenGl);
    std::printf("OpenGL: mean %.2f ms, p95 %.2f ms\n", gOpenGl.mean, gOpenGl.p95);
    renderer.Shutdown();
  }
  window.Destroy();
}
BENCHMARK(BM_OpenGlBuiltInLevelFrames)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_VulkanBuiltInLevelFrames(benchmark::State& state) {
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
      renderer.UseSettings(LevelSettings());
      Scene scene;
      BuildTestLevel(scene);
      scene.UpdateWorldTransforms();
      const Camera camera = LevelCamera();
      for (auto _ : state) {
        std::vector<double> ms;
        for (int i = 0; i < kWarmUp + kFrames; ++i) {
          const auto start = Clock::now();
          if (!ctx.BeginFrame()) continue;
          renderer.Render(scene, camera, 1.0f / 60.0f);
          ctx.EndFrame();
          if (i >= kWarmUp) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        gVulkan = Summarise(std::move(ms));
      }
      Report(state, gVulkan);
      for (const GpuPassTime& pass : renderer.Report().passTimes) {
        state.counters[pass.label + " ms"] = pass.ms;
        std::printf("%-24s %8.3f ms\n", pass.label.c_str(), static_cast<double>(pass.ms));
      }
      std::printf("Vulkan: mean %.2f ms, p95 %.2f ms\n", gVulkan.mean, gVulkan.p95);
      if (gOpenGl.mean > 0.0) {
        state.counters["vulkan_over_opengl_mean"] = gVulkan.mean / gOpenGl.mean;
        state.counters["vulkan_over_opengl_p95"] = gVulkan.p95 / gOpenGl.p95;
        std::printf("Vulkan / OpenGL: mean %.2fx, p95 %.2fx\n", gVulkan.mean / gOpenGl.mean, gVulkan.p95 / gOpenGl.p95);
      }
      vkDeviceWaitIdle(ctx.device);
    }
    renderer.Shutdown();
  }
  ctx.Shutdown();
  window.Destroy();
}
BENCHMARK(BM_VulkanBuiltInLevelFrames)->Unit(benchmark::kMillisecond)->Iterations(1);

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
