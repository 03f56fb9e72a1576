// OpenGL renderer figures (run under xvfb-run): the built-in level at 1280 x 720 with the high
// preset for 120 frames, then the GPU time of every timed pass, the frame time, the shadow pass's
// own query and the shadow tiles redrawn in the last frame; then the same with each of ssao, ssr,
// motion_blur and bloom off, to show what each effect costs, with 64 emitters of 2,000 particles
// (half of them sorted) for the "transparent + particles" time, and with GI probes and with the
// path tracer on (their "GI probes" and "path tracing" times); a still level of 1.15 M triangles
// with the sun cascades' cache on and off; the renderer's start on the built-in level with the low
// and the high preset, to the first frame, with the heap it holds then; the first-run preset's frame
// over 1.15 M triangles with the C library's default heap and with freed memory kept for reuse, and
// the pages faulted in a frame each way; the first-run preset's frame on a level of many
// triangles, pass by pass, with the CPU time of every thread and of the drawing thread a frame,
// and the drawing thread's with the full lit program and with the variants the opaque pass uses.
// Figures only; there is no target here.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "app/Window.h"
#include "platform/Environment.h"
#include "platform/HeapReuse.h"
#include "platform/ThreadTime.h"
#include "render/core/Mesh.h"
#include "render/Renderer.h"
#include "render/passes/OpaquePass.h"
#include "render/core/VirtualGeometry.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "scene/import/SceneLoading.h"
#include "scene/import/TestLevel.h"

