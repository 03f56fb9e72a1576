// The built-in level drawn by both renderers on this machine (run under xvfb-run, one server):
// 1280 x 720, the same render settings, 60 warm-up frames then 600 timed ones; the mean and 95th
// percentile frame time of each, their ratio, their draws per frame and both renderers' GPU pass
// timings (a still level keeps its shadow maps: the shadows pass shows what that saves).
// With QV_PERF_LEVEL naming a level file, the same for that level with every effect on, seen as
// the peer comparison sees it (32 warm-up frames, 10 timed: the comparison's figure is mostly of
// frames where the still level's casters count as at rest and its shadow maps are kept), and its
// frames 2 to 29, before then, when the lamp tiles are drawn every frame, and its frames with the
// first-run preset of a software rasteriser (the comparison's "low"). The
// built-in level lit by 1,000 short point lamps over its floor, where each pixel shades only the
// lamps of its light cluster: both renderers' frame and lit-pass ("sky + opaque") timers. The
// benchmark's lights stage (1,000 lamps among 400 pillars, 8 of them moving) and its instancing,
// draw-call, physics, navmesh AI and particles stages as "--benchmark" draws them (the first-run
// preset of this machine, each stage moving its camera and lamps and emitting its particles as
// it does there; the AI stage's agents stand still, as no navigation mesh is built here). After
// each of the level file's, the lamps' and the stages' Vulkan runs, both renderers' passes side
// by side, each pass's mean over the timed frames (the renderers' timers are running averages;
// the mean is of each frame's own time), Vulkan's costliest extra first. And the Vulkan draw
// items of 10,000 entities beside a raw loop copying their matrices (target: within 3x). The
// heap keeps freed memory and the Vulkan driver's threads share the main heap, as in the runtime.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/Window.h"
#include "platform/HeapReuse.h"
#include "platform/ThreadTime.h"
#include "bench/Stages.h"
#include "render/GlObjects.h"
#include "render/core/Mesh.h"
#include "render/Renderer.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "scene/import/SceneLoading.h"
#include "scene/import/TestLevel.h"
#include "sim/Navigation.h"
#include "vk/PassTiming.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1280, kHeight = 720, kWarmUp = 60, kFrames = 600;

// Each pass's mean time over the timed frames. Both renderers report running averages (a new
// frame moves the average by `kSmoothing` of its difference), so each frame's own time is
// recovered from two reports in a row.
class PassMeans {
 public:
  static constexpr double kSmoothing = vk::kPassSmoothing;
  static_assert(vk::kPassSmoothing == GpuTimer::kSmoothing, "both renderers average alike");

  /// The report after a frame; counted when `timed`.
  void Add(const std::vector<GpuPassTime>& report, bool timed) {
    for (const GpuPassTime& pass : report) {
      auto found = std::find_if(passes_.begin(), passes_.end(), [&](const Pass& p) { return p.label == pass.label; });
      if (found == passes_.end()) {
        passes_.push_back({pass.label, pass.ms});
        continue;
      }
      const double sample = found->average + (pass.ms - found->average) / kSmoothing;
      found->average = pass.ms;
      if (!timed) continue;
      found->sum += std::max(sample, 0.0);
      ++found->frames;
    }
  }
  double Mean(const std::string& label) const {
    auto found = std::find_if(passes_.begin(), passes_.end(), [&](const Pass& p) { return p.label == label; });
    return found == passes_.end() || found->frames == 0 ? -1.0 : found->sum / found->frames;
  }
  std::vector<std::string> Labels() const {
    std::vector<std::string> labels;
    for (const Pass& p : passes_) labels.push_back(p.label);
    return labels;
  }

 private:
  struct Pass {
    std::string label;
    double average = 0.0, sum = 0.0;
    int frames = 0;
  };
  std::vector<Pass> passes_;
};

