/*
 * Turns what the driver reports into start-up, swapchain and capture choices. Each function works
 * from its arguments alone and keeps no state, so no order of calls is needed. Where nothing
 * suits, the result itself says so or falls back: a device index of -1, the FIFO mode, an empty
 * pixel vector. The capture check and the conversion share one table of channel positions, so the
 * two cannot disagree about a format.
 */
#include "vk/DeviceChoice.h"

#include <algorithm>
#include <cstring>

namespace qv::vk {

Validation ParseValidation(const std::optional<std::string>& value) {
  // Must precede the comparisons, which dereference the optional.
  if (!value) return Validation::kOff;
  if (*value == "1") return Validation::kSync;
  if (*value == "gpu") return Validation::kGpu;
  return Validation::kOff;
}

DeviceChoice ChooseDevice(const std::vector<DeviceCandidate>& devices) {
  DeviceChoice choice;
  int best = 0;  // below every real score
  for (size_t i = 0; i < devices.size(); ++i) {
    const DeviceCandidate& device = devices[i];
    if (device.apiVersion < VK_API_VERSION_1_3) continue;
    // The position of the first true entry becomes the queue family index, so the vector has to
    // keep the driver's family order: {false, true, true} gives family 1.
    auto family = std::find(device.graphicsAndPresent.begin(), device.graphicsAndPresent.end(), true);
    if (family == device.graphicsAndPresent.end()) continue;
    int score = device.type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ? 2 : 1;
    // An integrated GPU at index 0 and discrete ones at 1 and 2 score 1, 2 and 2, which leaves
    // index 1 chosen.
    if (score > best) {
      best = score;
      choice.device = static_cast<int>(i);
      choice.queueFamily = static_cast<uint32_t>(family - device.graphicsAndPresent.begin());
    }
  }
  return choice;
}

float ChooseAnisotropy(float maxSamplerAnisotropy) { return std::min(maxSamplerAnisotropy, 8.0f); }

bool ShadingRateUsable(const VkPhysicalDeviceFragmentShadingRateFeaturesKHR& features,
                       const VkPhysicalDeviceFragmentShadingRatePropertiesKHR& properties) {
  const VkExtent2D& lo = properties.minFragmentShadingRateAttachmentTexelSize;
  const VkExtent2D& hi = properties.maxFragmentShadingRateAttachmentTexelSize;
  // Both axes have to admit 16: a range of 8 x 8 to 16 x 16 passes, one ending at 8 x 8 does not.
  return features.pipelineFragmentShadingRate && features.attachmentFragmentShadingRate && lo.width <= 16 &&
         lo.height <= 16 && hi.width >= 16 && hi.height >= 16;
}

bool Listed(const std::vector<std::string>& extensions, const char* name) {
  // Compares the text, not the pointers, since the elements are std::string.
  return std::find(extensions.begin(), extensions.end(), name) != extensions.end();
}

bool RayQueriesListed(const std::vector<std::string>& extensions) {
  // The acceleration structure extension itself depends on deferred host operations, so the first
  // two names alone would not be enough to enable it.
  return Listed(extensions, VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME) &&
         Listed(extensions, VK_KHR_RAY_QUERY_EXTENSION_NAME) &&
         Listed(extensions, VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME);
}

VkSurfaceFormatKHR ChooseSurfaceFormat(const std::vector<VkSurfaceFormatKHR>& formats) {
  for (const VkSurfaceFormatKHR& f : formats) {
    if ((f.format == VK_FORMAT_B8G8R8A8_UNORM || f.format == VK_FORMAT_R8G8B8A8_UNORM) &&
        f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
      return f;
    }
  }
  // The empty case is split off because front() on an empty vector is undefined.
  return formats.empty() ? VkSurfaceFormatKHR{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}
                         : formats.front();
}

VkPresentModeKHR ChoosePresentMode(bool vsync, const std::vector<VkPresentModeKHR>& modes) {
  // Needs no search of the list: Vulkan requires FIFO on every surface that can present, which
  // also makes it the last resort below.
  if (vsync) return VK_PRESENT_MODE_FIFO_KHR;
  auto has = [&](VkPresentModeKHR mode) { return std::find(modes.begin(), modes.end(), mode) != modes.end(); };
  if (has(VK_PRESENT_MODE_MAILBOX_KHR)) return VK_PRESENT_MODE_MAILBOX_KHR;
  if (has(VK_PRESENT_MODE_IMMEDIATE_KHR)) return VK_PRESENT_MODE_IMMEDIATE_KHR;
  return VK_PRESENT_MODE_FIFO_KHR;
}

uint32_t ChooseImageCount(const VkSurfaceCapabilitiesKHR& caps) {
  // One more than the surface needs: a frame's image may wait for its present while the next
  // one is acquired.
  uint32_t count = std::max(caps.minImageCount + 1, 3u);
  // A maximum of 0 means the surface sets no upper limit. A minimum of 2 without a limit gives 3;
  // a minimum and maximum of 3 give 4, lowered to 3.
  if (caps.maxImageCount != 0) count = std::min(count, caps.maxImageCount);
  return count;
}

VkExtent2D ChooseExtent(const VkSurfaceCapabilitiesKHR& caps, uint32_t framebufferWidth, uint32_t framebufferHeight) {
  VkExtent2D extent = caps.currentExtent;
  // This special width means that the swapchain decides the surface's size, so there is no current
  // size to follow.
  if (extent.width == 0xFFFFFFFFu) extent = {framebufferWidth, framebufferHeight};
  // A window resized between the query and the creation can report a size the surface refuses.
  extent.width = std::clamp(extent.width, caps.minImageExtent.width,
                            std::max(caps.minImageExtent.width, caps.maxImageExtent.width));
  // The upper bound is raised to at least the minimum because std::clamp is undefined with
  // reversed bounds. If the limits are all 0 the result is 0 too, an extent no swapchain can be
  // created with.
  extent.height = std::clamp(extent.height, caps.minImageExtent.height,
                             std::max(caps.minImageExtent.height, caps.maxImageExtent.height));
  return extent;
}

namespace {

// Byte offsets of red, green and blue in a 4-byte pixel; false for other formats.
bool ChannelOrder(VkFormat format, int& r, int& g, int& b) {
  switch (format) {
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_B8G8R8A8_SNORM:
    case VK_FORMAT_B8G8R8A8_UINT:
    case VK_FORMAT_B8G8R8A8_SINT:
    case VK_FORMAT_B8G8R8A8_USCALED:
    case VK_FORMAT_B8G8R8A8_SSCALED: r = 2, g = 1, b = 0; return true;
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB:
    case VK_FORMAT_R8G8B8A8_SNORM:
    case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_R8G8B8A8_SINT:
    case VK_FORMAT_R8G8B8A8_USCALED:
    case VK_FORMAT_R8G8B8A8_SSCALED: r = 0, g = 1, b = 2; return true;
    default: return false;
  }
}

}  // namespace

bool Capturable(VkFormat format) {
  int r, g, b;
  return ChannelOrder(format, r, g, b);
}

std::vector<uint8_t> CaptureToRgb(VkFormat format, const uint8_t* source, uint32_t width, uint32_t height) {
  int r, g, b;
  if (!ChannelOrder(format, r, g, b)) return {};
  // Widened before multiplying so that the product is not computed in 32 bits.
  const size_t count = static_cast<size_t>(width) * height;
  std::vector<uint8_t> rgb(count * 3);
  for (size_t i = 0; i < count; ++i) {
    // The source must hold width * height * 4 bytes. Pixel 1 reads bytes 4 to 7 and fills output
    // bytes 3 to 5; its fourth byte is dropped. For B8G8R8A8, the bytes 10, 20, 30, 255 become 30,
    // 20, 10.
    const uint8_t* p = source + i * 4;
    rgb[i * 3 + 0] = p[r];
    rgb[i * 3 + 1] = p[g];
    rgb[i * 3 + 2] = p[b];
  }
  return rgb;
}

}  // namespace qv::vk
