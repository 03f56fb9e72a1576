// The second half of every frame (draw, capture, UI, present, screenshot mode) and the
// shutdown, whose order makes sure nothing outlives what it uses.
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <stb_image_write.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/Application.h"
#include "app/core/Log.h"
#include "platform/Environment.h"

namespace qv {

void Application::RenderAndPresent(float dt) {
  if (useVulkan_) {
    RenderAndPresentVulkan(dt);
    return;
  }
  const bool screenshotMode = !options_.screenshotPath.empty();
  // While VR runs the eyes are drawn after the UI, into the headset.
  const bool vr = xr_.IsRunning();
  if (!vr) renderer_.Render(scene_, camera_, window_.FramebufferSize(), dt);

  if (context_.requests.capture) {
    ServeFrameCapture();
    context_.requests.capture = false;
  }

  FinishUiFrame();

  if (vr) {
    RenderVr(dt);
  } else {
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  }
  if (!context_.requests.screenshot.empty()) {
    SaveScreenshot(context_.requests.screenshot);
    context_.requests.screenshot.clear();
  }
  if (screenshotMode) {
    ++framesPresented_;
    if (framesPresented_ >= options_.frames) {
      WriteScreenshotBesideShutDown(options_.screenshotPath, ReadScreenshotPixels(), window_.FramebufferSize());
      window_.Close();
    }
  }
  window_.SwapBuffers();
}

// A script's frame capture: the scene without the UI, read before the UI is drawn.
void Application::ServeFrameCapture() {
  glm::ivec2 size = window_.FramebufferSize();
  context_.captureSize = size;
  context_.capturePixels = renderer_.ReadOutputPixels(size);
}

std::vector<unsigned char> Application::ReadScreenshotPixels() {
  const glm::ivec2 size = window_.FramebufferSize();
  std::vector<unsigned char> pixels = renderer_.ReadOutputPixels(size);
  // OpenGL's rows run bottom-up; the file's run top-down as seen on screen.
  FlipRows(pixels, size);
  return pixels;
}

void Application::SaveScreenshot(const std::string& path) {
  if (!WriteScreenshot(path, ReadScreenshotPixels(), window_.FramebufferSize())) ++screenshotFailures_;
}

void Application::WriteScreenshotBesideShutDown(std::string path, std::vector<unsigned char> pixels, glm::ivec2 size) {
  lastScreenshot_ = std::async(std::launch::async, [path = std::move(path), pixels = std::move(pixels), size] {
    return WriteScreenshot(path, pixels, size);
  });
}

void FlipRows(std::vector<unsigned char>& pixels, glm::ivec2 size) {
  const size_t row = static_cast<size_t>(std::max(size.x, 0)) * 3;
  if (size.y <= 1 || pixels.size() < row * static_cast<size_t>(size.y)) return;
  for (int i = 0; i < size.y / 2; ++i) {
    std::swap_ranges(pixels.begin() + i * row, pixels.begin() + (i + 1) * row, pixels.begin() + (size.y - 1 - i) * row);
  }
}

bool WriteScreenshot(const std::string& path, const std::vector<unsigned char>& pixels, glm::ivec2 size) {
  // stb's own flip is a setting of the whole program, and the last picture is written on a
  // thread of its own: the rows come top-down instead.
  bool written = !pixels.empty() && size.x > 0 && size.y > 0 &&
                 stbi_write_png(path.c_str(), size.x, size.y, 3, pixels.data(), size.x * 3) != 0;
  if (written) {
    Log(kLogInfo, "Saved screenshot %s", path.c_str());
  } else {
    Log(kLogError, "Could not write %s", path.c_str());
  }
  return written;
}

void Application::ShutDown() {
  // First: whatever is slow below, or stuck, the player's settings are on disk.
  SaveSettings();
  HoldUpShutDownForTests();
  StopVr();
  net_->Leave();
  scripts_.EndLevel();
  audio_.Shutdown();
  ShutDownUi();
  scene_.Clear();
  // Mesh colliders read render meshes: they too go before the context that made the meshes.
  physics_.Clear();
  // The capsule body's GPU objects go before the context that made them.
  playerCapsule_.Release();
  vrHandGeometry_.Release();
  if (useVulkan_) {
    vkRenderer_.Shutdown();
    vkContext_.Shutdown();
  } else {
    renderer_.Shutdown();
  }
  window_.Destroy();
  // The run's last screenshot, written beside all of the above.
  if (lastScreenshot_.valid() && !lastScreenshot_.get()) ++screenshotFailures_;
}

// QV_TEST_SHUTDOWN_DELAY=S stands for a service that takes S seconds to stop, so tests can show
// that a slow shutdown still ends well. Unset in every real run.
void Application::HoldUpShutDownForTests() {
  const std::optional<std::string> text = platform::GetEnv("QV_TEST_SHUTDOWN_DELAY");
  if (!text) return;
  const double seconds = std::strtod(text->c_str(), nullptr);
  if (!(seconds > 0.0)) return;
  Log(kLogInfo, "Holding up the shutdown for %g s (QV_TEST_SHUTDOWN_DELAY)", seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 600.0)));
}

}  // namespace qv
