// The Vulkan half of a frame's draw and present step: settings, begin, scene, capture,
// UI, present and screenshot.
#include <imgui.h>

#include <utility>

#include "app/Application.h"
#include "app/core/Log.h"

namespace qv {

void Application::RenderAndPresentVulkan(float dt) {
  const bool screenshotMode = !options_.screenshotPath.empty();
  vkRenderer_.UseSettings(renderer_.settings);
  const bool began = vkContext_.BeginFrame();
  if (began) vkRenderer_.Render(scene_, camera_, dt);

  if (context_.requests.capture) {
    // Filled at the end of this frame from the presented image (UI included), bottom row first
    // as the OpenGL capture is.
    vkContext_.SetCapture([this](std::vector<uint8_t> pixels, int width, int height) {
      FlipRows(pixels, {width, height});
      context_.captureSize = {width, height};
      context_.capturePixels = std::move(pixels);
    });
    context_.requests.capture = false;
  }

  FinishUiFrame();

  if (began) {
    std::string path = std::move(context_.requests.screenshot);
    context_.requests.screenshot.clear();
    const bool last = screenshotMode && framesPresented_ + 1 >= options_.frames;
    if (last) path = options_.screenshotPath;
    PresentVulkan(path, last);
  }
  if (screenshotMode) {
    ++framesPresented_;
    if (framesPresented_ >= options_.frames) window_.Close();
  }
  // A lost device records nothing more: the run ends through the normal shutdown.
  if (vkContext_.DeviceLost()) window_.Close();
}

void Application::PresentVulkan(const std::string& path, bool lastOfRun) {
  vkUi_.Record(vkContext_, ImGui::GetDrawData());
  if (!path.empty() && lastOfRun) {
    vkContext_.SetCapture([this, path](std::vector<uint8_t> pixels, int width, int height) {
      WriteScreenshotBesideShutDown(path, std::move(pixels), {width, height});
    });
  } else if (!path.empty()) {
    vkContext_.SetCapture([this, path](std::vector<uint8_t> pixels, int width, int height) {
      if (!WriteScreenshot(path, pixels, {width, height})) ++screenshotFailures_;
    });
  }
  vkContext_.EndFrame();
}

}  // namespace qv
