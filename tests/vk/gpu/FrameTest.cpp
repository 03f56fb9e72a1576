// Frames as the application sees them: capture of the presented image, swapchain rebuilds after
// a vsync change, and every acquire, submit and present result the context can meet.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <GLFW/glfw3.h>

#include "tests/support/CaptureStderr.h"
#include "tests/vk/gpu/VkTestSupport.h"

namespace qv::vk {
namespace {

class Frames : public test::VulkanTest {
 public:
  static void SetUpTestSuite() { StartContext(1920, 1080); }
};

TEST_F(Frames, AFullHdCaptureIsTightRgbInTheRightOrderAndReusesItsBuffer) {
  Context& ctx = *ctx_;
  ASSERT_EQ(ctx.extent.width, 1920u);
  ASSERT_EQ(ctx.format, VK_FORMAT_B8G8R8A8_UNORM);
  int calls = 0;
  std::vector<uint8_t> pixels;
  glm::ivec2 size{0};
  ASSERT_TRUE(ctx.BeginFrame());
  RecordClear(1.0f, 128.0f / 255.0f, 0.0f);
  ctx.SetCapture([&](std::vector<uint8_t>, int, int) { ADD_FAILURE() << "a replaced capture was called"; });
  ctx.SetCapture([&](std::vector<uint8_t> p, int w, int h) {
    ++calls;
    pixels = std::move(p);
    size = {w, h};
  });
  ctx.EndFrame();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(ctx.capture);
  ASSERT_EQ(pixels.size(), 6220800u);
  EXPECT_EQ(size, glm::ivec2(1920, 1080));
  const size_t last = pixels.size() - 3;
  EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 3), (std::vector<uint8_t>{255, 128, 0}));
  EXPECT_EQ(std::vector<uint8_t>(pixels.begin() + last, pixels.end()), (std::vector<uint8_t>{255, 128, 0}));

  const VkBuffer readback = ctx.readback.buffer;
  ASSERT_TRUE(ctx.BeginFrame());
  RecordClear(0.0f, 0.0f, 1.0f);
  ctx.SetCapture([&](std::vector<uint8_t> p, int, int) { pixels = std::move(p); });
  ctx.EndFrame();
  EXPECT_EQ(ctx.readback.buffer, readback);
  EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 3), (std::vector<uint8_t>{0, 0, 255}));
}

TEST_F(Frames, AVsyncChangeRebuildsTheSwapchainBeforeTheNextFrame) {
  Context& ctx = *ctx_;
  ASSERT_TRUE(ClearedFrame(0, 0, 0));
  const VkSwapchainKHR before = ctx.swapchain;
  ctx.SetVsync(true);  // no change: nothing to rebuild
  EXPECT_FALSE(ctx.rebuildSwapchain);
  ctx.SetVsync(false);
  EXPECT_TRUE(ctx.rebuildSwapchain);
  ASSERT_TRUE(ClearedFrame(0, 0, 0));
  EXPECT_FALSE(ctx.rebuildSwapchain);
  EXPECT_NE(ctx.swapchain, before);
  ctx.SetVsync(true);
  ASSERT_TRUE(ClearedFrame(0, 0, 0));
}

TEST_F(Frames, AResizedWindowGetsASwapchainOfItsNewSize) {
  Context& ctx = *ctx_;
  for (glm::ivec2 size : {glm::ivec2(800, 450), glm::ivec2(1920, 1080)}) {
    glfwSetWindowSize(window_->Native(), size.x, size.y);
    // The driver reports the old swapchain out of date or suboptimal once the server resized the
    // window; frames go on meanwhile.
    for (int i = 0; i < 100 && ctx.extent.width != static_cast<uint32_t>(size.x); ++i) {
      glfwPollEvents();
      ClearedFrame(0, 0, 0);
    }
    EXPECT_EQ(ctx.extent.width, static_cast<uint32_t>(size.x));
    EXPECT_EQ(ctx.extent.height, static_cast<uint32_t>(size.y));
    EXPECT_TRUE(ClearedFrame(0, 0, 0));
  }
}

