// The Vulkan renderer's shadows and effects on this machine (run under xvfb-run): a still scene
// with 10 shadowed point lamps drawn with the lamp-tile cache on and off in the same run (tiles
// drawn per frame once everything rests, and the "shadows" section of each; target: cached at
// most 0.3x), and every section of the pass timings on the built-in level at 1280 x 720 with all
// effects on.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "perf/VulkanRun.h"
#include "render/core/Mesh.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "scene/import/TestLevel.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

// Ten lamps over a floor with a crate beside each; nothing moves.
Scene LampScene() {
  Scene scene;
  Transform floor;
  floor.position = {0, -0.1f, -10};
  const Entity f = scene.CreateEntity("Floor", floor);
  scene.registry.Emplace<MeshRenderer>(f).parts.push_back({Mesh::MakeBox(glm::vec3(20.0f, 0.1f, 20.0f), 1.0f), {}});
  const auto crate = Mesh::MakeBox(glm::vec3(0.4f), 1.0f);
  for (int i = 0; i < 10; ++i) {
    const glm::vec3 at(-9.0f + 2.0f * i, 0.0f, -6.0f - (i % 3) * 3.0f);
    Transform t;
    t.position = at + glm::vec3(0.6f, 0.4f, 0.0f);
    scene.registry.Emplace<MeshRenderer>(scene.CreateEntity("Crate", t)).parts.push_back({crate, {}});
    Transform l;
    l.position = at + glm::vec3(0.0f, 2.0f, 0.0f);
    const Entity lamp = scene.CreateEntity("Lamp", l);
    Light& light = scene.registry.Emplace<Light>(lamp);
    light.type = LightKind::Point;
    light.intensity = 20.0f;
  }
  scene.UpdateWorldTransforms();
  return scene;
}

void BM_VulkanLampShadowCache(benchmark::State& state) {
  VulkanRun run(640, 360);
  if (!run.ok) {
    state.SkipWithError("no Vulkan device (run under xvfb-run)");
    return;
  }
  Scene scene = LampScene();
  Camera camera;
  camera.position = {0, 6, 8};
  camera.pitch = -30.0f;
  run.renderer.settings.aa = AntiAliasing::Off;
  float shadowsMs[2] = {};
  uint32_t drawnAfterRest[2] = {};
  for (auto _ : state) {
    for (int cache = 1; cache >= 0; --cache) {
      run.renderer.StartLevel();
      run.renderer.settings.shadow_cache = cache != 0;
      // 40 frames bring every item to rest (static ids after 30); 120 more settle the timings.
      for (int i = 0; i < 40; ++i) run.Frame(scene, camera);
      drawnAfterRest[cache] = 0;
      for (int i = 0; i < 120; ++i) {
        run.Frame(scene, camera);
        drawnAfterRest[cache] += run.renderer.Report().stats.shadow_redraws;
      }
      shadowsMs[cache] = run.Section("shadows");
    }
  }
  state.counters["tiles_planned"] = run.renderer.Report().stats.shadow_faces;
  state.counters["tiles_drawn_per_frame_cached"] = drawnAfterRest[1] / 120.0;
  state.counters["tiles_drawn_per_frame_uncached"] = drawnAfterRest[0] / 120.0;
  state.counters["shadows_ms_cached"] = shadowsMs[1];
  state.counters["shadows_ms_uncached"] = shadowsMs[0];
  state.counters["cached_over_uncached"] = shadowsMs[0] > 0.0f ? shadowsMs[1] / shadowsMs[0] : 0.0;
  std::printf("shadows: cached %.3f ms (%.1f tiles/frame), uncached %.3f ms (%.1f tiles/frame), ratio %.3f\n",
              static_cast<double>(shadowsMs[1]), drawnAfterRest[1] / 120.0, static_cast<double>(shadowsMs[0]),
              drawnAfterRest[0] / 120.0, shadowsMs[0] > 0.0f ? static_cast<double>(shadowsMs[1] / shadowsMs[0]) : 0.0);
}
BENCHMARK(BM_VulkanLampShadowCache)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_VulkanAllEffectsPassTimes(benchmark::State& state) {
  VulkanRun run(1280, 720);
  if (!run.ok) {
    state.SkipWithError("no Vulkan device (run under xvfb-run)");
    return;
  }
  Scene scene;
  BuildTestLevel(scene);
  scene.settings.autoExposure = true;
  scene.settings.volumetricFog = true;
  scene.settings.depthOfField = true;
  scene.UpdateWorldTransforms();
  Camera camera;
  camera.position = {0.0f, 1.7f, 10.0f};
  run.renderer.settings = {};  // every switch on
  for (auto _ : state) {
    for (int i = 0; i < 90; ++i) run.Frame(scene, camera);
  }
  for (const GpuPassTime& pass : run.renderer.Report().passTimes) {
    state.counters[pass.label + " ms"] = pass.ms;
    std::printf("%-24s %8.3f ms\n", pass.label.c_str(), static_cast<double>(pass.ms));
  }
}
BENCHMARK(BM_VulkanAllEffectsPassTimes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qv