struct FrameTimes {
  double mean = 0.0, p95 = 0.0;
  /// CPU of every thread of the process (a software device's rasteriser threads with the rest) a
  /// timed frame: the work a frame costs, which the machine's other load barely moves.
  double cpuMs = 0.0;
  uint32_t draws = 0;  // of the last frame
  PassMeans passes;
};
FrameTimes gOpenGl, gVulkan, gOpenGlFile, gVulkanFile, gOpenGlLamps, gVulkanLamps;
FrameTimes gOpenGlStage[6], gVulkanStage[6];

void Summarise(std::vector<double> ms, FrameTimes& t) {
  t.mean = t.p95 = 0.0;
  if (ms.empty()) return;
  for (double m : ms) t.mean += m;
  t.mean /= static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  t.p95 = ms[static_cast<size_t>(0.95 * static_cast<double>(ms.size() - 1))];
}

// Both renderers' pass means side by side, the passes where Vulkan costs most over OpenGL first
// (a pass only one of them times counts as 0 for the other).
void ComparePasses(const PassMeans& openGl, const PassMeans& vulkan) {
  struct Row {
    std::string label;
    double gl, vk;
  };
  std::vector<Row> rows;
  for (const std::string& label : vulkan.Labels()) rows.push_back({label, openGl.Mean(label), vulkan.Mean(label)});
  for (const std::string& label : openGl.Labels()) {
    if (vulkan.Mean(label) < 0.0 &&
        std::none_of(rows.begin(), rows.end(), [&](const Row& r) { return r.label == label; }))
      rows.push_back({label, openGl.Mean(label), -1.0});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::max(a.vk, 0.0) - std::max(a.gl, 0.0) > std::max(b.vk, 0.0) - std::max(b.gl, 0.0);
  });
  std::printf("%-26s %10s %10s %10s\n", "pass (mean ms a frame)", "OpenGL", "Vulkan", "VK - GL");
  for (const Row& r : rows) {
    std::printf("%-26s %10.2f %10.2f %+10.2f\n", r.label.c_str(), std::max(r.gl, 0.0), std::max(r.vk, 0.0),
                std::max(r.vk, 0.0) - std::max(r.gl, 0.0));
  }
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
  state.counters["cpu_ms_per_frame"] = t.cpuMs;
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
// stage (run as the benchmark runs it, with the first-run preset of a software rasteriser).
struct Setup {
  bool file = false;
  int warmUp = kWarmUp, frames = kFrames;
  int lamps = 0;  // short point lamps on a grid over the built-in level's floor
  const char* stage = nullptr;
  bool firstRunPreset = false;  // the level file with this machine's first-run preset, not every effect
};

const bench::Stage* FindStage(const char* id) {
  static const std::vector<bench::Stage> stages = bench::Stages();
  for (const bench::Stage& stage : stages) {
    if (stage.id == id) return &stage;
  }
  return nullptr;
}

RenderSettings SettingsFor(const Setup& setup) {
  if (!setup.stage && !setup.firstRunPreset) return setup.file ? FullSettings() : LevelSettings();
  RenderSettings settings;
  ApplyPreset(settings, QualityForGpu("llvmpipe", "Mesa"));
  return settings;
}

// The stage's update of frame `i` (lamps and camera moving, emitters emitting) at the runner's
// fixed step, nothing for the other scenes.
void StageFrame(const Setup& setup, Scene& scene, Camera& camera, int i) {
  if (!setup.stage) return;
  constexpr float kStep = 1.0f / 60.0f;
  static Navigation navigation;
  bench::StageContext context{scene, navigation, camera, i, static_cast<float>(i) * kStep};
  FindStage(setup.stage)->update(context);
  scene.UpdateParticleEmitters(kStep);
  scene.UpdateWorldTransforms();
}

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

