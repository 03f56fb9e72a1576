// The Vulkan device on this machine's driver (lavapipe here; run under xvfb-run): start-up of the
// context and the renderer (shaders come compiled with the program), split into pipeline
// creation and the rest, with the process's peak resident memory so far; an
// empty frame (the context's frame with a clear) beside a bare acquire-clear-present loop on the
// same swapchain (target: within 1.25x), with the variants that tell where a difference lies,
// and the renderer's frame of an empty scene; start-up with the caches of the data folder, the
// first run (none yet) and the next (both read); and a 64 MiB upload and a level's worth of small
// mesh uploads beside memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/Window.h"
#include "render/GlObjects.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A window without a client API and a context on it, vsync off so that frames are not paced.
struct Device {
  Window window;
  vk::Context ctx;
  bool ok = false;
  Device(int width, int height, const std::filesystem::path& cacheDir = {}) {
    SetGlObjectsEnabled(false);
    ctx.cacheDir = cacheDir;
    ok = window.Create(width, height, "Quorvane Vulkan benchmark", false, true, false, false) &&
         ctx.Init(window.Native(), false);
  }
  ~Device() {
    ctx.Shutdown();
    window.Destroy();
  }
};

void BM_VulkanStartUp(benchmark::State& state) {
  for (auto _ : state) {
    auto start = Clock::now();
    auto device = std::make_unique<Device>(1280, 720);
    const double context = Seconds(start);
    if (!device->ok) {
      state.SkipWithError("no Vulkan device (run under xvfb-run)");
      return;
    }
    VkRenderer renderer;
    start = Clock::now();
    const bool ready = renderer.Init(device->ctx);
    const double rendererMs = Seconds(start) * 1e3;
    state.counters["context_init_ms"] = context * 1e3;
    state.counters["renderer_init_ms"] = rendererMs;
    // Summed over the threads that made pipelines at once: it may exceed the set-up's own time.
    state.counters["renderer_pipelines_ms"] = renderer.pipelineMs.load();
    // Meaningful as the first benchmark of the run (--benchmark_filter=BM_VulkanStartUp$).
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["ready"] = ready ? 1 : 0;
    renderer.Shutdown();
  }
}
BENCHMARK(BM_VulkanStartUp)->Iterations(1)->Unit(benchmark::kMillisecond);

// Two start-ups on one data folder: the first finds no caches and writes them at shutdown, the
// second reads them (the driver's pipeline cache).
void BM_VulkanStartUpWithCaches(benchmark::State& state) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "quorvane-perf-vulkan-caches";
  for (auto _ : state) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (const char* run : {"first", "second"}) {
      const Clock::time_point start = Clock::now();
      auto device = std::make_unique<Device>(1280, 720, folder);
      if (!device->ok) {
        state.SkipWithError("no Vulkan device (run under xvfb-run)");
        return;
      }
      const double contextMs = Seconds(start) * 1e3;
      VkRenderer renderer;
      const Clock::time_point rendererStart = Clock::now();
      const bool ready = renderer.Init(device->ctx);
      const std::string prefix = run;
      state.counters[prefix + "_context_init_ms"] = contextMs;
      state.counters[prefix + "_renderer_init_ms"] = Seconds(rendererStart) * 1e3;
      state.counters[prefix + "_pipelines_ms"] = renderer.pipelineMs.load();
      state.counters[prefix + "_ready"] = ready ? 1 : 0;
      renderer.Shutdown();
      const Clock::time_point shutdownStart = Clock::now();
      device.reset();
      state.counters[prefix + "_shutdown_ms"] = Seconds(shutdownStart) * 1e3;
    }
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_VulkanStartUpWithCaches)->Iterations(1)->Unit(benchmark::kMillisecond);

// Mean wall time of one frame of each empty-frame variant, for the ratios the bare loop prints.
double gEmptyFrameMs = 0.0, gNoTimestampsMs = 0.0, gRenderingClearMs = 0.0;

double MeanMs(Clock::time_point start, int64_t frames) {
  return frames > 0 ? Seconds(start) * 1e3 / static_cast<double>(frames) : 0.0;
}

