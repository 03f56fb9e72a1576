#pragma once
// The Vulkan 1.3 device context of a Vulkan run: instance, chosen GPU, logical device with its
// one queue, window surface, device-memory allocator, swapchain with two frames in flight,
// batched uploads through a staging ring, GPU pass timing, the run-time shader compiler and the
// caches kept between runs. Every Vulkan object the renderer uses is made through it. One thread
// at a time uses it: the main thread, or the renderer's set-up on a thread of its own while the
// main thread loads the level without touching it.
//
//   vk::Context ctx;
//   if (!ctx.Init(window.Native(), true)) return Fatal(...);
//   if (ctx.BeginFrame()) { /* record into ctx.CommandBuffer() */ ctx.EndFrame(); }
//   ctx.Shutdown();
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "render/frame/FrameReport.h"
#include "vk/DiskCaches.h"
#include "vk/VulkanImpl.h"

struct GLFWwindow;

namespace qv::vk {

/// A buffer in device memory. Plain record: copies share the handles; the owner releases it once
/// through `Context::DestroyBuffer` (directly, or through `Context::Defer` during play).
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VmaAllocation allocation = VK_NULL_HANDLE;
  void* mapped = nullptr;  // persistent host mapping; null for device-local buffers
  VkDeviceSize size = 0;   // bytes, at least 16 once created
  bool coherent = false;   // mapped memory the device sees without a flush or an invalidation
};

/// An image in device memory with its default view. For a 3D image `depth` is the slice count and
/// `layers` the count given at creation; else `depth` is 1.
struct Image {
  VkImage image = VK_NULL_HANDLE;
  VmaAllocation allocation = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t mips = 1;
  uint32_t layers = 1;
  uint32_t depth = 1;
};

/// One of the two frames in flight.
struct FrameSlot {
  /// Named GPU sections a frame can mark; more are ignored.
  static constexpr int kMaxPasses = 24;
  /// Queries per slot: frame start, frame end and one per pass.
  static constexpr uint32_t kQueries = 2 + kMaxPasses;

  VkCommandPool commandPool = VK_NULL_HANDLE;
  VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;  // created signalled; signalled when the slot's work is done
  VkSemaphore imageAvailable = VK_NULL_HANDLE;
  std::vector<std::function<void()>> deferred;  // run when the slot's fence is next waited on
  bool timestampsWritten = false;
  /// Not copied: every name is a constant text of the program.
  const char* passNames[kMaxPasses] = {};
  /// The query of each pass's end among those written after the frame's two, -1 none.
  int passQueries[kMaxPasses] = {};
  int passCount = 0;
  int passQueriesWritten = 0;
};

/// Called with tightly packed RGB bytes (rows top first), width and height; 0 x 0 when the
/// swapchain's pixels could not be read.
using CaptureCallback = std::function<void(std::vector<uint8_t> pixels, int width, int height)>;

class Context {
 public:
  /// Timestamp queries of both slots.
  static constexpr uint32_t kQueryCount = 2 * FrameSlot::kQueries;

  Context() = default;
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  /// Parts of the staging ring and the bytes of each: copies into one part are batched into one
  /// command buffer, submitted when the part is full or before the context's next submission.
  static constexpr int kUploadParts = 4;
  static constexpr VkDeviceSize kUploadPartBytes = VkDeviceSize{4} << 20;

  /// Creates the device, the surface of `window` and its swapchain, and the pipeline cache and
  /// the shader cache from `cacheDir`. False after logging the step that failed; what was made
  /// before stays until `Shutdown`.
  bool Init(GLFWwindow* window, bool vsync);
  /// The loader and the instance, with the window system's extensions (GLFW started) and the
  /// validation QV_VK_VALIDATION asks for. It needs no window, so it may be made on another thread
  /// while the window is; Init makes it when it was not. False after logging the step that failed.
  bool CreateInstance();
  /// Finishes the uploads, saves the caches to `cacheDir` and releases every Vulkan object;
  /// nothing when no device was made.
  void Shutdown();
  /// The GPU maker from the PCI vendor id: "AMD", "NVIDIA Corporation", "Intel" or "Unknown".
  std::string VendorName() const;

