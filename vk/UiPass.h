#pragma once
// Draws the immediate-mode UI over the acquired swapchain image at the end of a Vulkan frame,
// through Dear ImGui's Vulkan backend (1.86: a render pass and one framebuffer per swapchain
// image, rebuilt when the swapchain is).
#include <vector>

#include "vk/Context.h"

struct ImDrawData;

namespace qv::vk {

class UiPass {
 public:
  /// After the UI context and its window backend exist; uploads the font atlas. False when the
  /// backend could not start (the game then runs without UI drawing).
  bool Init(Context& ctx);
  /// Records the draw data into the current command buffer over the acquired image, which stays
  /// in COLOR_ATTACHMENT_OPTIMAL.
  void Record(Context& ctx, ImDrawData* data);
  /// After the device is idle.
  void Shutdown(Context& ctx);

 private:
  bool EnsureFramebuffers(Context& ctx);
  void DestroyFramebuffers(Context& ctx);

  bool ready_ = false;
  VkRenderPass renderPass_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  std::vector<VkFramebuffer> framebuffers_;
  VkSwapchainKHR builtFor_ = VK_NULL_HANDLE;
};

}  // namespace qv::vk