namespace qv {
namespace {

constexpr int kWidth = 1280, kHeight = 720, kFrames = 120;

// Which effect a run turns off (the high preset otherwise).
enum Off : int64_t { kNothing, kSsao, kSsr, kMotionBlur, kBloom, kParticles, kGiOn, kPathTracingOn };
const char* const kOffNames[] = {"high preset",     "ssao off",       "ssr off",
                                 "motion_blur off", "bloom off",      "64 emitters x 2000 particles",
                                 "gi on",           "path_tracing on"};

// 64 emitters of 2,000 particles in an 8 x 8 grid in front of the camera; every other one sorted.
void AddEmitters(Scene& scene) {
  for (int i = 0; i < 64; ++i) {
    ParticleEmitter e;
    e.maxParticles = 2000;
    e.rate = 2000.0f;
    e.life = 1.0f;
    e.additive = i % 2 == 0;
    const glm::vec3 at(static_cast<float>(i % 8) - 3.5f, 0.5f, -static_cast<float>(i / 8));
    scene.registry.Emplace<ParticleEmitter>(scene.CreateEntity("Emitter", Transform{at}), e);
  }
}

bool OpenWindow(Window& window, benchmark::State& state) {
  if (window.Create(kWidth, kHeight, "Quorvane render perf", false, true, false, true)) return true;
  state.SkipWithError("no OpenGL 4.5 window (run under xvfb-run)");
  return false;
}

// The renderer with a preset; on failure the window is closed and the run skipped.
bool StartRenderer(Renderer& renderer, Window& window, benchmark::State& state,
                   QualityPreset preset = QualityPreset::kHigh) {
  renderer.ApplyPreset(preset);
  if (renderer.Init()) return true;
  state.SkipWithError("the renderer did not start");
  window.Destroy();
  return false;
}

// `count` entities of `mesh` in rows of `perRow`, `spacing` apart from x = -50 towards -Z, at
// height `y`, under a sun 50 degrees up.
void AddGridUnderSun(Scene& scene, const std::shared_ptr<Mesh>& mesh, int count, int perRow, float spacing, float y) {
  for (int i = 0; i < count; ++i) {
    const Entity e =
        scene.CreateEntity("field", Transform{{(i % perRow) * spacing - 50.0f, y, -(i / perRow) * spacing}});
    MeshRenderer renderer;
    renderer.parts.push_back({mesh, nullptr});
    scene.registry.Emplace<MeshRenderer>(e, std::move(renderer));
  }
  Transform sunTransform;
  sunTransform.rotation = glm::angleAxis(glm::radians(-50.0f), glm::vec3(1.0f, 0.0f, 0.0f));
  Light sun;
  sun.type = LightKind::Sun;
  sun.intensity = 3.0f;
  scene.registry.Emplace<Light>(scene.CreateEntity("sun", sunTransform), sun);
  scene.UpdateWorldTransforms();
}

// `count` frames of the scene at 1280 x 720, each shown.
void DrawFrames(Renderer& renderer, Window& window, Scene& scene, const Camera& camera, int count) {
  for (int i = 0; i < count; ++i) {
    renderer.Render(scene, camera, {kWidth, kHeight}, 1.0f / 60.0f);
    window.SwapBuffers();
  }
}

void BM_BuiltInLevelHighPreset(benchmark::State& state) {
  const auto off = static_cast<Off>(state.range(0));
  Window window;
  if (!OpenWindow(window, state)) return;
  {
    Renderer renderer;
    renderer.ApplyPreset(QualityPreset::kHigh);
    RenderSettings& s = renderer.settings;
    if (off == kSsao) s.ssao = false;
    if (off == kSsr) s.ssr = false;
    if (off == kMotionBlur) s.motion_blur = false;
    if (off == kBloom) s.bloom = false;
    if (off == kGiOn) s.gi = true;
    if (off == kPathTracingOn) s.path_tracing = true;
    if (!renderer.Init()) {
      state.SkipWithError("the renderer did not start");
      window.Destroy();
      return;
    }
    Scene scene;
    BuildTestLevel(scene);
    if (off == kParticles) AddEmitters(scene);
    scene.UpdateWorldTransforms();
    Camera camera;
    camera.position = {0.0f, 1.7f, 10.0f};
    double frameMs = 0.0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kFrames; ++i) {
        scene.UpdateParticleEmitters(1.0f / 60.0f);
        renderer.Render(scene, camera, {kWidth, kHeight}, 1.0f / 60.0f);
        window.SwapBuffers();
      }
      frameMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kFrames;
    }
    const FrameReport& report = renderer.Report();
    std::printf("-- %s\n", kOffNames[off]);
    for (const GpuPassTime& pass : report.passTimes) {
      state.counters[pass.label + " ms"] = pass.ms;
      std::printf("%-24s %8.3f ms\n", pass.label.c_str(), static_cast<double>(pass.ms));
    }
    state.counters["frame ms"] = frameMs;
    std::printf("%-24s %8.3f ms (wall clock, swap included)\n", "frame", frameMs);
    state.counters["shadow_ms"] = report.stats.shadow_ms;
    state.counters["shadow_redraws"] = report.stats.shadow_redraws;
    state.counters["shadow_faces"] = report.stats.shadow_faces;
    std::printf("shadow_ms %.3f, shadow_redraws %u, shadow_faces %u (last frame)\n",
                static_cast<double>(report.stats.shadow_ms), report.stats.shadow_redraws, report.stats.shadow_faces);
    renderer.Shutdown();
  }
  window.Destroy();
}
BENCHMARK(BM_BuiltInLevelHighPreset)
    ->Arg(kNothing)
    ->Arg(kSsao)
    ->Arg(kSsr)
    ->Arg(kMotionBlur)
    ->Arg(kBloom)
    ->Arg(kParticles)
    ->Arg(kGiOn)
    ->Arg(kPathTracingOn)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// 200 instances of a clustered 10^5-triangle height field, drawn as virtual geometry and whole:
// the "shadows" and "sky + opaque" GPU times of the last of 60 frames each way.
void BM_VirtualGeometryOnAndOff(benchmark::State& state) {
  Window window;
  if (!OpenWindow(window, state)) return;
  {
    Renderer renderer;
    if (!StartRenderer(renderer, window, state)) return;
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
    constexpr int kSide = 224;  // 2 x 224 x 224 = 100,352 triangles
    for (int z = 0; z <= kSide; ++z) {
      for (int x = 0; x <= kSide; ++x) {
        Vertex v;
        v.position = {x * 0.02f - 2.24f, 0.2f * std::sin(x * 0.3f) * std::cos(z * 0.2f), z * 0.02f - 2.24f};
        v.normal = {0.0f, 1.0f, 0.0f};
        vertices.push_back(v);
      }
    }
    for (uint32_t z = 0; z < kSide; ++z) {
      for (uint32_t x = 0; x < kSide; ++x) {
        const uint32_t a = z * (kSide + 1) + x, b = a + 1, c = a + kSide + 1, d = c + 1;
        indices.insert(indices.end(), {a, c, b, b, c, d});
      }
    }
    VirtualGeometry vg = VirtualGeometry::Build(vertices, indices);
    auto mesh = std::make_shared<Mesh>(std::move(vertices), std::move(indices));
    mesh->SetClusters(std::move(vg.clusters), vg.indices);
    Scene scene;
    AddGridUnderSun(scene, mesh, 200, 20, 5.0f, 0.0f);
    Camera camera;
    camera.position = {0.0f, 4.0f, 8.0f};
    camera.pitch = -15.0f;
    for (auto _ : state) {
      for (const bool on : {true, false}) {
        renderer.settings.virtual_geometry = on;
        for (int i = 0; i < 60; ++i) {
          renderer.Render(scene, camera, {kWidth, kHeight}, 1.0f / 60.0f);
          window.SwapBuffers();
        }
        for (const GpuPassTime& pass : renderer.Report().passTimes) {
          if (pass.label != "shadows" && pass.label != "sky + opaque") continue;
          const std::string name = pass.label + (on ? " vg on ms" : " vg off ms");
          state.counters[name] = pass.ms;
          std::printf("%-28s %8.3f ms\n", name.c_str(), static_cast<double>(pass.ms));
        }
      }
    }
    renderer.Shutdown();
  }
  window.Destroy();
}
BENCHMARK(BM_VirtualGeometryOnAndOff)->Unit(benchmark::kMillisecond)->Iterations(1);

// 2,000 spheres of 576 triangles (1.15 M) under a sun, and a camera above them looking down.
Camera AddSpheresUnderSun(Scene& scene) {
  AddGridUnderSun(scene, Mesh::MakeSphere(0.5f, 24, 12), 2000, 50, 2.0f, 0.5f);
  Camera camera;
  camera.position = {0.0f, 30.0f, 20.0f};
  camera.pitch = -35.0f;
  return camera;
}

// 2,000 still spheres of 576 triangles (1.15 M) under a sun, the camera still above them: the
// draws of the level's first 30 frames with the cache on (a level that stands still keeps its
// cascades from its third frame), then the wall time of 30 frames once everything is at rest, the
// last frame's draws and "shadows" GPU time, with the sun cascades' cache on and off. The draws
// the cache saves are the cascades'.
void BM_StillLevelSunCascadesKept(benchmark::State& state) {
  Window window;
  if (!OpenWindow(window, state)) return;
  {
    Renderer renderer;
    if (!StartRenderer(renderer, window, state)) return;
    Scene scene;
    const Camera camera = AddSpheresUnderSun(scene);
    for (auto _ : state) {
      uint32_t firstDraws = 0;
      for (int i = 0; i < 30; ++i) {
        renderer.Render(scene, camera, {kWidth, kHeight}, 1.0f / 60.0f);
        firstDraws += renderer.Report().stats.draws;
      }
      state.counters["draws first 30 frames"] = firstDraws;
      std::printf("the level's first 30 frames: %u draws\n", firstDraws);
      for (const bool on : {false, true}) {
        renderer.settings.shadow_cache = on;
        // Past the 30 frames that bring every caster to rest, then the timed frames.
        for (int i = 0; i < 40; ++i) renderer.Render(scene, camera, {kWidth, kHeight}, 1.0f / 60.0f);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 30; ++i) {
          renderer.Render(scene, camera, {kWidth, kHeight}, 1.0f / 60.0f);
          window.SwapBuffers();
        }
        const double frameMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 30.0;
        const FrameReport& report = renderer.Report();
        float shadowsMs = 0.0f;
        for (const GpuPassTime& pass : report.passTimes) {
          if (pass.label == "shadows") shadowsMs = pass.ms;
        }
        const std::string way = on ? " cache on" : " cache off";
        state.counters["frame ms" + way] = frameMs;
        state.counters["draws" + way] = report.stats.draws;
        state.counters["shadows ms" + way] = shadowsMs;
        std::printf("shadow_cache %-3s: frame %8.3f ms (wall clock), draws %u, shadows %8.3f ms (GPU)\n",
                    on ? "on" : "off", frameMs, report.stats.draws, static_cast<double>(shadowsMs));
      }
    }
    renderer.Shutdown();
  }
  window.Destroy();
}
BENCHMARK(BM_StillLevelSunCascadesKept)->Unit(benchmark::kMillisecond)->Iterations(1);