  // --- swapchain and frames in flight ---
  bool CreateSwapchain();
  void DestroySwapchain();
  /// Waits for the slot, runs its deferred deletions, acquires an image and opens the slot's
  /// command buffer. False when nothing can be drawn this frame (no area, out of date, a lost
  /// surface being recreated, a lost device).
  bool BeginFrame();
  /// Expects the acquired image in COLOR_ATTACHMENT_OPTIMAL, last written as a colour attachment.
  /// Presents the previous frame if it still waits, submits this one, serves a pending capture
  /// and moves to the other slot. The frame is presented at once when captured or when the
  /// swapchain has no image to spare; else when its work is done (seen at the next BeginFrame)
  /// or before the next frame is submitted.
  void EndFrame();
  /// Runs `deletion` when the current slot comes round again (or at `Shutdown`).
  void Defer(std::function<void()> deletion);
  /// Ends the named GPU section; `name` must stay valid (a constant text). A section that
  /// recorded nothing (`recorded` false) counts 0 ms and writes no timestamp: a software driver
  /// waits for all work before one, which costs a tenth of a millisecond or more even with none
  /// in between, and a frame of the first-run preset skips about ten such sections.
  void Timestamp(const char* name, bool recorded = true);
  /// The one capture served by the next `EndFrame`; replaces a pending one without calling it.
  void SetCapture(CaptureCallback callback);
  /// The window's vsync hook: a change rebuilds the swapchain before the next frame.
  void SetVsync(bool on);

  VkCommandBuffer CommandBuffer() const { return frames[currentSlot].commandBuffer; }
  VkImageView CurrentView() const { return views[imageIndex]; }
  VkImage CurrentImage() const { return images[imageIndex]; }
  /// True once the device was lost or a frame's submission or fence wait failed: nothing more
  /// is recorded and the run ends.
  bool DeviceLost() const { return deviceLost_; }

  // --- buffers, images and uploads ---
  Buffer CreateBuffer(VkDeviceSize size, VkBufferUsageFlags usage, bool mapped);
  Image CreateImage(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage, uint32_t mips,
                    uint32_t layers, VkImageViewType viewType);
  /// For an image every frame writes whole (a scene target, the sun's cascades). A software
  /// device's image memory is the process's own, and each 4 KiB page of it first written by the
  /// rasterizer threads costs a fault (tens of microseconds on a busy virtual machine; 16,000 for
  /// the four cascades): here its pages come in one call, on the thread that makes the image.
  /// Nothing on a GPU. Not for images some frames leave unwritten: their memory would be held
  /// for nothing.
  void FaultIn(const Image& image);
  VkImageView CreateImageView(VkImage image, VkFormat format, VkImageViewType viewType, uint32_t baseLayer,
                              uint32_t layerCount, uint32_t mipCount);
  /// One push-constant range at offset 0 for every stage when pushConstantBytes is not 0.
  VkPipelineLayout CreatePipelineLayout(const std::vector<VkDescriptorSetLayout>& setLayouts,
                                        uint32_t pushConstantBytes);
  void DestroyBuffer(Buffer& buffer);
  void DestroyImage(Image& image);
  /// A compute pass's pipeline, its layout and its set layout: each destroyed when set, then nulled.
  void DestroyPipeline(VkPipeline& pipeline, VkPipelineLayout& layout, VkDescriptorSetLayout& setLayout);
  /// Records with `record` after the batched uploads and runs both on the GPU before returning.
  void SubmitNow(const std::function<void(VkCommandBuffer)>& record);
  /// Copies bytes into a buffer through the staging ring. `data` may change once it returns; the
  /// copy runs before anything the context submits later (SubmitNow, frames), so it needs no wait.
  void Upload(const Buffer& destination, const void* data, VkDeviceSize size, VkDeviceSize offset);
  /// levels[i] is mip i of layer 0 (all slices of a 3D image). With generateMips the other mips
  /// are blitted from level 0. The image ends in SHADER_READ_ONLY_OPTIMAL. Batched like Upload;
  /// an image larger than a part of the ring goes through a staging buffer of its own.
  void UploadImage(const Image& image, const std::vector<const void*>& levels, const std::vector<VkDeviceSize>& sizes,
                   bool generateMips);
  /// Submits the batched uploads without waiting for them.
  void FlushUploads();
  /// Submits the batched uploads and waits until every upload is done.
  void FinishUploads();

