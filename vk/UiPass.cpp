/*
 * Puts Dear ImGui's draw data on top of a swapchain image that already holds the scene. Init
 * builds the render pass and descriptor pool and starts the backend, and needs a swapchain to
 * exist because it reads the format and image count. Record runs between the context's BeginFrame
 * and EndFrame; it first brings the framebuffers in line with the current swapchain, then draws
 * into the context's command buffer. Shutdown also cleans up after an Init that stopped halfway,
 * since it tests each handle by itself.
 */
#include "vk/UiPass.h"

#include <imgui.h>
#include <imgui_impl_vulkan.h>

#include "app/core/Log.h"

namespace qv::vk {

bool UiPass::Init(Context& ctx) {
  VkAttachmentDescription color{};
  color.format = ctx.format;
  color.samples = VK_SAMPLE_COUNT_1_BIT;
  // Loading keeps the scene's pixels; a clear here would leave the UI alone on the image.
  color.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  color.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  color.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // The layout is the same before and after, because the barrier in the context's EndFrame starts
  // from it.
  color.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  color.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &ref;
  // The scene's writes to the image come before the UI's blending over them.
  VkSubpassDependency dependency{};
  dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
  dependency.dstSubpass = 0;
  dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  VkRenderPassCreateInfo passInfo{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  passInfo.attachmentCount = 1;
  passInfo.pAttachments = &color;
  passInfo.subpassCount = 1;
  passInfo.pSubpasses = &subpass;
  passInfo.dependencyCount = 1;
  passInfo.pDependencies = &dependency;
  if (vkCreateRenderPass(ctx.device, &passInfo, nullptr, &renderPass_) != VK_SUCCESS) {
    renderPass_ = VK_NULL_HANDLE;
    return false;
  }

  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64};
  VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  poolInfo.maxSets = 64;
  poolInfo.poolSizeCount = 1;
  poolInfo.pPoolSizes = &size;
  if (vkCreateDescriptorPool(ctx.device, &poolInfo, nullptr, &pool_) != VK_SUCCESS) {
    // The render pass made above is kept; Shutdown destroys it although ready_ was never set.
    pool_ = VK_NULL_HANDLE;
    return false;
  }

  // The backend is compiled without prototypes: it takes every entry point from the loader the
  // context opened.
  ImGui_ImplVulkan_LoadFunctions(
      [](const char* name, void* instance) { return vkGetInstanceProcAddr(static_cast<VkInstance>(instance), name); },
      ctx.instance);
  ImGui_ImplVulkan_InitInfo info{};
  info.Instance = ctx.instance;
  info.PhysicalDevice = ctx.physicalDevice;
  info.Device = ctx.device;
  info.QueueFamily = ctx.queueFamily;
  info.Queue = ctx.queue;
  info.DescriptorPool = pool_;
  // The backend insists on at least 2 here and on an ImageCount no smaller. ImageCount sets how
  // many sets of vertex buffers it rotates through, so it must also cover the frames in flight.
  info.MinImageCount = 2;
  info.ImageCount = std::max<uint32_t>(static_cast<uint32_t>(ctx.images.size()), 2);
  info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
  info.PipelineCache = ctx.pipelineCache;
  if (!ImGui_ImplVulkan_Init(&info, renderPass_)) return false;
  ctx.SubmitNow([](VkCommandBuffer cmd) { ImGui_ImplVulkan_CreateFontsTexture(cmd); });
  // Frees the staging buffer of the font copy, so that copy must have finished by this point.
  ImGui_ImplVulkan_DestroyFontUploadObjects();
  ready_ = true;
  return true;
}

bool UiPass::EnsureFramebuffers(Context& ctx) {
  // Compares the view count as well as the handle, so there is one framebuffer for each image
  // index.
  if (builtFor_ == ctx.swapchain && framebuffers_.size() == ctx.views.size()) return true;
  // A new swapchain is made only after the device went idle, so the old framebuffers are unused.
  DestroyFramebuffers(ctx);
  for (VkImageView view : ctx.views) {
    VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    info.renderPass = renderPass_;
    info.attachmentCount = 1;
    info.pAttachments = &view;
    info.width = ctx.extent.width;
    info.height = ctx.extent.height;
    info.layers = 1;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    // builtFor_ is still null here, so the next Record drops the partial list and starts over;
    // this frame goes without UI.
    if (vkCreateFramebuffer(ctx.device, &info, nullptr, &framebuffer) != VK_SUCCESS) return false;
    framebuffers_.push_back(framebuffer);
  }
  builtFor_ = ctx.swapchain;
  return true;
}

void UiPass::DestroyFramebuffers(Context& ctx) {
  for (VkFramebuffer framebuffer : framebuffers_) vkDestroyFramebuffer(ctx.device, framebuffer, nullptr);
  framebuffers_.clear();
  builtFor_ = VK_NULL_HANDLE;
}

void UiPass::Record(Context& ctx, ImDrawData* data) {
  // Returns before the render pass begins, so a frame without UI leaves the image as the scene
  // left it.
  if (!ready_ || !data || !EnsureFramebuffers(ctx)) return;
  VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  begin.renderPass = renderPass_;
  begin.framebuffer = framebuffers_[ctx.imageIndex];
  begin.renderArea = {{0, 0}, ctx.extent};
  VkCommandBuffer cmd = ctx.CommandBuffer();
  vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
  ImGui_ImplVulkan_RenderDrawData(data, cmd);
  vkCmdEndRenderPass(cmd);
}

// The backend goes first, as its own objects depend on the device and the pool. Handles are
// nulled, so a second call finds nothing to destroy.
void UiPass::Shutdown(Context& ctx) {
  if (ready_) ImGui_ImplVulkan_Shutdown();
  ready_ = false;
  if (!ctx.device) return;
  DestroyFramebuffers(ctx);
  if (pool_) vkDestroyDescriptorPool(ctx.device, pool_, nullptr);
  if (renderPass_) vkDestroyRenderPass(ctx.device, renderPass_, nullptr);
  pool_ = VK_NULL_HANDLE;
  renderPass_ = VK_NULL_HANDLE;
}

}  // namespace qv::vk
