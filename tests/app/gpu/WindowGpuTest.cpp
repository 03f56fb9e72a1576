// A real window under Xvfb: the OpenGL 4.5 core context, the entry points and the features line.
#include <gtest/gtest.h>

#include <string>

#include "app/Input.h"
#include "app/core/Log.h"
#include "app/Window.h"
#include "platform/Environment.h"
#include "render/Gl.h"
#include "tests/support/CaptureStderr.h"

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

}  // namespace
}  // namespace qv