// Init and the first frame of the built-in level at 1280 x 720 with a preset (argument: 0 low,
// 2 high). "held MB" is the heap the renderer holds after that frame, the driver's textures and
// buffers included on a software driver (malloc's own count, independent of machine load).
void BM_RendererStartToFirstFrame(benchmark::State& state) {
  const auto preset = static_cast<QualityPreset>(state.range(0));
  Window window;
  if (!OpenWindow(window, state)) return;
  auto scene = std::make_unique<Scene>();  // its textures go before the context
  BuildTestLevel(*scene);
  scene->UpdateWorldTransforms();
  Camera camera;
  camera.position = {0.0f, 1.7f, 10.0f};
  const auto heapMb = [] {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
  };
  double held = 0.0;
  for (auto _ : state) {
    const double before = heapMb();
    Renderer renderer;
    renderer.ApplyPreset(preset);
    if (!renderer.Init()) {
      state.SkipWithError("the renderer did not start");
      break;
    }
    renderer.Render(*scene, camera, {kWidth, kHeight}, 1.0f / 60.0f);
    window.SwapBuffers();
    held = heapMb() - before;
    state.PauseTiming();
    renderer.Shutdown();
    state.ResumeTiming();
  }
  state.counters["held MB"] = held;
  scene.reset();
  window.Destroy();
}
BENCHMARK(BM_RendererStartToFirstFrame)
    ->Arg(static_cast<int64_t>(QualityPreset::kLow))
    ->Arg(static_cast<int64_t>(QualityPreset::kHigh))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// 2,000 spheres of 576 triangles (1.15 M) with the low preset, as a first run on a software driver
// draws them: the wall time and the pages faulted in per frame, over 30 frames after 10, first with
// the C library's heap as a program starts with it, which hands the driver's freed triangle bins
// back to the system at the end of each frame, then as the runtime runs (freed memory kept for
// reuse). What a heap does depends on what was freed before (its thresholds follow the largest
// block freed, and earlier frees leave holes the bins fit in), so the thresholds are set back to
// their start here and the figure is that of a fresh program only when this benchmark runs alone
// (--benchmark_filter=BM_ManyTrianglesFreedMemoryKept). The runtime's setting stays for the
// benchmarks that run after this one.
void BM_ManyTrianglesFreedMemoryKept(benchmark::State& state) {
  Window window;
  if (!OpenWindow(window, state)) return;
  {
    Renderer renderer;
    if (!StartRenderer(renderer, window, state, QualityPreset::kLow)) return;
    Scene scene;
    const Camera camera = AddSpheresUnderSun(scene);
    for (auto _ : state) {
      for (const bool kept : {false, true}) {
        if (kept) {
          platform::KeepFreedMemoryForReuse();
        } else {
          mallopt(M_MMAP_THRESHOLD, 128 * 1024);
          mallopt(M_TRIM_THRESHOLD, 128 * 1024);
          malloc_trim(0);
        }
        DrawFrames(renderer, window, scene, camera, 10);
        constexpr int kTimed = 30;
        const uint64_t faultsBefore = platform::PagesFaultedIn();
        const auto start = std::chrono::steady_clock::now();
        DrawFrames(renderer, window, scene, camera, kTimed);
        const double frameMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kTimed;
        const double faults = static_cast<double>(platform::PagesFaultedIn() - faultsBefore) / kTimed;
        const std::string way = kept ? " kept" : " default heap";
        state.counters["frame ms" + way] = frameMs;
        state.counters["pages faulted a frame" + way] = faults;
        std::printf("%-13s: frame %8.3f ms (wall clock), %9.0f pages faulted in a frame\n", way.c_str() + 1, frameMs,
                    faults);
      }
    }
    renderer.Shutdown();
  }
  window.Destroy();
}
BENCHMARK(BM_ManyTrianglesFreedMemoryKept)->Unit(benchmark::kMillisecond)->Iterations(1);