  // --- shaders ---
  /// The module of a shader the build compiled (vk/EmbeddedSpirv.h); glDialect picks the source
  /// rewritten from the OpenGL dialect. Null after a log line when there is none.
  VkShaderModule CreateShaderModule(const std::string& name, bool glDialect);

  /// Test seams. An acquire result given by `acquireSeam` stands for the call (nothing is
  /// acquired); the results of submit, present and the fence waits pass through `resultSeam`
  /// (call name, real result) after the real call, before the context acts on them.
  std::function<std::optional<VkResult>()> acquireSeam;
  std::function<VkResult(const char*, VkResult)> resultSeam;

  /// Where the pipeline cache and the compiled shaders are kept between runs (the game's data
  /// folder); set before Init. Empty: nothing is read or written.
  std::filesystem::path cacheDir;

  // Members, public: the renderer reads them directly.
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT debugMessenger = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queueFamily = 0;
  VmaAllocator allocator = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties properties{};
  float anisotropy = 1.0f;
  bool shadingRateSupport = false;
  bool rayQuerySupport = false;
  GLFWwindow* window = nullptr;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkExtent2D extent{0, 0};
  std::vector<VkImage> images;
  std::vector<VkImageView> views;
  std::vector<VkSemaphore> renderFinished;
  FrameSlot frames[2];
  int currentSlot = 0;
  uint32_t imageIndex = 0;
  bool vsync = true;
  bool rebuildSwapchain = false;
  std::string deviceName;
  uint32_t vendorId = 0;
  VkQueryPool queryPool = VK_NULL_HANDLE;
  std::vector<GpuPassTime> passTimings;
  float timestampPeriod = 0.0f;
  float gpuFrameMs = 0.0f;
  /// Passed to every pipeline creation; made from the cache file in Init, saved in Shutdown.
  VkPipelineCache pipelineCache = VK_NULL_HANDLE;
  VkCommandPool uploadCommandPool = VK_NULL_HANDLE;
  /// Submitted uploads and their bytes so far (the benchmarks' figures).
  uint64_t uploadBatches = 0;
  uint64_t uploadedBytes = 0;
  CaptureCallback capture;
  Buffer readback;

 private:
  /// Passes a result through the seam; a lost device stops the context.
  VkResult Checked(const char* call, VkResult result);
  /// Logs the call that failed (once) and records nothing more: the run ends.
  void Stop(const char* call, VkResult result);
  bool RecreateSurface();
  void ServeCapture();
  /// Presents the submitted frame that waits for its present, if any, and acts on the result.
  void PresentWaiting();
  /// Adds the slot's GPU section times to the figures, once its queries were written.
  void ReadPassTimes(int slotIndex);

  /// A submitted frame not yet presented. A software device's present waits for the frame's
  /// work, so presenting at submission would keep the CPU from the next frame meanwhile.
  struct WaitingPresent {
    bool waiting = false;
    uint32_t image = 0;
    int slot = 0;
  };
  WaitingPresent waitingPresent_;
  /// Whether a frame's present waits for the next submission: only on a software device, whose
  /// present blocks until the frame is drawn (a GPU's does not, and the wait would only add
  /// latency), and only with an image beyond the surface's minimum, so one may wait for its
  /// present while the next is acquired.
  bool deferPresent_ = false;

