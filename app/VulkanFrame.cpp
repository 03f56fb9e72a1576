// The Vulkan half of a frame's draw and present step: settings, begin, scene, capture,
// UI, present and screenshot.
#include <imgui.h>

#include <future>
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
      const size_t row = static_cast<size_t>(width) * 3;
      for (int i = 0; i < height / 2; ++i) {
        std::swap_ranges(pixels.begin() + i * row, pixels.begin() + (i + 1) * row,
                         pixels.begin() + (height - 1 - i) * row);
      }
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
    // Encoding a 1280 x 720 picture takes about a tenth of a second: the teardown of the renderer
    // and the device, which needs none of it, goes on meanwhile.
    vkContext_.SetCapture([this, path](std::vector<uint8_t> pixels, int width, int height) {
      lastScreenshot_ = std::async(std::launch::async, [path, pixels = std::move(pixels), width, height] {
        return WriteScreenshot(path, pixels, {width, height}, /*bottomUp=*/false);
      });
    });
  } else if (!path.empty()) {
    vkContext_.SetCapture([this, path](std::vector<uint8_t> pixels, int width, int height) {
      if (!WriteScreenshot(path, pixels, {width, height}, /*bottomUp=*/false)) ++screenshotFailures_;
    });
  }
  vkContext_.EndFrame();
}

}  // namespace qv