bool LoadScene(const Setup& setup, Scene& scene, benchmark::State& state) {
  if (setup.stage) {
    const bench::Stage* stage = FindStage(setup.stage);
    if (!stage) {
      state.SkipWithError("no such benchmark stage");
      return false;
    }
    stage->setup(scene);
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
  platform::KeepFreedMemoryForReuse();  // as the runtime runs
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
    if (LoadScene(setup, scene, state)) {
      Camera camera = setup.file ? FileCamera() : LevelCamera();
      for (auto _ : state) {
        std::vector<double> ms;
        out.passes = {};
        double cpuStart = 0.0;
        for (int i = 0; i < setup.warmUp + setup.frames; ++i) {
          if (i == setup.warmUp) cpuStart = platform::ProcessCpuSeconds();
          StageFrame(setup, scene, camera, i);
          const auto start = Clock::now();
          renderer.Render(scene, camera, {kWidth, kHeight}, 1.0f / 60.0f);
          window.SwapBuffers();
          if (i >= setup.warmUp) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          out.passes.Add(renderer.Report().passTimes, i >= setup.warmUp);
        }
        out.cpuMs = (platform::ProcessCpuSeconds() - cpuStart) * 1e3 / setup.frames;
        Summarise(std::move(ms), out);
        out.draws = renderer.Report().stats.draws;
      }
      Report(state, out);
      ReportPasses(state, renderer.Report(), "gl ");
      std::printf("OpenGL: mean %.2f ms, p95 %.2f ms, CPU %.1f ms, %u draws a frame\n", out.mean, out.p95, out.cpuMs,
                  out.draws);
    }
    renderer.Shutdown();
  }
  window.Destroy();
}

void BM_OpenGlBuiltInLevelFrames(benchmark::State& state) { OpenGlFrames(state, {}, gOpenGl); }
BENCHMARK(BM_OpenGlBuiltInLevelFrames)->Unit(benchmark::kMillisecond)->Iterations(1);