// The first-run preset (TAA, bloom, render scale 0.67, no shadows, no SSAO) at 1280 x 720 on the
// level file QV_PERF_LEVEL names, seen from where the peer comparison looks at it, or without it
// on 2,000 spheres of 576 triangles (1.15 M) under a sun: 20 warm-up frames, then 40 timed ones.
// Prints the wall time a frame, the CPU time a frame of all threads (the software rasteriser's
// included, so less bent by the machine's load than the wall time) and of the drawing thread (a
// software driver transforms every vertex on it), and the last frame's GPU pass timers; then the
// drawing thread's CPU time a frame with the full lit program and with its variants, 40 frames
// each in alternating blocks. The heap keeps freed memory, as in the runtime.
void BM_FirstRunPresetManyTriangles(benchmark::State& state) {
  platform::KeepFreedMemoryForReuse();  // as the runtime runs
  Window window;
  if (!OpenWindow(window, state)) return;
  {
    Renderer renderer;
    if (!StartRenderer(renderer, window, state, QualityPreset::kLow)) return;
    Scene scene;
    Camera camera;
    const std::optional<std::string> level = platform::GetEnv("QV_PERF_LEVEL");
    if (level) {
      if (!LoadLevel(scene, *level)) {
        state.SkipWithError("QV_PERF_LEVEL names a level that does not load");
        renderer.Shutdown();
        window.Destroy();
        return;
      }
      scene.UpdateWorldTransforms();
      camera.position = {0.0f, 70.0f, 130.0f};
      camera.yaw = -90.0f;
      camera.pitch = -28.0f;
    } else {
      camera = AddSpheresUnderSun(scene);
    }
    constexpr int kWarmUp = 20, kTimed = 40;
    for (auto _ : state) {
      DrawFrames(renderer, window, scene, camera, kWarmUp);
      const double cpuBefore = platform::ProcessCpuSeconds();
      const double threadBefore = platform::ThreadCpuSeconds();
      const auto start = std::chrono::steady_clock::now();
      DrawFrames(renderer, window, scene, camera, kTimed);
      const double frameMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kTimed;
      const double cpuMs = (platform::ProcessCpuSeconds() - cpuBefore) * 1e3 / kTimed;
      const double threadMs = (platform::ThreadCpuSeconds() - threadBefore) * 1e3 / kTimed;
      state.counters["frame ms"] = frameMs;
      state.counters["cpu ms a frame"] = cpuMs;
      state.counters["drawing thread cpu ms a frame"] = threadMs;
      std::printf("-- first-run preset on %s\n", level ? level->c_str() : "2,000 spheres");
      std::printf("frame %8.3f ms (wall clock), CPU %8.3f ms a frame (all threads), %8.3f ms (drawing thread)\n",
                  frameMs, cpuMs, threadMs);
      const FrameReport& report = renderer.Report();
      for (const GpuPassTime& pass : report.passTimes) {
        state.counters[pass.label + " ms"] = pass.ms;
        std::printf("%-24s %8.3f ms\n", pass.label.c_str(), static_cast<double>(pass.ms));
      }
      std::printf("draws %u, culled %u, occluded %u (last frame)\n", report.stats.draws, report.stats.culled,
                  report.stats.occluded);

      // The drawing thread with the full lit program and with the variants the opaque pass's
      // instanced runs draw with, in alternating blocks so the machine's load weighs on both alike.
      constexpr int kBlocks = 4, kBlockFrames = 10;
      double drawingMs[2] = {0.0, 0.0};
      for (int block = 0; block < kBlocks; ++block) {
        for (const bool variants : {false, true}) {
          renderer.OpaquePassForTests().UseVariants(variants);
          DrawFrames(renderer, window, scene, camera, 1);
          const double before = platform::ThreadCpuSeconds();
          DrawFrames(renderer, window, scene, camera, kBlockFrames);
          drawingMs[variants ? 1 : 0] += (platform::ThreadCpuSeconds() - before) * 1e3 / (kBlocks * kBlockFrames);
        }
      }
      renderer.OpaquePassForTests().UseVariants(true);
      state.counters["drawing thread cpu ms, full lit program"] = drawingMs[0];
      state.counters["drawing thread cpu ms, lit variants"] = drawingMs[1];
      std::printf("drawing thread %8.3f ms a frame with the full lit program, %8.3f ms with its variants\n",
                  drawingMs[0], drawingMs[1]);
    }
    renderer.Shutdown();
  }
  window.Destroy();
}
BENCHMARK(BM_FirstRunPresetManyTriangles)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qv
