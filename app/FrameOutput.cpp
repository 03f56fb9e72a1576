// The second half of every frame (draw, capture, UI, present, screenshot mode) and the
// shutdown, whose order makes sure nothing outlives what it uses.
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <stb_image_write.h>

#include "app/Application.h"
#include "app/core/Log.h"

namespace qv {

void Application::RenderAndPresent(float dt) {
  const bool screenshotMode = !options_.screenshotPath.empty();
  renderer_.Render(scene_, camera_, window_.FramebufferSize(), dt);

  if (context_.captureRequest) {
    ServeFrameCapture();
    context_.captureRequest = false;
  }

  ImGui::Render();
  context_.inUiFrame = false;

  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (!context_.screenshotRequest.empty()) {
    SaveScreenshot(context_.screenshotRequest);
    context_.screenshotRequest.clear();
  }
  if (screenshotMode) {
    ++framesPresented_;
    if (framesPresented_ >= options_.frames) {
      SaveScreenshot(options_.screenshotPath);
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

void Application::SaveScreenshot(const std::string& path) {
  glm::ivec2 size = window_.FramebufferSize();
  std::vector<unsigned char> pixels = renderer_.ReadOutputPixels(size);
  // OpenGL's rows run bottom-up; the file's run top-down as seen on screen.
  stbi_flip_vertically_on_write(1);
  bool written = !pixels.empty() &&
                 stbi_write_png(path.c_str(), size.x, size.y, 3, pixels.data(), size.x * 3) != 0;
  if (written) {
    Log(kLogInfo, "Saved screenshot %s", path.c_str());
  } else {
    Log(kLogError, "Could not write %s", path.c_str());
  }
}

void Application::ShutDown() {
  SaveSettings();
  StopVr();
  net_->Leave();
  scripts_.Stop();
  audio_.Shutdown();
  ShutDownUi();
  scene_.Clear();
  renderer_.Shutdown();
  window_.Destroy();
}

}  // namespace qv
