// OpenGL renderer figures (run under xvfb-run): the built-in level at 1280 x 720 with the high
// preset for 120 frames, then the GPU time of every timed pass, the frame time, the shadow pass's
// own query and the shadow tiles redrawn in the last frame; then the same with each of ssao, ssr,
// motion_blur and bloom off, to show what each effect costs. Figures only; there is no target here.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/Window.h"
#include "render/Renderer.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "scene/import/TestLevel.h"

namespace qv {
namespace {

constexpr int kWidth = 1280, kHeight = 720, kFrames = 120;

// Which effect a run turns off (the high preset otherwise).
enum Off : int64_t { kNothing, kSsao, kSsr, kMotionBlur, kBloom };
const char* const kOffNames[] = {"high preset", "ssao off", "ssr off", "motion_blur off", "bloom off"};

void BM_BuiltInLevelHighPreset(benchmark::State& state) {
  const auto off = static_cast<Off>(state.range(0));
  Window window;
  if (!window.Create(kWidth, kHeight, "Quorvane render perf", false, true, false, true)) {
    state.SkipWithError("no OpenGL 4.5 window (run under xvfb-run)");
    return;
  }
  {
    Renderer renderer;
    renderer.ApplyPreset(QualityPreset::kHigh);
    RenderSettings& s = renderer.settings;
    if (off == kSsao) s.ssao = false;
    if (off == kSsr) s.ssr = false;
    if (off == kMotionBlur) s.motion_blur = false;
    if (off == kBloom) s.bloom = false;
    if (!renderer.Init()) {
      state.SkipWithError("the renderer did not start");
      window.Destroy();
      return;
    }
    Scene scene;
    BuildTestLevel(scene);
    scene.UpdateWorldTransforms();
    Camera camera;
    camera.position = {0.0f, 1.7f, 10.0f};
    double frameMs = 0.0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kFrames; ++i) {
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
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace qv
