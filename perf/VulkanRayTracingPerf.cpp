// The Vulkan ray tracing on this machine (run under xvfb-run): path tracing of the built-in level
// at 320 x 180 (milliseconds a frame and samples a second), the bytes the ray scene uploads a
// frame once the level is still (target: the top level alone, no bottom-level upload after the
// first frame), and one GI update of the built-in level's probes (the "GI probes" section).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "app/Window.h"
#include "render/GlObjects.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "scene/import/TestLevel.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

// The window, context and renderer of one benchmark, and the built-in level seen from its start.
class RayTracedLevel {
 public:
  RayTracedLevel(int width, int height) {
    SetGlObjectsEnabled(false);
    if (!window_.Create(width, height, "Quorvane ray tracing perf", false, true, false, false)) return;
    if (!ctx_.Init(window_.Native(), false) || !renderer_.Init(ctx_)) return;
    ready_ = true;
    BuildTestLevel(scene_);
    scene_.UpdateWorldTransforms();
    camera_.position = {0.0f, 1.7f, 10.0f};
    renderer_.settings.aa = AntiAliasing::Off;
  }
  ~RayTracedLevel() {
    if (ctx_.device) vkDeviceWaitIdle(ctx_.device);
    renderer_.Shutdown();
    ctx_.Shutdown();
    window_.Destroy();
  }
  bool Ready() const { return ready_; }
  VkRenderer& Renderer() { return renderer_; }
  void Frames(int count) {
    for (int i = 0; i < count; ++i) {
      if (!ctx_.BeginFrame()) continue;
      renderer_.Render(scene_, camera_, 1.0f / 60.0f);
      ctx_.EndFrame();
    }
    vkDeviceWaitIdle(ctx_.device);
  }
  float Section(const char* label) const {
    for (const GpuPassTime& pass : renderer_.Report().passTimes) {
      if (pass.label == label) return pass.ms;
    }
    return 0.0f;
  }

 private:
  Window window_;
  vk::Context ctx_;
  VkRenderer renderer_;
  Scene scene_;
  Camera camera_;
  bool ready_ = false;
};

void BM_VulkanPathTracing320x180(benchmark::State& state) {
  RayTracedLevel level(320, 180);
  if (!level.Ready()) {
    state.SkipWithError("no Vulkan device (run under xvfb-run)");
    return;
  }
  level.Renderer().settings.path_tracing = true;
  level.Frames(5);  // uploads, texture array, pipelines warm
  constexpr int kFrames = 30;
  double ms = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    level.Frames(kFrames);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kFrames;
  }
  const double samplesPerSecond = 320.0 * 180.0 * 1000.0 / ms;
  state.counters["ms_per_frame"] = ms;
  state.counters["gpu_path_tracing_ms"] = level.Section("path tracing");
  state.counters["samples_per_second"] = samplesPerSecond;
  std::printf("path tracing 320 x 180: %.1f ms a frame (GPU section %.1f ms), %.3g samples a second, %d accumulated\n",
              ms, static_cast<double>(level.Section("path tracing")), samplesPerSecond,
              level.Renderer().Report().stats.path_samples);
}
BENCHMARK(BM_VulkanPathTracing320x180)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_VulkanRaySceneBytesAStillLevelUploads(benchmark::State& state) {
  RayTracedLevel level(320, 180);
  if (!level.Ready()) {
    state.SkipWithError("no Vulkan device (run under xvfb-run)");
    return;
  }
  level.Renderer().settings.gi = true;
  uint64_t first = 0, still = 0;
  uint32_t fullUploads = 0;
  for (auto _ : state) {
    level.Renderer().StartLevel();
    level.Frames(1);
    first = level.Renderer().RtCounts().frameBytes;
    const uint32_t before = level.Renderer().RtCounts().fullUploads;
    // The built-in level's bodies fall and settle only in the game; here nothing moves.
    level.Frames(10);
    still = level.Renderer().RtCounts().frameBytes;
    fullUploads = level.Renderer().RtCounts().fullUploads - before;
  }
  state.counters["first_frame_bytes"] = static_cast<double>(first);
  state.counters["still_frame_bytes"] = static_cast<double>(still);
  state.counters["full_uploads_after_first"] = fullUploads;
  std::printf("ray scene upload: first frame %llu bytes, still frame %llu bytes (top level), %u full uploads after\n",
              static_cast<unsigned long long>(first), static_cast<unsigned long long>(still), fullUploads);
}
BENCHMARK(BM_VulkanRaySceneBytesAStillLevelUploads)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_VulkanGiUpdateOfTheBuiltInLevel(benchmark::State& state) {
  RayTracedLevel level(320, 180);
  if (!level.Ready()) {
    state.SkipWithError("no Vulkan device (run under xvfb-run)");
    return;
  }
  level.Renderer().settings.gi = true;
  level.Frames(3);
  for (auto _ : state) level.Frames(20);
  const float giMs = level.Section("GI probes");
  state.counters["gi_update_ms"] = giMs;
  state.counters["probes"] = level.Renderer().GiLayout().total;
  state.counters["probes_per_frame"] = level.Renderer().GiProbesPerFrame();
  std::printf("GI update: %.1f ms on the GPU for %d of %d probes\n", static_cast<double>(giMs),
              level.Renderer().GiProbesPerFrame(), level.Renderer().GiLayout().total);
}
BENCHMARK(BM_VulkanGiUpdateOfTheBuiltInLevel)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qv
