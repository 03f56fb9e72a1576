// Buffers and images in device memory, views, pipeline layouts, blocking submissions, staged
// uploads and the two barrier helpers every pass uses.
#include <algorithm>
#include <cstring>

#include "app/core/Log.h"
#include "vk/Context.h"

namespace qv::vk {
namespace {

void LogFailure(const char* step, VkResult result) {
  Log(kLogError, "Vulkan: %s failed (%d)", step, static_cast<int>(result));
}

}  // namespace

Buffer Context::CreateBuffer(VkDeviceSize size, VkBufferUsageFlags usage, bool mapped) {
  size = std::max<VkDeviceSize>(size, 16);
  // Every device-local buffer can be filled by Upload.
  if (!mapped) usage |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VmaAllocationCreateInfo alloc{};
  alloc.usage = VMA_MEMORY_USAGE_AUTO;
  if (mapped) {
    // A buffer the GPU writes into is read back by the CPU: random access, else write-combined.
    alloc.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                  ((usage & VK_BUFFER_USAGE_TRANSFER_DST_BIT) ? VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT
                                                              : VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT);
  }
  Buffer buffer;
  VmaAllocationInfo allocInfo{};
  if (VkResult r = vmaCreateBuffer(allocator, &info, &alloc, &buffer.buffer, &buffer.allocation, &allocInfo);
      r != VK_SUCCESS) {
    LogFailure("creating a buffer", r);
    return {};
  }
  buffer.mapped = mapped ? allocInfo.pMappedData : nullptr;
  buffer.size = size;
  if (buffer.mapped) {
    VkMemoryPropertyFlags properties = 0;
    vmaGetMemoryTypeProperties(allocator, allocInfo.memoryType, &properties);
    buffer.coherent = (properties & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
  }
  return buffer;
}

Image Context::CreateImage(uint32_t width, uint32_t height, VkFormat imageFormat, VkImageUsageFlags usage,
                           uint32_t mips, uint32_t layers, VkImageViewType viewType) {
  const bool volume = viewType == VK_IMAGE_VIEW_TYPE_3D;
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = volume ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
  info.format = imageFormat;
  info.extent = {width, height, volume ? layers : 1u};
  info.mipLevels = mips;
  info.arrayLayers = volume ? 1u : layers;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VmaAllocationCreateInfo alloc{};
  alloc.usage = VMA_MEMORY_USAGE_AUTO;
  Image image;
  if (VkResult r = vmaCreateImage(allocator, &info, &alloc, &image.image, &image.allocation, nullptr);
      r != VK_SUCCESS) {
    LogFailure("creating an image", r);
    return {};
  }
  image.view = CreateImageView(image.image, imageFormat, viewType, 0, volume ? 1u : layers, mips);
  image.format = imageFormat;
  image.width = width;
  image.height = height;
  image.mips = mips;
  image.layers = layers;
  image.depth = volume ? layers : 1u;
  return image;
}

VkImageView Context::CreateImageView(VkImage image, VkFormat viewFormat, VkImageViewType viewType, uint32_t baseLayer,
                                     uint32_t layerCount, uint32_t mipCount) {
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = image;
  info.viewType = viewType;
  info.format = viewFormat;
  // Depth formats are sampled and attached through their depth aspect only.
  const bool depth = viewFormat == VK_FORMAT_D32_SFLOAT || viewFormat == VK_FORMAT_D24_UNORM_S8_UINT;
  info.subresourceRange = {
      static_cast<VkImageAspectFlags>(depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0, mipCount,
      baseLayer, layerCount};
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(device, &info, nullptr, &view) != VK_SUCCESS) view = VK_NULL_HANDLE;
  return view;
}

VkPipelineLayout Context::CreatePipelineLayout(const std::vector<VkDescriptorSetLayout>& setLayouts,
                                               uint32_t pushConstantBytes) {
  VkPushConstantRange range{VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT, 0, pushConstantBytes};
  VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  info.setLayoutCount = static_cast<uint32_t>(setLayouts.size());
  info.pSetLayouts = setLayouts.data();
  info.pushConstantRangeCount = pushConstantBytes ? 1 : 0;
  info.pPushConstantRanges = pushConstantBytes ? &range : nullptr;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  if (vkCreatePipelineLayout(device, &info, nullptr, &layout) != VK_SUCCESS) layout = VK_NULL_HANDLE;
  return layout;
}

void Context::DestroyBuffer(Buffer& buffer) {
  if (buffer.buffer) vmaDestroyBuffer(allocator, buffer.buffer, buffer.allocation);
  buffer = {};
}

void Context::DestroyImage(Image& image) {
  if (image.view) vkDestroyImageView(device, image.view, nullptr);
  if (image.image) vmaDestroyImage(allocator, image.image, image.allocation);
  image = {};
}

void Context::SubmitNow(const std::function<void(VkCommandBuffer)>& record) {
  VkCommandBufferAllocateInfo allocInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocInfo.commandPool = uploadCommandPool;
  allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocInfo.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  if (vkAllocateCommandBuffers(device, &allocInfo, &cmd) != VK_SUCCESS) return;
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cmd, &begin);
  record(cmd);
  vkEndCommandBuffer(cmd);
  VkCommandBufferSubmitInfo buffer{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  buffer.commandBuffer = cmd;
  VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.commandBufferInfoCount = 1;
  submit.pCommandBufferInfos = &buffer;
  if (Checked("vkQueueSubmit2", vkQueueSubmit2(queue, 1, &submit, uploadFence)) == VK_SUCCESS) {
    Checked("vkWaitForFences", vkWaitForFences(device, 1, &uploadFence, VK_TRUE, UINT64_MAX));
    vkResetFences(device, 1, &uploadFence);
  }
  vkFreeCommandBuffers(device, uploadCommandPool, 1, &cmd);
}

void Context::Upload(const Buffer& destination, const void* data, VkDeviceSize size, VkDeviceSize offset) {
  if (size == 0) return;
  Buffer staging = CreateBuffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
  if (!staging.buffer) return;
  std::memcpy(staging.mapped, data, size);
  vmaFlushAllocation(allocator, staging.allocation, 0, size);
  SubmitNow([&](VkCommandBuffer cmd) {
    VkBufferCopy copy{0, offset, size};
    vkCmdCopyBuffer(cmd, staging.buffer, destination.buffer, 1, &copy);
  });
  DestroyBuffer(staging);
}

void Context::UploadImage(const Image& image, const std::vector<const void*>& levels,
                          const std::vector<VkDeviceSize>& sizes, bool generateMips) {
  VkDeviceSize total = 0;
  for (VkDeviceSize size : sizes) total += size;
  Buffer staging = CreateBuffer(total, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
  if (!staging.buffer) return;
  std::vector<VkBufferImageCopy> regions;
  VkDeviceSize offset = 0;
  for (size_t i = 0; i < levels.size() && i < sizes.size(); ++i) {
    std::memcpy(static_cast<uint8_t*>(staging.mapped) + offset, levels[i], sizes[i]);
    VkBufferImageCopy region{};
    region.bufferOffset = offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, static_cast<uint32_t>(i), 0, 1};
    region.imageExtent = {std::max(1u, image.width >> i), std::max(1u, image.height >> i), image.depth};
    regions.push_back(region);
    offset += sizes[i];
  }
  vmaFlushAllocation(allocator, staging.allocation, 0, total);

  const VkImageAspectFlags color = VK_IMAGE_ASPECT_COLOR_BIT;
  SubmitNow([&](VkCommandBuffer cmd) {
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                 VK_ACCESS_2_TRANSFER_WRITE_BIT, color, 0, VK_REMAINING_ARRAY_LAYERS, 0, VK_REMAINING_MIP_LEVELS);
    if (!regions.empty()) {
      vkCmdCopyBufferToImage(cmd, staging.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             static_cast<uint32_t>(regions.size()), regions.data());
    }
    if (generateMips && image.mips > 1) {
      for (uint32_t i = 1; i < image.mips; ++i) {
        ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                     VK_ACCESS_2_TRANSFER_READ_BIT, color, 0, 1, i - 1, 1);
        VkImageBlit blit{};
        blit.srcSubresource = {color, i - 1, 0, 1};
        blit.srcOffsets[1] = {static_cast<int32_t>(std::max(1u, image.width >> (i - 1))),
                              static_cast<int32_t>(std::max(1u, image.height >> (i - 1))), 1};
        blit.dstSubresource = {color, i, 0, 1};
        blit.dstOffsets[1] = {static_cast<int32_t>(std::max(1u, image.width >> i)),
                              static_cast<int32_t>(std::max(1u, image.height >> i)), 1};
        vkCmdBlitImage(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
        ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, color, 0, 1, i - 1,
                     1);
      }
      ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, color, 0, 1,
                   image.mips - 1, 1);
    } else {
      ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, color, 0,
                   VK_REMAINING_ARRAY_LAYERS, 0, VK_REMAINING_MIP_LEVELS);
    }
  });
  DestroyBuffer(staging);
}