void VulkanFrames(benchmark::State& state, const Setup& setup, FrameTimes& out, const FrameTimes& openGl) {
  // As the runtime runs: the driver's threads, started below, take their blocks from the main
  // heap, which keeps them between frames.
  platform::KeepFreedMemoryForReuse();
  platform::ShareMainHeapWithNewThreads();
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
      const bool loaded = LoadScene(setup, scene, state);
      Camera camera = setup.file ? FileCamera() : LevelCamera();
      for (auto _ : state) {
        std::vector<double> ms;
        out.passes = {};
        double cpuStart = 0.0, cpuEnd = 0.0;
        // The pass report after a frame is of the frame one slot cycle before it (the device
        // was still drawing the later ones), so the timed frames' reports come that much later:
        // counted from the first frame, a settling level's last shadow redraws passed for a
        // still frame's.
        const int reportLag = static_cast<int>(std::size(ctx.frames));
        const int end = setup.warmUp + setup.frames;
        for (int i = 0; i < end + reportLag && loaded; ++i) {
          if (i == setup.warmUp) cpuStart = platform::ProcessCpuSeconds();
          if (i == end) cpuEnd = platform::ProcessCpuSeconds();
          StageFrame(setup, scene, camera, i);
          const auto start = Clock::now();
          if (!ctx.BeginFrame()) continue;
          renderer.Render(scene, camera, 1.0f / 60.0f);
          ctx.EndFrame();
          const bool timed = i >= setup.warmUp && i < end;
          if (timed) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          out.passes.Add(renderer.Report().passTimes, i >= setup.warmUp + reportLag);
        }
        vkDeviceWaitIdle(ctx.device);
        out.cpuMs = (cpuEnd - cpuStart) * 1e3 / setup.frames;
        Summarise(std::move(ms), out);
        out.draws = renderer.Report().stats.draws;
      }
      Report(state, out);
      ReportPasses(state, renderer.Report(), "");
      std::printf("Vulkan: mean %.2f ms, p95 %.2f ms, CPU %.1f ms, %u draws a frame\n", out.mean, out.p95, out.cpuMs,
                  out.draws);
      // Filtered to Vulkan alone, its pass means still print (the OpenGL column reads 0).
      if (openGl.mean <= 0.0) ComparePasses(openGl.passes, out.passes);
      if (openGl.mean > 0.0 && out.mean > 0.0) {
        state.counters["vulkan_over_opengl_mean"] = out.mean / openGl.mean;
        state.counters["vulkan_over_opengl_p95"] = out.p95 / openGl.p95;
        std::printf("Vulkan / OpenGL: mean %.2fx, p95 %.2fx, CPU %.2fx; draws %u / %u\n", out.mean / openGl.mean,
                    out.p95 / openGl.p95, openGl.cpuMs > 0.0 ? out.cpuMs / openGl.cpuMs : 0.0, out.draws, openGl.draws);
        ComparePasses(openGl.passes, out.passes);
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

// The same level's frames 2 to 29, while its casters still count as moving: every frame draws
// the lamp tiles again (what the comparison's first 30 frames pay).
constexpr Setup kFileSettling{true, 2, 28};
FrameTimes gOpenGlSettling, gVulkanSettling;
void BM_OpenGlLevelFileSettlingFrames(benchmark::State& state) { OpenGlFrames(state, kFileSettling, gOpenGlSettling); }
BENCHMARK(BM_OpenGlLevelFileSettlingFrames)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_VulkanLevelFileSettlingFrames(benchmark::State& state) {
  VulkanFrames(state, kFileSettling, gVulkanSettling, gOpenGlSettling);
}
BENCHMARK(BM_VulkanLevelFileSettlingFrames)->Unit(benchmark::kMillisecond)->Iterations(1);

// The level file as a first run on this machine draws it (the comparison's "low" runs), by both
// renderers: no shadows, so the lit pass over every triangle is most of the frame.
constexpr Setup kFilePreset{true, 32, 10, 0, nullptr, true};
FrameTimes gOpenGlPreset, gVulkanPreset;
void BM_OpenGlLevelFileFirstRunPresetFrames(benchmark::State& state) {
  OpenGlFrames(state, kFilePreset, gOpenGlPreset);
}
BENCHMARK(BM_OpenGlLevelFileFirstRunPresetFrames)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_VulkanLevelFileFirstRunPresetFrames(benchmark::State& state) {
  VulkanFrames(state, kFilePreset, gVulkanPreset, gOpenGlPreset);
}
BENCHMARK(BM_VulkanLevelFileFirstRunPresetFrames)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr Setup kLampSetup{false, 10, 60, 1000};
void BM_OpenGlManyLampsFrames(benchmark::State& state) { OpenGlFrames(state, kLampSetup, gOpenGlLamps); }
BENCHMARK(BM_OpenGlManyLampsFrames)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_VulkanManyLampsFrames(benchmark::State& state) { VulkanFrames(state, kLampSetup, gVulkanLamps, gOpenGlLamps); }
BENCHMARK(BM_VulkanManyLampsFrames)->Unit(benchmark::kMillisecond)->Iterations(1);

// The stages as `--bench-frames` runs them: the lights stage's 60 warm-up frames and 30 timed
// ones; the particles stage's the same (its emitters fill up over a particle's life of 1.5 s);
// the others 10 and 60 (the camera's move between frames untimed).
constexpr Setup kStageSetups[6] = {{false, 60, 30, 0, "lights"},    {false, 10, 60, 0, "instancing"},
                                   {false, 10, 60, 0, "drawcalls"}, {false, 10, 60, 0, "physics"},
                                   {false, 10, 60, 0, "ai"},        {false, 60, 30, 0, "particles"}};
void BM_OpenGlStageFrames(benchmark::State& state) {
  const auto k = static_cast<size_t>(state.range(0));
  state.SetLabel(kStageSetups[k].stage);
  OpenGlFrames(state, kStageSetups[k], gOpenGlStage[k]);
}
BENCHMARK(BM_OpenGlStageFrames)->Unit(benchmark::kMillisecond)->Iterations(1)->DenseRange(0, 5);
void BM_VulkanStageFrames(benchmark::State& state) {
  const auto k = static_cast<size_t>(state.range(0));
  state.SetLabel(kStageSetups[k].stage);
  VulkanFrames(state, kStageSetups[k], gVulkanStage[k], gOpenGlStage[k]);
}
BENCHMARK(BM_VulkanStageFrames)->Unit(benchmark::kMillisecond)->Iterations(1)->DenseRange(0, 5);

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