  /// One part of the staging ring with the batch of copies out of it.
  struct UploadPart {
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkDeviceSize used = 0;
    bool recording = false;
    bool inFlight = false;
    std::vector<Buffer> ownStaging;  // staging buffers of large images, released with the batch
    /// Buffer ranges the batch wrote since its last barrier: copies into one of them again must
    /// wait for the first (copies of one batch may otherwise run in any order).
    struct Range {
      VkBuffer buffer;
      VkDeviceSize begin, end;
    };
    std::vector<Range> written;
  };
  /// Makes every earlier command of the batch finish its writes before the next one starts.
  void UploadBarrier(UploadPart& part);
  void CreateUploadRing();
  void DestroyUploadRing();
  /// The current part's command buffer, begun (after waiting for its previous batch).
  VkCommandBuffer UploadCommands();
  /// Room for `bytes` (at most kUploadPartBytes) in the ring: its offset there.
  VkDeviceSize StageBytes(VkDeviceSize bytes);
  /// Submits the part's batch and moves on to the next part.
  void SubmitPart(UploadPart& part);
  /// Waits for the part's batch and makes the part empty.
  void RetirePart(UploadPart& part);
  bool UploadsPending() const;
  void LoadCaches();
  void SaveCaches();

  Buffer stagingRing_;
  UploadPart uploadParts_[kUploadParts];
  int uploadPart_ = 0;

  bool deviceLost_ = false;
  bool surfaceLost_ = false;
};

/// The debug-utils callback: logs a message id's 1st, 100th, 200th ... occurrence as
/// "Vulkan validation: <text>" (error for errors, else warn). Never aborts the call.
VKAPI_ATTR VkBool32 VKAPI_CALL DebugCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                             VkDebugUtilsMessageTypeFlagsEXT types,
                                             const VkDebugUtilsMessengerCallbackDataEXT* data, void* userData);

/// Validation messages the callback received so far in this process (logged or not); tests
/// check that a piece of work added none.
uint64_t ValidationMessageCount();

/// One image barrier (synchronization2). VK_REMAINING_ARRAY_LAYERS / VK_REMAINING_MIP_LEVELS
/// select everything from the base.
void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout oldLayout, VkImageLayout newLayout,
                  VkPipelineStageFlags2 srcStage, VkAccessFlags2 srcAccess, VkPipelineStageFlags2 dstStage,
                  VkAccessFlags2 dstAccess, VkImageAspectFlags aspect, uint32_t baseLayer, uint32_t layerCount,
                  uint32_t baseMip, uint32_t mipCount);
/// Submits `cmd` once `waitSemaphore` is signalled (for `waitStages`); signals `signalSemaphore`
/// (all commands) and `fence` when done. The submit's result, unchecked.
VkResult SubmitFrame(VkQueue queue, VkCommandBuffer cmd, VkSemaphore waitSemaphore, VkPipelineStageFlags2 waitStages,
                     VkSemaphore signalSemaphore, VkFence fence);
/// Presents swapchain image `image` once `waitSemaphore` is signalled. The present's result,
/// unchecked.
VkResult PresentImage(VkQueue queue, VkSwapchainKHR swapchain, uint32_t image, VkSemaphore waitSemaphore);
/// The bytes this frame slot's read-back buffer holds, once: null when no copy into it is pending
/// (the pending flag is cleared) or the buffer is not mapped. The slot's fence has passed, so the
/// copy is done; the mapping is invalidated before it is read.
const void* TakeReadback(const Context& ctx, const Buffer (&readback)[2], bool (&pending)[2]);
/// One global memory barrier (synchronization2).
void MemoryBarrier(VkCommandBuffer cmd, VkPipelineStageFlags2 srcStage, VkAccessFlags2 srcAccess,
                   VkPipelineStageFlags2 dstStage, VkAccessFlags2 dstAccess);

}  // namespace qv::vk
