// A real window under Xvfb: the OpenGL 4.5 core context, the entry points and the features line.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "app/Input.h"
#include "app/core/Log.h"
#include "app/Window.h"
#include "platform/Environment.h"
#include "render/Gl.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/PrivateDisplay.h"

namespace qv {
namespace {

TEST(WindowGpu, OpensAnOpenGl45CoreContextAndReportsTheFeatures) {
  platform::UnsetEnv("QV_NO_INDIRECT_COUNT");
  test::CaptureStderr err;
  Window window;
  ASSERT_TRUE(window.Create(320, 200, "Quorvane window test", false, true, true, true)) << err.Text();
  const std::string log = err.Text();
  EXPECT_NE(log.find("[Quorvane] info  GPU features: variable rate shading no, bindless textures no, "
                     "mesh shaders no, subgroups no, indirect count yes\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Quorvane] info  OpenGL 4.5"), std::string::npos) << log;
  EXPECT_EQ(log.find("error"), std::string::npos) << log;

  GLint major = 0, minor = 0, profile = 0;
  gl::glGetIntegerv(GL_MAJOR_VERSION, &major);
  gl::glGetIntegerv(GL_MINOR_VERSION, &minor);
  gl::glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  EXPECT_EQ(major * 10 + minor, 45);
  EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
  EXPECT_EQ(window.FramebufferSize(), glm::ivec2(320, 200));
  EXPECT_FALSE(window.IsFullscreen());

  // Printable keys are named by the keyboard layout once GLFW runs, upper-cased.
  EXPECT_EQ(KeyName(87), "W");
  EXPECT_EQ(KeyName(290), "F1");

  window.Poll();
  window.SwapBuffers();
  EXPECT_FALSE(window.ShouldClose());
  window.Close();
  EXPECT_TRUE(window.ShouldClose());
  window.Destroy();
  EXPECT_EQ(window.Native(), nullptr);
  EXPECT_FALSE(Window::GlfwActive());
}

TEST(WindowGpu, IndirectCountIsOffWhenTheEnvironmentSaysSoEvenAsZero) {
  platform::SetEnv("QV_NO_INDIRECT_COUNT", "0");
  test::CaptureStderr err;
  Window window;
  ASSERT_TRUE(window.Create(64, 64, "Quorvane cooker", false, false, true, true)) << err.Text();
  EXPECT_NE(err.Text().find("indirect count no\n"), std::string::npos) << err.Text();
  EXPECT_FALSE(GpuFeatures::indirectCount);
  window.Destroy();
  platform::UnsetEnv("QV_NO_INDIRECT_COUNT");
}

TEST(WindowGpu, FullscreenSavesTheWindowedRectangleOnceAndReturnsToIt) {
  Window window;
  ASSERT_TRUE(window.Create(400, 300, "Quorvane fullscreen test", false, true, true, true));
  window.SetFullscreen(true);
  ASSERT_TRUE(window.IsFullscreen());
  const ScreenRect saved = window.WindowedRect();
  EXPECT_EQ(saved.width, 400);
  EXPECT_EQ(saved.height, 300);
  window.SetFullscreen(true);  // already fullscreen: the saved rectangle stays the windowed one
  EXPECT_EQ(window.WindowedRect().width, 400);
  EXPECT_EQ(window.FramebufferSize(), glm::ivec2(1920, 1080));
  window.SetFullscreen(false);
  EXPECT_FALSE(window.IsFullscreen());
  window.Poll();
  EXPECT_EQ(window.FramebufferSize(), glm::ivec2(400, 300));
  window.Destroy();
}

TEST(WindowGpu, AVulkanWindowHasNoContextAndTheHookOwnsVsync) {
  Window window;
  ASSERT_TRUE(window.Create(200, 100, "Quorvane Vulkan test", false, false, false, false));
  bool hooked = false;
  window.SetVsyncHook([&](bool on) { hooked = on; });
  window.SetVsync(true);
  window.SwapBuffers();  // no context: presenting through GLFW would raise a GLFW error
  EXPECT_TRUE(hooked);
  window.Destroy();
}

// Real X events: a key tapped and a button clicked while the program is between two polls (a
// slow frame) reach the next frame as pressed, and the UI's own callbacks still see them.
TEST(WindowGpu, ATapBetweenTwoPollsIsPressedInTheNextFrame) {
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
  // A display of its own: keys go to the window under the pointer, and no other test's window.
  test::PrivateDisplay display;
  ASSERT_TRUE(display.Ok()) << "Xvfb did not start";
  struct UseDisplay {
    std::optional<std::string> saved = platform::GetEnv("DISPLAY");
    explicit UseDisplay(const std::string& name) { platform::SetEnv("DISPLAY", name); }
    ~UseDisplay() { saved ? platform::SetEnv("DISPLAY", *saved) : platform::UnsetEnv("DISPLAY"); }
  } useDisplay(display.Name());
  Window window;
  ASSERT_TRUE(window.Create(320, 200, "Quorvane tap test", false, true, true, true));
  ImGui::CreateContext();
  ImGui_ImplGlfw_InitForOpenGL(window.Native(), true);
  window.Poll();

  const std::string xdotool = display.Env() + " timeout 10 xdotool ";
  ASSERT_EQ(std::system((xdotool + "search --sync --limit 1 --name 'Quorvane tap test' mousemove --window %1 100 100 "
                                   "key Escape click 1 >/dev/null 2>&1")
                            .c_str()),
            0);
  // Both the press and the release of each are waiting now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  window.Poll();
  EXPECT_TRUE(window.KeyPressed(GLFW_KEY_ESCAPE));
  EXPECT_TRUE(window.MousePressed(GLFW_MOUSE_BUTTON_LEFT));
  // The UI's backend, installed after the window's callbacks, saw the click as well.
  ImGui_ImplGlfw_NewFrame();
  EXPECT_TRUE(ImGui::GetIO().MouseDown[0]);
  window.Poll();
  EXPECT_FALSE(window.KeyDown(GLFW_KEY_ESCAPE));
  EXPECT_FALSE(window.MouseDown(GLFW_MOUSE_BUTTON_LEFT));

  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  window.Destroy();
}

}  // namespace
}  // namespace qv