void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout oldLayout, VkImageLayout newLayout,
                  VkPipelineStageFlags2 srcStage, VkAccessFlags2 srcAccess, VkPipelineStageFlags2 dstStage,
                  VkAccessFlags2 dstAccess, VkImageAspectFlags aspect, uint32_t baseLayer, uint32_t layerCount,
                  uint32_t baseMip, uint32_t mipCount) {
  VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  barrier.srcStageMask = srcStage;
  barrier.srcAccessMask = srcAccess;
  barrier.dstStageMask = dstStage;
  barrier.dstAccessMask = dstAccess;
  barrier.oldLayout = oldLayout;
  barrier.newLayout = newLayout;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {aspect, baseMip, mipCount, baseLayer, layerCount};
  VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.imageMemoryBarrierCount = 1;
  dependency.pImageMemoryBarriers = &barrier;
  vkCmdPipelineBarrier2(cmd, &dependency);
}

void MemoryBarrier(VkCommandBuffer cmd, VkPipelineStageFlags2 srcStage, VkAccessFlags2 srcAccess,
                   VkPipelineStageFlags2 dstStage, VkAccessFlags2 dstAccess) {
  VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  barrier.srcStageMask = srcStage;
  barrier.srcAccessMask = srcAccess;
  barrier.dstStageMask = dstStage;
  barrier.dstAccessMask = dstAccess;
  VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.memoryBarrierCount = 1;
  dependency.pMemoryBarriers = &barrier;
  vkCmdPipelineBarrier2(cmd, &dependency);
}

}  // namespace qv::vk