TEST_F(Frames, AcquireAndPresentResultsDecideWhatTheNextFrameDoes) {
  Context& ctx = *ctx_;
  test::CaptureStderr err;
  std::optional<VkResult> acquire;
  ctx.acquireSeam = [&] { return std::exchange(acquire, std::nullopt); };

  // Out of date: no frame now, a new swapchain next time, silently.
  VkSwapchainKHR before = ctx.swapchain;
  acquire = VK_ERROR_OUT_OF_DATE_KHR;
  EXPECT_FALSE(ctx.BeginFrame());
  EXPECT_TRUE(ClearedFrame(0, 0, 0));
  EXPECT_NE(ctx.swapchain, before);

  // Suboptimal goes on with the frame and asks for nothing.
  acquire = VK_SUBOPTIMAL_KHR;
  ASSERT_TRUE(ClearedFrame(0, 0, 0));
  EXPECT_FALSE(ctx.rebuildSwapchain);

  // A lost surface: logged once, made again (with its swapchain) at the next frame.
  acquire = VK_ERROR_SURFACE_LOST_KHR;
  EXPECT_FALSE(ctx.BeginFrame());
  EXPECT_TRUE(ClearedFrame(0, 0, 0));
  EXPECT_NE(ctx.surface, VK_NULL_HANDLE);

  // Present reports: suboptimal rebuilds at the next frame.
  before = ctx.swapchain;
  ctx.resultSeam = [](const char* call, VkResult real) {
    return std::string(call) == "vkQueuePresentKHR" ? VK_SUBOPTIMAL_KHR : real;
  };
  ASSERT_TRUE(ClearedFrame(0, 0, 0));
  EXPECT_TRUE(ctx.rebuildSwapchain);
  ctx.resultSeam = nullptr;
  ASSERT_TRUE(ClearedFrame(0, 0, 0));
  EXPECT_NE(ctx.swapchain, before);

  // Any other acquire error is logged and the swapchain rebuilt.
  acquire = VK_ERROR_OUT_OF_HOST_MEMORY;
  EXPECT_FALSE(ctx.BeginFrame());
  EXPECT_TRUE(ClearedFrame(0, 0, 0));
  ctx.acquireSeam = nullptr;
  const std::string text = err.Text();
  EXPECT_EQ(text,
            "[Quorvane] error Vulkan: vkAcquireNextImageKHR failed (-1000000000)\n"
            "[Quorvane] error Vulkan: vkAcquireNextImageKHR failed (-1)\n");
}

TEST_F(Frames, AFrameWaitsForItsPresentUntilTheNextSubmissionUnlessItIsCaptured) {
  Context& ctx = *ctx_;
  // The queue runs in order: a present queued behind the next frame would wait for that frame's
  // work as well. A captured frame is waited for anyway, so it is presented at once.
  std::string calls;
  ctx.resultSeam = [&](const char* call, VkResult real) {
    if (std::string(call) == "vkQueueSubmit2") calls += 'S';
    if (std::string(call) == "vkQueuePresentKHR") calls += 'P';
    return real;
  };
  ASSERT_TRUE(ClearedFrame(0, 0, 0));
  ASSERT_TRUE(ClearedFrame(0, 0, 0));
  calls.clear();
  ASSERT_TRUE(ClearedFrame(0, 0, 0));
  EXPECT_EQ(calls, "PS") << "the previous frame is presented before this one is submitted, this one later";
  ASSERT_TRUE(ctx.BeginFrame());
  RecordClear(0, 0, 0);
  bool captured = false;
  ctx.SetCapture([&](std::vector<uint8_t>, int, int) { captured = true; });
  ctx.EndFrame();
  EXPECT_TRUE(captured);
  EXPECT_EQ(calls, "PSPSP");
  ASSERT_TRUE(ClearedFrame(0, 0, 0));
  EXPECT_EQ(calls, "PSPSPS") << "nothing was waiting before this submission";

  // A swapchain rebuilt while a frame waits: the frame is presented first, then the rebuild.
  ctx.SetVsync(!ctx.vsync);
  ASSERT_TRUE(ClearedFrame(0, 0, 0));
  EXPECT_EQ(calls, "PSPSPSPS");
  ctx.SetVsync(!ctx.vsync);
  ASSERT_TRUE(ClearedFrame(0, 0, 0));
  ctx.resultSeam = nullptr;
}

TEST_F(Frames, ALostDeviceOrAFailedSubmissionStopsTheFrames) {
  struct Case {
    const char* call;
    VkResult result;
    const char* line;
  };
  const Case cases[] = {
      {"vkQueueSubmit2", VK_ERROR_DEVICE_LOST, "[Quorvane] error Vulkan: vkQueueSubmit2 failed (-4)\n"},
      {"vkQueueSubmit2", VK_ERROR_OUT_OF_DEVICE_MEMORY, "[Quorvane] error Vulkan: vkQueueSubmit2 failed (-2)\n"},
      {"vkQueuePresentKHR", VK_ERROR_DEVICE_LOST, "[Quorvane] error Vulkan: vkQueuePresentKHR failed (-4)\n"},
      {"vkWaitForFences", VK_ERROR_DEVICE_LOST, "[Quorvane] error Vulkan: vkWaitForFences failed (-4)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_TRUE(StartContext(320, 200));
    Context& ctx = *ctx_;
    test::CaptureStderr err;
    ctx.resultSeam = [&](const char* call, VkResult real) { return std::string(call) == c.call ? c.result : real; };
    int captured = -1;
    bool began = ctx.BeginFrame();
    if (began) {
      RecordClear(0, 0, 0);
      ctx.SetCapture([&](std::vector<uint8_t> p, int w, int h) { captured = static_cast<int>(p.size()) + w + h; });
      ctx.EndFrame();
      EXPECT_EQ(captured, 0) << "a capture of a lost frame gets 0 x 0";
    }
    EXPECT_TRUE(ctx.DeviceLost());
    EXPECT_FALSE(ctx.BeginFrame());
    ctx.resultSeam = nullptr;
    EXPECT_EQ(err.Text(), c.line);
  }
}

}  // namespace
}  // namespace qv::vk