// The clear the empty frame used before: an empty rendering with a cleared attachment.
void RenderingClear(vk::Context& ctx, const float rgba[4]) {
  VkCommandBuffer cmd = ctx.CommandBuffer();
  vk::ImageBarrier(cmd, ctx.CurrentImage(), VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_NONE,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
  VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  color.imageView = ctx.CurrentView();
  color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  for (int i = 0; i < 4; ++i) color.clearValue.color.float32[i] = rgba[i];
  VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
  rendering.renderArea = {{0, 0}, ctx.extent};
  rendering.layerCount = 1;
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachments = &color;
  vkCmdBeginRendering(cmd, &rendering);
  vkCmdEndRendering(cmd);
}

// The frame machinery with nothing to draw: BeginFrame (fence wait, acquire, timestamp reset
// and first stamp), the clear of the acquired image, EndFrame (last stamp, submit, present).
// `timestamps` false runs it without the query pool; `renderingClear` clears with an empty
// rendering as before instead of the transfer clear.
double EmptyFrames(benchmark::State& state, bool timestamps, bool renderingClear) {
  Device device(1280, 720);
  if (!device.ok) {
    state.SkipWithError("no Vulkan device (run under xvfb-run)");
    return 0.0;
  }
  vk::Context& ctx = device.ctx;
  const VkQueryPool queries = ctx.queryPool;
  if (!timestamps) ctx.queryPool = VK_NULL_HANDLE;
  const float color[4] = {0.1f, 0.2f, 0.3f, 1.0f};
  int64_t frames = 0;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    if (!ctx.BeginFrame()) continue;
    if (renderingClear) {
      RenderingClear(ctx, color);
    } else {
      ClearCurrentImage(ctx, color);
    }
    ctx.EndFrame();
    ++frames;
  }
  const double ms = MeanMs(start, frames);
  vkDeviceWaitIdle(ctx.device);
  ctx.queryPool = queries;
  state.counters["frame_ms"] = ms;
  return ms;
}

