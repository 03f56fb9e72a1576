#pragma once
// The decisions of the context's start-up and swapchain that depend only on what the driver
// lists: which GPU, which features, which validation, which surface format, present mode, image
// count and extent. Pure functions over plain records, so tests feed them invented drivers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vk/VulkanImpl.h"

namespace qv::vk {

/// QV_VK_VALIDATION: only the exact values "1" (synchronisation checks) and "gpu" (GPU-assisted
/// checks) ask for validation.
enum class Validation { kOff, kSync, kGpu };
Validation ParseValidation(const std::optional<std::string>& value);

/// What the choice needs of one physical device.
struct DeviceCandidate {
  uint32_t apiVersion = 0;
  VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
  /// Per queue family in order: has the graphics bit and can present to the surface.
  std::vector<bool> graphicsAndPresent;
};
struct DeviceChoice {
  int device = -1;  // index into the list; -1 none
  uint32_t queueFamily = 0;
};
/// Devices below Vulkan 1.3 or without a graphics family that presents are skipped (only the
/// first graphics family that presents counts); discrete scores 2, anything else 1, and only a
/// strictly greater score replaces the choice, so among equals the first listed wins.
DeviceChoice ChooseDevice(const std::vector<DeviceCandidate>& devices);

/// min(maxSamplerAnisotropy, 8).
float ChooseAnisotropy(float maxSamplerAnisotropy);

/// Fragment shading rates are used only with pipeline and attachment rates and a 16 x 16
/// shading-rate texel within the allowed minimum and maximum.
bool ShadingRateUsable(const VkPhysicalDeviceFragmentShadingRateFeaturesKHR& features,
                       const VkPhysicalDeviceFragmentShadingRatePropertiesKHR& properties);
/// Acceleration structures, ray queries and deferred host operations are all listed.
bool RayQueriesListed(const std::vector<std::string>& extensions);
bool Listed(const std::vector<std::string>& extensions, const char* name);

/// The first B8G8R8A8_UNORM or R8G8B8A8_UNORM in SRGB_NONLINEAR, else the first listed.
VkSurfaceFormatKHR ChooseSurfaceFormat(const std::vector<VkSurfaceFormatKHR>& formats);
/// FIFO with vsync; without, MAILBOX, else IMMEDIATE, else FIFO.
VkPresentModeKHR ChoosePresentMode(bool vsync, const std::vector<VkPresentModeKHR>& modes);
/// max(minImageCount + 1, 3), lowered to maxImageCount when that is not 0.
uint32_t ChooseImageCount(const VkSurfaceCapabilitiesKHR& caps);
/// The current extent (the framebuffer size when it is 0xFFFFFFFF wide), clamped to the
/// surface's minimum and maximum image extent.
VkExtent2D ChooseExtent(const VkSurfaceCapabilitiesKHR& caps, uint32_t framebufferWidth, uint32_t framebufferHeight);

/// B8G8R8A8 and R8G8B8A8 formats: the ones a capture can turn into RGB.
bool Capturable(VkFormat format);
/// Converts a captured swapchain image (tightly packed, 4 bytes a pixel) to RGB: B8G8R8A8 formats
/// read bytes 2, 1, 0, R8G8B8A8 formats 0, 1, 2. Empty for any other format.
std::vector<uint8_t> CaptureToRgb(VkFormat format, const uint8_t* source, uint32_t width, uint32_t height);

}  // namespace qv::vk
