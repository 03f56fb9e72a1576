// The swapchain, the two frames in flight, deferred deletion, GPU pass timing and the one-shot
// capture of a presented frame.
#include "vk/Context.h"

// After the Vulkan headers, so that GLFW declares its surface functions.
#include <GLFW/glfw3.h>

#include "app/core/Log.h"
#include "vk/DeviceChoice.h"
#include "vk/PassTiming.h"

namespace qv::vk {
namespace {

void LogFailure(const char* step, VkResult result) {
  Log(kLogError, "Vulkan: %s failed (%d)", step, static_cast<int>(result));
}

}  // namespace

// The wait holds back only the stages in waitStages, so earlier work of the command buffer may
// start before the image is available. The signal comes after all its commands, and the fence
// signals once the whole submission is done.
VkResult SubmitFrame(VkQueue queue, VkCommandBuffer cmd, VkSemaphore waitSemaphore, VkPipelineStageFlags2 waitStages,
                     VkSemaphore signalSemaphore, VkFence fence) {
  VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  wait.semaphore = waitSemaphore;
  wait.stageMask = waitStages;
  VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  signal.semaphore = signalSemaphore;
  signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkCommandBufferSubmitInfo buffer{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  buffer.commandBuffer = cmd;
  VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.waitSemaphoreInfoCount = 1;
  submit.pWaitSemaphoreInfos = &wait;
  submit.commandBufferInfoCount = 1;
  submit.pCommandBufferInfos = &buffer;
  submit.signalSemaphoreInfoCount = 1;
  submit.pSignalSemaphoreInfos = &signal;
  return vkQueueSubmit2(queue, 1, &submit, fence);
}

// With a single swapchain the returned result already speaks for its present, so no per-swapchain
// result array is passed.
VkResult PresentImage(VkQueue queue, VkSwapchainKHR swapchain, uint32_t image, VkSemaphore waitSemaphore) {
  VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  present.waitSemaphoreCount = 1;
  present.pWaitSemaphores = &waitSemaphore;
  present.swapchainCount = 1;
  present.pSwapchains = &swapchain;
  present.pImageIndices = &image;
  return vkQueuePresentKHR(queue, &present);
}

// Expects DestroySwapchain to have run first: views and semaphores are appended, so leftovers
// would shift them against the image indices. A false return leaves the swapchain null, which
// makes BeginFrame try again on the next frame.
bool Context::CreateSwapchain() {
  VkSurfaceCapabilitiesKHR caps{};
  if (VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physicalDevice, surface, &caps); r != VK_SUCCESS) {
    // Makes the next BeginFrame replace the surface before it asks for a swapchain again.
    if (r == VK_ERROR_SURFACE_LOST_KHR) surfaceLost_ = true;
    LogFailure("vkGetPhysicalDeviceSurfaceCapabilitiesKHR", r);
    return false;
  }
  int fbWidth = 0, fbHeight = 0;
  glfwGetFramebufferSize(window, &fbWidth, &fbHeight);
  if (fbWidth <= 0 || fbHeight <= 0) return false;  // minimised: no area, no message
  extent = ChooseExtent(caps, static_cast<uint32_t>(fbWidth), static_cast<uint32_t>(fbHeight));
  if (extent.width == 0 || extent.height == 0) return false;

  uint32_t count = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(physicalDevice, surface, &count, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(count);
  vkGetPhysicalDeviceSurfaceFormatsKHR(physicalDevice, surface, &count, formats.data());
  const VkSurfaceFormatKHR surfaceFormat = ChooseSurfaceFormat(formats);
  format = surfaceFormat.format;

  vkGetPhysicalDeviceSurfacePresentModesKHR(physicalDevice, surface, &count, nullptr);
  std::vector<VkPresentModeKHR> modes(count);
  vkGetPhysicalDeviceSurfacePresentModesKHR(physicalDevice, surface, &count, modes.data());

  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = surface;
  info.minImageCount = ChooseImageCount(caps);
  info.imageFormat = surfaceFormat.format;
  info.imageColorSpace = surfaceFormat.colorSpace;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  // Transfer source is what lets EndFrame copy a presented image into the readback buffer.
  info.imageUsage =
      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = caps.currentTransform;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  info.presentMode = ChoosePresentMode(vsync, modes);
  info.clipped = VK_TRUE;
  if (VkResult r = vkCreateSwapchainKHR(device, &info, nullptr, &swapchain); r != VK_SUCCESS) {
    swapchain = VK_NULL_HANDLE;
    if (r == VK_ERROR_SURFACE_LOST_KHR) surfaceLost_ = true;
    LogFailure("vkCreateSwapchainKHR", r);
    return false;
  }

  // The driver may make more images than minImageCount asked for, so the views and semaphores
  // follow the count it reports here.
  vkGetSwapchainImagesKHR(device, swapchain, &count, nullptr);
  images.resize(count);
  vkGetSwapchainImagesKHR(device, swapchain, &count, images.data());
  // A deferred present keeps one image in our hands during the next acquire. Vulkan allows an
  // acquire without a time limit only while the images held do not exceed the image count less the
  // surface's minimum: with a minimum of 2, 3 images leave room for the held one and 2 images do
  // not.
  deferPresent_ = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && count > caps.minImageCount;
  for (VkImage image : images) {
    VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    viewInfo.image = image;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = format;
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    vkCreateImageView(device, &viewInfo, nullptr, &view);
    views.push_back(view);
    // One semaphore per image and not per frame slot: a present may still be waiting on it after
    // the slot's fence has signalled, but once the same image is acquired again that wait is over.
    VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore semaphore = VK_NULL_HANDLE;
    vkCreateSemaphore(device, &semaphoreInfo, nullptr, &semaphore);
    renderFinished.push_back(semaphore);
  }
  return true;
}

// The device must be idle, as both callers here make sure, because pending frames use the views
// and semaphores. The images belong to the swapchain and are just forgotten. With nothing created
// it does nothing.
void Context::DestroySwapchain() {
  // The image of a frame waiting for its present goes with its swapchain.
  waitingPresent_.waiting = false;
  for (VkImageView view : views) vkDestroyImageView(device, view, nullptr);
  for (VkSemaphore semaphore : renderFinished) vkDestroySemaphore(device, semaphore, nullptr);
  views.clear();
  renderFinished.clear();
  images.clear();
  if (swapchain) vkDestroySwapchainKHR(device, swapchain, nullptr);
  swapchain = VK_NULL_HANDLE;
}

// The swapchain has to go before the surface it was made for. On success the swapchain is null, so
// BeginFrame goes on to build one. On failure surfaceLost_ stays set and the next frame comes back
// here.
bool Context::RecreateSurface() {
  vkDeviceWaitIdle(device);
  DestroySwapchain();
  if (surface) vkDestroySurfaceKHR(instance, surface, nullptr);
  surface = VK_NULL_HANDLE;
  if (VkResult r = glfwCreateWindowSurface(instance, window, nullptr, &surface); r != VK_SUCCESS) {
    surface = VK_NULL_HANDLE;
    return false;  // tried again next frame; the loss itself was logged
  }
  surfaceLost_ = false;
  return true;
}

// The present mode is fixed when a swapchain is made, so a change only asks for a rebuild, which
// the next BeginFrame carries out. Setting the same value again costs nothing.
void Context::SetVsync(bool on) {
  if (on != vsync) rebuildSwapchain = true;
  vsync = on;
}

// True means that an image is acquired and the slot's command buffer is open. EndFrame must then
// follow, since the slot's fence has been reset and only that submission signals it again. False
// means there is no frame to record; the slot does not advance, so the next call tries the same
// one.
bool Context::BeginFrame() {
  if (deviceLost_) return false;
  // The previous frame is shown as soon as its work is done; its present then waits for nothing.
  if (waitingPresent_.waiting &&
      Checked("vkGetFenceStatus", vkGetFenceStatus(device, frames[waitingPresent_.slot].fence)) == VK_SUCCESS) {
    PresentWaiting();
  }
  if (deviceLost_) return false;
  FrameSlot& slot = frames[currentSlot];
  // Everything the slot owns (deferred deletions, command buffer, queries) may still be in use by
  // its last submission until this wait returns.
  if (VkResult r = Checked("vkWaitForFences", vkWaitForFences(device, 1, &slot.fence, VK_TRUE, UINT64_MAX));
      r != VK_SUCCESS) {
    Stop("vkWaitForFences", r);
    return false;
  }
  // These were queued while the slot's last frame was recorded. Something deferred in frame 10 is
  // destroyed at the start of frame 12: frame 10 is finished, and frame 11, which may still run,
  // was recorded after the object was given up.
  for (auto& deletion : slot.deferred) deletion();
  slot.deferred.clear();

  // A held present must go out now, because DestroySwapchain would drop it together with its
  // image.
  if ((surfaceLost_ || rebuildSwapchain || !swapchain) && waitingPresent_.waiting) PresentWaiting();
  if (surfaceLost_ && !RecreateSurface()) return false;
  if (rebuildSwapchain || !swapchain) {
    // The fence wait above covers one slot; the other slot's frame may still use the views about
    // to be destroyed.
    vkDeviceWaitIdle(device);
    DestroySwapchain();
    rebuildSwapchain = false;
    if (!CreateSwapchain()) return false;
  }

  // An injected failure stands for the call (nothing is acquired); an injected success or
  // suboptimal replaces the result of a real acquire.
  std::optional<VkResult> injected = acquireSeam ? acquireSeam() : std::nullopt;
  VkResult acquired;
  if (injected && *injected != VK_SUCCESS && *injected != VK_SUBOPTIMAL_KHR) {
    acquired = *injected;
  } else {
    acquired = vkAcquireNextImageKHR(device, swapchain, UINT64_MAX, slot.imageAvailable, VK_NULL_HANDLE, &imageIndex);
    // Vulkan's error codes are negative, so a real failure is kept and only a real success is
    // replaced by the injected result.
    if (injected && acquired >= 0) acquired = *injected;
  }
  // A suboptimal acquire still delivers an image and signals the semaphore, so the frame goes on.
  // The present reports the same condition and asks for the rebuild there.
  if (acquired != VK_SUCCESS && acquired != VK_SUBOPTIMAL_KHR) {
    if (acquired == VK_ERROR_OUT_OF_DATE_KHR) {
      rebuildSwapchain = true;
    } else if (acquired == VK_ERROR_SURFACE_LOST_KHR) {
      if (!surfaceLost_) LogFailure("vkAcquireNextImageKHR", acquired);
      surfaceLost_ = true;
    } else if (acquired == VK_ERROR_DEVICE_LOST) {
      Checked("vkAcquireNextImageKHR", acquired);
    } else {
      LogFailure("vkAcquireNextImageKHR", acquired);
      rebuildSwapchain = true;
    }
    return false;  // the fence stays signalled, so the next wait returns at once
  }
  vkResetFences(device, 1, &slot.fence);

  // Has to come before the pass counts are cleared and the queries reset below, since it reads
  // both. If PresentWaiting has already collected this slot's times, it returns at once.
  ReadPassTimes(currentSlot);

  slot.passCount = slot.passQueriesWritten = 0;
  vkResetCommandBuffer(slot.commandBuffer, 0);
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(slot.commandBuffer, &begin);
  if (queryPool) {
    // Each slot owns kQueries queries in a row: the first holds the frame's start, the second its
    // end, and the passes follow from offset 2. They must be reset before they are written again.
    const uint32_t first = static_cast<uint32_t>(currentSlot) * FrameSlot::kQueries;
    vkCmdResetQueryPool(slot.commandBuffer, queryPool, first, FrameSlot::kQueries);
    vkCmdWriteTimestamp2(slot.commandBuffer, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, queryPool, first);
  }
  return true;
}

// Call it after the commands of the pass, since the time is taken once the work before it has
// finished. Passes beyond kMaxPasses are dropped.
void Context::Timestamp(const char* name, bool recorded) {
  FrameSlot& slot = frames[currentSlot];
  if (!queryPool || slot.passCount >= FrameSlot::kMaxPasses) return;
  slot.passNames[slot.passCount] = name;
  // A pass that recorded nothing keeps its name but takes no query. With A recorded, B skipped and
  // C recorded, passQueries holds 0, -1, 1, passCount is 3 and passQueriesWritten is 2.
  slot.passQueries[slot.passCount] = recorded ? slot.passQueriesWritten : -1;
  if (recorded) {
    const uint32_t query = static_cast<uint32_t>(currentSlot) * FrameSlot::kQueries + 2 + slot.passQueriesWritten;
    vkCmdWriteTimestamp2(slot.commandBuffer, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, queryPool, query);
    ++slot.passQueriesWritten;
  }
  ++slot.passCount;
}

// Call it while a frame is being recorded, so that the fence of the current slot covers the
// object's last use. A deletion must not call Defer itself, as that would append to the list
// BeginFrame is walking.
void Context::Defer(std::function<void()> deletion) { frames[currentSlot].deferred.push_back(std::move(deletion)); }

// Holds one request: a second call before the next EndFrame replaces the first.
void Context::SetCapture(CaptureCallback callback) { capture = std::move(callback); }

// The acquired image must be in COLOR_ATTACHMENT_OPTIMAL here, since both branches below
// transition it from that layout to the one presenting needs.
void Context::EndFrame() {
  FrameSlot& slot = frames[currentSlot];
  VkCommandBuffer cmd = slot.commandBuffer;
  if (queryPool) {
    vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, queryPool,
                         static_cast<uint32_t>(currentSlot) * FrameSlot::kQueries + 1);
    slot.timestampsWritten = true;
  }

  // Only 4-byte RGBA orders can be turned into the capture's RGB; anything else is refused
  // when served, without recording a copy that would not fit the readback buffer.
  const VkDeviceSize captureBytes = static_cast<VkDeviceSize>(extent.width) * extent.height * 4;
  const bool copying = capture && Capturable(format);
  if (copying) {
    // The buffer only grows: after a 1920 x 1080 capture (8294400 bytes), one of 1280 x 720
    // (3686400 bytes) reuses it. It can be destroyed without Defer because ServeCapture waits for
    // the frame that filled it.
    if (readback.size < captureBytes) {
      DestroyBuffer(readback);
      readback = CreateBuffer(captureBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    }
  }
  // If the buffer could not be made, the frame is presented as usual and the callback receives no
  // pixels.
  if (copying && readback.buffer) {
    ImageBarrier(cmd, images[imageIndex], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                 VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                 VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_ARRAY_LAYERS, 0,
                 VK_REMAINING_MIP_LEVELS);
    // The row length and image height left at zero mean tightly packed rows, which is why width x
    // height x 4 bytes are enough.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {extent.width, extent.height, 1};
    vkCmdCopyImageToBuffer(cmd, images[imageIndex], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &region);
    // No destination stage is needed: the semaphore signalled by the submission is what orders the
    // present after this transition.
    ImageBarrier(cmd, images[imageIndex], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_NONE,
                 VK_ACCESS_2_NONE, VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_ARRAY_LAYERS, 0, VK_REMAINING_MIP_LEVELS);
  } else {
    ImageBarrier(cmd, images[imageIndex], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_ARRAY_LAYERS, 0,
                 VK_REMAINING_MIP_LEVELS);
  }
  vkEndCommandBuffer(cmd);

  // The previous frame's present goes before this submission: the queue runs in order, and a
  // present queued behind this frame would wait for its work too.
  PresentWaiting();
  // Copies the frame reads (a mesh met during recording) go first.
  FlushUploads();
  // The stages that can touch the swapchain image wait for the acquire; vertex and compute work
  // need not.
  const VkPipelineStageFlags2 waitStages =
      VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
  const VkResult submitted =
      SubmitFrame(queue, cmd, slot.imageAvailable, waitStages, renderFinished[imageIndex], slot.fence);
  // A submission that did not go through leaves the slot's fence unsignalled for ever: the run
  // cannot go on and ends through the normal shutdown.
  if (VkResult r = Checked("vkQueueSubmit2", submitted); r != VK_SUCCESS) {
    Stop("vkQueueSubmit2", r);
  } else {
    // Set only after a submission that went through, since a present would otherwise wait on a
    // semaphore that nothing signals.
    waitingPresent_ = {true, imageIndex, currentSlot};
    // A captured frame is waited for anyway.
    if (capture || !deferPresent_) PresentWaiting();
  }

  // Must run before the slot changes, because it waits on the fence of currentSlot.
  if (capture) ServeCapture();
  currentSlot = (currentSlot + 1) % 2;
}

// Both callers have seen the slot's fence signalled, so the results are fetched without a wait
// flag. The flag is cleared even when the fetch fails, so a frame's times are counted at most
// once.
void Context::ReadPassTimes(int slotIndex) {
  FrameSlot& slot = frames[slotIndex];
  if (!slot.timestampsWritten) return;
  uint64_t queries[FrameSlot::kQueries] = {};
  const uint32_t first = static_cast<uint32_t>(slotIndex) * FrameSlot::kQueries;
  // Three recorded passes make five queries: start, end and one each. Asking for queries that were
  // not written would make the fetch report not ready.
  const uint32_t count = static_cast<uint32_t>(slot.passQueriesWritten) + 2;
  if (vkGetQueryPoolResults(device, queryPool, first, count, sizeof(queries), queries, sizeof(uint64_t),
                            VK_QUERY_RESULT_64_BIT) == VK_SUCCESS) {
    AccumulatePassTimes(queries, slot.passCount, slot.passNames, timestampPeriod, passTimings, gpuFrameMs,
                        slot.passQueries);
  }
  slot.timestampsWritten = false;
}

// Can be called at any point, since it returns when no frame is waiting. The present itself waits
// on the semaphore of its image, so the frame's work need not be finished yet.
void Context::PresentWaiting() {
  if (!waitingPresent_.waiting || deviceLost_) return;
  // Only the flag is cleared; the slot number is still needed below for the timings.
  waitingPresent_.waiting = false;
  const uint32_t image = waitingPresent_.image;
  const VkResult presented = Checked("vkQueuePresentKHR", PresentImage(queue, swapchain, image, renderFinished[image]));
  // A suboptimal image has been shown, but the swapchain no longer matches the surface, so it is
  // rebuilt like one that is out of date.
  if (presented == VK_ERROR_OUT_OF_DATE_KHR || presented == VK_SUBOPTIMAL_KHR) {
    rebuildSwapchain = true;
  } else if (presented == VK_ERROR_SURFACE_LOST_KHR) {
    if (!surfaceLost_) LogFailure("vkQueuePresentKHR", presented);
    surfaceLost_ = true;
  } else if (presented != VK_SUCCESS && presented != VK_ERROR_DEVICE_LOST) {
    LogFailure("vkQueuePresentKHR", presented);
    rebuildSwapchain = true;
  }
  // A software device reads its queries under the lock its queue holds while it runs a frame:
  // read while it is idle, once the frame is done (a software present waits for that).
  if (!deviceLost_ &&
      Checked("vkGetFenceStatus", vkGetFenceStatus(device, frames[waitingPresent_.slot].fence)) == VK_SUCCESS) {
    // If the fence has not signalled yet, the times stay marked as unread and BeginFrame collects
    // them when the slot comes round.
    ReadPassTimes(waitingPresent_.slot);
  }
}

// The callback is called once whatever happens; a capture that failed gives it an empty vector and
// a size of 0 x 0.
void Context::ServeCapture() {
  // Taken out and cleared before the call, so a callback may ask for another capture, which the
  // next EndFrame then serves.
  CaptureCallback callback = std::move(capture);
  capture = nullptr;
  std::vector<uint8_t> pixels;
  int width = 0, height = 0;
  FrameSlot& slot = frames[currentSlot];
  const VkDeviceSize bytes = static_cast<VkDeviceSize>(extent.width) * extent.height * 4;
  if (!Capturable(format)) {
    Log(kLogError, "Vulkan: frames of swapchain format %d cannot be captured", static_cast<int>(format));
  } else if (!deviceLost_ && readback.buffer && readback.size >= bytes &&
             Checked("vkWaitForFences", vkWaitForFences(device, 1, &slot.fence, VK_TRUE, UINT64_MAX)) == VK_SUCCESS) {
    // Makes the GPU's writes visible to the CPU where the mapped memory is not coherent.
    vmaInvalidateAllocation(allocator, readback.allocation, 0, bytes);
    pixels = CaptureToRgb(format, static_cast<const uint8_t*>(readback.mapped), extent.width, extent.height);
    width = static_cast<int>(extent.width);
    height = static_cast<int>(extent.height);
  }
  callback(std::move(pixels), width, height);
}

}  // namespace qv::vk