void BM_VulkanEmptyFrame(benchmark::State& state) { gEmptyFrameMs = EmptyFrames(state, true, false); }
BENCHMARK(BM_VulkanEmptyFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
void BM_VulkanEmptyFrameWithoutTimestamps(benchmark::State& state) {
  gNoTimestampsMs = EmptyFrames(state, false, false);
}
BENCHMARK(BM_VulkanEmptyFrameWithoutTimestamps)->Unit(benchmark::kMillisecond)->MinTime(2.0);
void BM_VulkanEmptyFrameRenderingClear(benchmark::State& state) { gRenderingClearMs = EmptyFrames(state, true, true); }
BENCHMARK(BM_VulkanEmptyFrameRenderingClear)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The renderer's whole frame of an empty scene (sky, cleared shadow maps, post chain): what a
// level with nothing in it costs, for comparison.
void BM_VulkanEmptySceneFrame(benchmark::State& state) {
  Device device(1280, 720);
  if (!device.ok) {
    state.SkipWithError("no Vulkan device (run under xvfb-run)");
    return;
  }
  VkRenderer renderer;
  renderer.Init(device.ctx);
  Scene scene;
  Camera camera;
  for (auto _ : state) {
    if (!device.ctx.BeginFrame()) continue;
    renderer.Render(scene, camera, 1.0f / 60.0f);
    device.ctx.EndFrame();
  }
  vkDeviceWaitIdle(device.ctx.device);
  renderer.Shutdown();
}
BENCHMARK(BM_VulkanEmptySceneFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The practical limit: acquire, clear, submit and present with two frames in flight and
// nothing else, on the context's own swapchain and queue.
void BM_VulkanBareAcquireClearPresent(benchmark::State& state) {
  Device device(1280, 720);
  if (!device.ok) {
    state.SkipWithError("no Vulkan device (run under xvfb-run)");
    return;
  }
  vk::Context& ctx = device.ctx;
  struct Slot {
    VkCommandPool pool;
    VkCommandBuffer cmd;
    VkFence fence;
    VkSemaphore acquired;
  } slots[2];
  for (Slot& s : slots) {
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = ctx.queueFamily;
    vkCreateCommandPool(ctx.device, &poolInfo, nullptr, &s.pool);
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = s.pool;
    alloc.commandBufferCount = 1;
    vkAllocateCommandBuffers(ctx.device, &alloc, &s.cmd);
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    fenceInfo.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    vkCreateFence(ctx.device, &fenceInfo, nullptr, &s.fence);
    VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    vkCreateSemaphore(ctx.device, &semaphoreInfo, nullptr, &s.acquired);
  }
  int current = 0;
  const float color[4] = {0.1f, 0.2f, 0.3f, 1.0f};
  int64_t frames = 0;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    ++frames;
    Slot& s = slots[current];
    vkWaitForFences(ctx.device, 1, &s.fence, VK_TRUE, UINT64_MAX);
    uint32_t image = 0;
    if (vkAcquireNextImageKHR(ctx.device, ctx.swapchain, UINT64_MAX, s.acquired, VK_NULL_HANDLE, &image) < 0) break;
    vkResetFences(ctx.device, 1, &s.fence);
    vkResetCommandBuffer(s.cmd, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(s.cmd, &begin);
    vk::ImageBarrier(s.cmd, ctx.images[image], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    VkClearColorValue clear{{color[0], color[1], color[2], color[3]}};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(s.cmd, ctx.images[image], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear, 1, &range);
    vk::ImageBarrier(s.cmd, ctx.images[image], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                     VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_NONE,
                     VK_ACCESS_2_NONE, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    vkEndCommandBuffer(s.cmd);
    vk::SubmitFrame(ctx.queue, s.cmd, s.acquired, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, ctx.renderFinished[image],
                    s.fence);
    vk::PresentImage(ctx.queue, ctx.swapchain, image, ctx.renderFinished[image]);
    current = 1 - current;
  }
  const double bareMs = MeanMs(start, frames);
  vkDeviceWaitIdle(ctx.device);
  state.counters["frame_ms"] = bareMs;
  if (bareMs > 0.0) state.counters["empty_over_bare"] = gEmptyFrameMs / bareMs;
  // Once, for the run that is kept (the shorter ones only size the iteration count).
  if (bareMs > 0.0 && Seconds(start) >= 1.0) {
    std::printf(
        "empty frame %.3f ms, without timestamps %.3f ms, with a rendering clear %.3f ms, bare loop %.3f ms: "
        "%.2fx, %.2fx, %.2fx (target 1.25x)\n",
        gEmptyFrameMs, gNoTimestampsMs, gRenderingClearMs, bareMs, gEmptyFrameMs / bareMs, gNoTimestampsMs / bareMs,
        gRenderingClearMs / bareMs);
  }
  for (Slot& s : slots) {
    vkDestroyCommandPool(ctx.device, s.pool, nullptr);
    vkDestroyFence(ctx.device, s.fence, nullptr);
    vkDestroySemaphore(ctx.device, s.acquired, nullptr);
  }
}
BENCHMARK(BM_VulkanBareAcquireClearPresent)->Unit(benchmark::kMillisecond)->MinTime(2.0);

constexpr size_t kUploadBytes = 64u << 20;

void BM_VulkanUpload64MiB(benchmark::State& state) {
  Device device(64, 64);
  if (!device.ok) {
    state.SkipWithError("no Vulkan device (run under xvfb-run)");
    return;
  }
  std::vector<uint8_t> bytes(kUploadBytes, 0x5A);
  vk::Buffer target = device.ctx.CreateBuffer(kUploadBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
  for (auto _ : state) {
    device.ctx.Upload(target, bytes.data(), kUploadBytes, 0);
    device.ctx.FinishUploads();  // until the bytes are in the buffer
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadBytes));
  device.ctx.DestroyBuffer(target);
}
BENCHMARK(BM_VulkanUpload64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A level's meshes as they reach the GPU: 2000 meshes of 24 KiB of vertices and 6 KiB of
// indices each, one upload per piece, done when the last is in its buffer.
void BM_VulkanUploadMeshes(benchmark::State& state) {
  constexpr size_t kMeshes = 2000, kVertexBytes = 24u << 10, kIndexBytes = 6u << 10;
  Device device(64, 64);
  if (!device.ok) {
    state.SkipWithError("no Vulkan device (run under xvfb-run)");
    return;
  }
  std::vector<uint8_t> vertices(kVertexBytes, 0x5A), indices(kIndexBytes, 0x01);
  vk::Buffer vertexBuffer = device.ctx.CreateBuffer(kMeshes * kVertexBytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, false);
  vk::Buffer indexBuffer = device.ctx.CreateBuffer(kMeshes * kIndexBytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, false);
  const uint64_t batchesBefore = device.ctx.uploadBatches;
  for (auto _ : state) {
    for (size_t i = 0; i < kMeshes; ++i) {
      device.ctx.Upload(vertexBuffer, vertices.data(), kVertexBytes, i * kVertexBytes);
      device.ctx.Upload(indexBuffer, indices.data(), kIndexBytes, i * kIndexBytes);
    }
    device.ctx.FinishUploads();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMeshes * (kVertexBytes + kIndexBytes)));
  state.counters["submits_per_level"] =
      static_cast<double>(device.ctx.uploadBatches - batchesBefore) / static_cast<double>(state.iterations());
  device.ctx.DestroyBuffer(vertexBuffer);
  device.ctx.DestroyBuffer(indexBuffer);
}
BENCHMARK(BM_VulkanUploadMeshes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The limit beside it: the same bytes copied in memory once.
void BM_Memcpy64MiB(benchmark::State& state) {
  std::vector<uint8_t> from(kUploadBytes, 0x5A), to(kUploadBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kUploadBytes);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadBytes));
}
BENCHMARK(BM_Memcpy64MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
