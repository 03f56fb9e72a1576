#pragma once
// A window, a Vulkan context and a renderer for one Vulkan benchmark (run under xvfb-run).
#include <string>

#include "app/Window.h"
#include "render/GlObjects.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

namespace qv {

/// `ok` is false when the window, the device or the renderer is missing.
struct VulkanRun {
  Window window;
  vk::Context ctx;
  VkRenderer renderer;
  bool ok = false;
  VulkanRun(int width, int height) {
    SetGlObjectsEnabled(false);
    ok = window.Create(width, height, "Quorvane Vulkan perf", false, true, false, false) &&
         ctx.Init(window.Native(), false) && renderer.Init(ctx);
  }
  ~VulkanRun() {
    if (ctx.device) vkDeviceWaitIdle(ctx.device);
    renderer.Shutdown();
    ctx.Shutdown();
    window.Destroy();
  }
  void Frame(Scene& scene, const Camera& camera) {
    if (!ctx.BeginFrame()) return;
    renderer.Render(scene, camera, 1.0f / 60.0f);
    ctx.EndFrame();
  }
  /// Milliseconds of the last frame's GPU section of that name; 0 when it has none.
  float Section(const std::string& label) const {
    for (const GpuPassTime& pass : renderer.Report().passTimes) {
      if (pass.label == label) return pass.ms;
    }
    return 0.0f;
  }
};

}  // namespace qv
