// Buffers and images in device memory, views, pipeline layouts, blocking submissions, uploads
// batched through the staging ring and the two barrier helpers every pass uses.
//
// Why the ring: a staging buffer made, filled, submitted, waited for and freed per upload cost a
// fresh mapping (page faults on every byte) and a full queue round trip each time; the ring is
// mapped once, and its copies go in one submission per part, waited for only when the part is
// about to be reused.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "app/core/Log.h"
#include "platform/LargePages.h"
#include "vk/Context.h"

namespace qv::vk {
namespace {

void LogFailure(const char* step, VkResult result) {
  Log(kLogError, "Vulkan: %s failed (%d)", step, static_cast<int>(result));
}

}  // namespace

Buffer Context::CreateBuffer(VkDeviceSize size, VkBufferUsageFlags usage, bool mapped) {
  // Vulkan does not allow a buffer of size 0, so an empty request still gets 16 bytes, and
  // buffer.size reports the raised size.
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
    // The allocator chooses the memory type, so whether CPU writes reach the GPU without a flush
    // is known only after the allocation.
    VkMemoryPropertyFlags properties = 0;
    vmaGetMemoryTypeProperties(allocator, allocInfo.memoryType, &properties);
    buffer.coherent = (properties & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
  }
  return buffer;
}

// Touches the image's pages in one go where the device is the CPU itself. Other device types and
// images without an allocation are left alone, and a mapping that fails just skips the step.
void Context::FaultIn(const Image& image) {
  if (properties.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU || !image.allocation) return;
  VmaAllocationInfo info{};
  vmaGetAllocationInfo(allocator, image.allocation, &info);
  void* mapped = nullptr;
  if (vmaMapMemory(allocator, image.allocation, &mapped) != VK_SUCCESS) return;
  // Only a hint: where the system cannot, the pages come as they are written.
  platform::FaultInPages(mapped, info.size);
  vmaUnmapMemory(allocator, image.allocation);
}

// The layers argument has two meanings: for a 3D view it is the depth of a volume with one array
// layer, otherwise the number of array layers. With layers 16, a volume gets extent depth 16 and
// arrayLayers 1, a 2D array depth 1 and arrayLayers 16. A failed creation is logged and returns an
// empty Image.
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
  // The contents are undefined until a barrier moves the image out of this layout, as UploadImage
  // does before its copy.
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

// The view starts at mip 0 and covers the given layer range. A failure returns a null handle
// without a log line.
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
  // The range is visible to the graphics and compute stages alike, so vkCmdPushConstants must name
  // the same stages when it writes to it.
  VkPushConstantRange range{VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT, 0, pushConstantBytes};
  VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  info.setLayoutCount = static_cast<uint32_t>(setLayouts.size());
  info.pSetLayouts = setLayouts.data();
  // A range of 0 bytes is not valid, so a layout without push constants declares none.
  info.pushConstantRangeCount = pushConstantBytes ? 1 : 0;
  info.pPushConstantRanges = pushConstantBytes ? &range : nullptr;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  if (vkCreatePipelineLayout(device, &info, nullptr, &layout) != VK_SUCCESS) layout = VK_NULL_HANDLE;
  return layout;
}

// Waits for upload batches only; other submitted work that uses the buffer must have finished
// before the call. The handle is cleared at the end, so destroying the same Buffer again does
// nothing.
void Context::DestroyBuffer(Buffer& buffer) {
  // A batched copy may still name it.
  if (buffer.buffer && UploadsPending()) FinishUploads();
  if (buffer.buffer) vmaDestroyBuffer(allocator, buffer.buffer, buffer.allocation);
  buffer = {};
}

void Context::DestroyImage(Image& image) {
  if (image.image && UploadsPending()) FinishUploads();
  if (image.view) vkDestroyImageView(device, image.view, nullptr);
  if (image.image) vmaDestroyImage(allocator, image.image, image.allocation);
  image = {};
}

// Null handles are skipped and all three are null afterwards, so a repeated call does nothing. It
// waits for no GPU work: commands using the pipeline must have completed.
void Context::DestroyPipeline(VkPipeline& pipeline, VkPipelineLayout& layout, VkDescriptorSetLayout& setLayout) {
  if (pipeline) vkDestroyPipeline(device, pipeline, nullptr);
  if (layout) vkDestroyPipelineLayout(device, layout, nullptr);
  if (setLayout) vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
  pipeline = VK_NULL_HANDLE;
  layout = VK_NULL_HANDLE;
  setLayout = VK_NULL_HANDLE;
}

// Splits one mapped buffer into kUploadParts equal parts, each with its own command buffer and
// fence. The fences start unsignalled; inFlight, not the fence, tells RetirePart whether there is
// something to wait for. The allocator and uploadCommandPool must exist first.
void Context::CreateUploadRing() {
  stagingRing_ = CreateBuffer(kUploadPartBytes * kUploadParts, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
  VkCommandBufferAllocateInfo allocInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocInfo.commandPool = uploadCommandPool;
  allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocInfo.commandBufferCount = 1;
  for (UploadPart& part : uploadParts_) {
    vkAllocateCommandBuffers(device, &allocInfo, &part.cmd);
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    vkCreateFence(device, &fenceInfo, nullptr, &part.fence);
  }
}

void Context::DestroyUploadRing() {
  // Fences and staging memory may not be destroyed while a submission uses them, so the parts are
  // retired first.
  FinishUploads();
  for (UploadPart& part : uploadParts_) {
    if (part.fence) vkDestroyFence(device, part.fence, nullptr);
    part = {};
  }
  if (stagingRing_.buffer) vmaDestroyBuffer(allocator, stagingRing_.buffer, stagingRing_.allocation);
  stagingRing_ = {};
}

// A part counts as in flight until RetirePart has waited for it, even if the GPU is already done,
// so true can mean one wait that returns at once.
bool Context::UploadsPending() const {
  for (const UploadPart& part : uploadParts_) {
    if (part.recording || part.inFlight) return true;
  }
  return false;
}

// Makes a part reusable once the GPU is done with it. The wait depends on inFlight because a fence
// that was never submitted would never signal. The part's own staging buffers are freed only after
// the wait, since its copies read from them.
void Context::RetirePart(UploadPart& part) {
  if (part.inFlight) {
    Checked("vkWaitForFences", vkWaitForFences(device, 1, &part.fence, VK_TRUE, UINT64_MAX));
    // A fence must be unsignalled when it is passed to the next submission.
    vkResetFences(device, 1, &part.fence);
    part.inFlight = false;
  }
  for (Buffer& own : part.ownStaging) vmaDestroyBuffer(allocator, own.buffer, own.allocation);
  part.ownStaging.clear();
  part.written.clear();
  part.used = 0;
}

// Orders all earlier writes in the batch before whatever follows. The list of written ranges is
// emptied because copies before the barrier can no longer race with later ones.
void Context::UploadBarrier(UploadPart& part) {
  MemoryBarrier(part.cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
  part.written.clear();
}

// Returns the current part's command buffer, opening it when it is not recording. Opening retires
// the part first, as a command buffer the GPU still runs must not be reset; this is where a caller
// waits when the ring has come round to a busy part.
VkCommandBuffer Context::UploadCommands() {
  UploadPart& part = uploadParts_[uploadPart_];
  if (part.recording) return part.cmd;
  RetirePart(part);
  vkResetCommandBuffer(part.cmd, 0);
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(part.cmd, &begin);
  part.recording = true;
  return part.cmd;
}

// Reserves room in the current part and returns its offset in the whole ring. The request must fit
// one part: Upload cuts its data to that size and UploadImage takes a buffer of its own above it.
// With 100 bytes used, the next block starts at 144 within the part.
VkDeviceSize Context::StageBytes(VkDeviceSize bytes) {
  // A multiple of every texel size (1 to 16 bytes, also 3, 6 and 12), as image copies need.
  constexpr VkDeviceSize kAlignment = 48;
  // Comes before reading used, because opening a part sets it back to 0.
  UploadCommands();
  UploadPart* part = &uploadParts_[uploadPart_];
  VkDeviceSize at = (part->used + kAlignment - 1) / kAlignment * kAlignment;
  if (at + bytes > kUploadPartBytes) {
    // Submitting moves uploadPart_ on, so the part is looked up again below, and opening the next
    // one may wait for the GPU.
    SubmitPart(*part);
    UploadCommands();
    part = &uploadParts_[uploadPart_];
    at = 0;
  }
  part->used = at + bytes;
  return VkDeviceSize{static_cast<uint64_t>(uploadPart_)} * kUploadPartBytes + at;
}

// Closes and submits a recording part without waiting for it; a part that is not recording is left
// as it is.
void Context::SubmitPart(UploadPart& part) {
  if (!part.recording) return;
  const int index = static_cast<int>(&part - uploadParts_);
  // Non-coherent memory needs the flush before the GPU reads it. The used count is 0 when the
  // batch took nothing from the ring, for example when it holds only SubmitNow's commands.
  if (part.used > 0) vmaFlushAllocation(allocator, stagingRing_.allocation, index * kUploadPartBytes, part.used);
  // Whatever is submitted after this batch sees its writes.
  UploadBarrier(part);
  vkEndCommandBuffer(part.cmd);
  part.recording = false;
  VkCommandBufferSubmitInfo buffer{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  buffer.commandBuffer = part.cmd;
  VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.commandBufferInfoCount = 1;
  submit.pCommandBufferInfos = &buffer;
  // Only a successful submission will signal the fence; marking a failed one in flight would make
  // RetirePart wait forever.
  part.inFlight = Checked("vkQueueSubmit2", vkQueueSubmit2(queue, 1, &submit, part.fence)) == VK_SUCCESS;
  ++uploadBatches;
  // Recording goes on in the next part, so the CPU can fill that one while the GPU copies this
  // one.
  if (index == uploadPart_) uploadPart_ = (uploadPart_ + 1) % kUploadParts;
}

// Submits what has been recorded and returns at once. Work submitted afterwards to the same queue
// sees the uploads, through the barrier that ends the batch.
void Context::FlushUploads() {
  if (device && uploadParts_[uploadPart_].recording) SubmitPart(uploadParts_[uploadPart_]);
}

// Blocks until the uploads are done; afterwards UploadsPending is false and the part's staging
// buffers are freed.
void Context::FinishUploads() {
  if (!device) return;
  FlushUploads();
  for (UploadPart& part : uploadParts_) RetirePart(part);
}

// Records one-off work behind the uploads already in the batch, then blocks until it has run. The
// callback must not call Upload or UploadImage: either could fill and submit the part, closing cmd
// while the callback still records into it.
void Context::SubmitNow(const std::function<void(VkCommandBuffer)>& record) {
  VkCommandBuffer cmd = UploadCommands();
  UploadPart& part = uploadParts_[uploadPart_];
  // The recorded work may read what the batch uploaded.
  UploadBarrier(part);
  record(cmd);
  SubmitPart(part);
  // The fence covers every earlier submission too: the whole ring is free again.
  FinishUploads();
}

// Copies the data into the ring before returning, so the caller may free it at once; the GPU copy
// runs when the batch is submitted. Nothing is uploaded when size is 0 or the ring has no mapping.
void Context::Upload(const Buffer& destination, const void* data, VkDeviceSize size, VkDeviceSize offset) {
  if (size == 0 || !stagingRing_.mapped) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Larger uploads go through in part-sized pieces, each copied while the GPU copies the last.
  for (VkDeviceSize done = 0; done < size;) {
    // An upload of two and a half parts becomes three pieces: two full ones and a half one.
    const VkDeviceSize piece = std::min(size - done, kUploadPartBytes);
    const VkDeviceSize at = StageBytes(piece);
    std::memcpy(static_cast<uint8_t*>(stagingRing_.mapped) + at, bytes + done, piece);
    const VkBufferCopy copy{at, offset + done, piece};
    // Looked up after StageBytes, which may have moved on to another part.
    UploadPart& part = uploadParts_[uploadPart_];
    // The range is half-open: writes to 0..64 and 64..128 do not overlap, while 0..64 and 32..96
    // do. Copies in one batch have no order without a barrier, so on an overlap the older bytes
    // could win.
    const UploadPart::Range range{destination.buffer, copy.dstOffset, copy.dstOffset + piece};
    for (const UploadPart::Range& earlier : part.written) {
      if (earlier.buffer == range.buffer && earlier.begin < range.end && range.begin < earlier.end) {
        UploadBarrier(part);
        // UploadBarrier has just emptied the list this loop walks, so the loop must end here.
        break;
      }
    }
    part.written.push_back(range);
    vkCmdCopyBuffer(part.cmd, stagingRing_.buffer, destination.buffer, 1, &copy);
    done += piece;
  }
  uploadedBytes += size;
}

// Copies levels[i] into mip i of layer 0 and leaves the image ready for sampling. Surplus entries
// in the longer of the two vectors are ignored. The old contents are discarded, so mips neither
// given nor generated stay undefined.
void Context::UploadImage(const Image& image, const std::vector<const void*>& levels,
                          const std::vector<VkDeviceSize>& sizes, bool generateMips) {
  if (!stagingRing_.mapped) return;
  const size_t count = std::min(levels.size(), sizes.size());
  VkDeviceSize total = 0;
  for (size_t i = 0; i < count; ++i) total += sizes[i];
  Buffer source = stagingRing_;
  VkDeviceSize base = 0;
  // The levels are staged as one block, and a block cannot span two parts, so a larger total gets
  // a buffer of its own.
  if (total > kUploadPartBytes) {
    source = CreateBuffer(total, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
    if (!source.buffer) return;
    // The part is opened before it takes the buffer, because opening retires it and would free a
    // buffer added earlier. From here the part owns the buffer and frees it once its fence has
    // signalled.
    UploadCommands();
    uploadParts_[uploadPart_].ownStaging.push_back(source);
  } else {
    base = StageBytes(total);
  }
  std::vector<VkBufferImageCopy> regions;
  VkDeviceSize offset = base;
  for (size_t i = 0; i < count; ++i) {
    // Levels are packed one after another: a 4 x 4 image of 4-byte texels has levels of 64, 16 and
    // 4 bytes, at base, base + 64 and base + 80.
    std::memcpy(static_cast<uint8_t*>(source.mapped) + offset, levels[i], sizes[i]);
    VkBufferImageCopy region{};
    region.bufferOffset = offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, static_cast<uint32_t>(i), 0, 1};
    // Each side halves rounding down and stops at 1, so 5 x 3 is followed by 2 x 1 and 1 x 1.
    region.imageExtent = {std::max(1u, image.width >> i), std::max(1u, image.height >> i), image.depth};
    regions.push_back(region);
    offset += sizes[i];
  }
  // SubmitPart flushes only the ring, so a separate buffer is flushed here.
  if (source.buffer != stagingRing_.buffer) vmaFlushAllocation(allocator, source.allocation, 0, total);
  uploadedBytes += total;

  const VkImageAspectFlags color = VK_IMAGE_ASPECT_COLOR_BIT;
  const VkBuffer staging = source.buffer;
  // The part is still open from staging, so the copy lands in the same batch as its bytes.
  VkCommandBuffer cmd = UploadCommands();
  // After the batch's earlier copies: one of them may have been into this image.
  ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
               VK_ACCESS_2_TRANSFER_WRITE_BIT, color, 0, VK_REMAINING_ARRAY_LAYERS, 0, VK_REMAINING_MIP_LEVELS);
  if (!regions.empty()) {
    vkCmdCopyBufferToImage(cmd, staging, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           static_cast<uint32_t>(regions.size()), regions.data());
  }
  // Levels are built from level 0 down, each from the one above, and overwrite any smaller levels
  // passed in. The image must have been created with transfer-source usage too, and its format
  // must support linear blits.
  if (generateMips && image.mips > 1) {
    for (uint32_t i = 1; i < image.mips; ++i) {
      // The level above has just been written by the copy or the previous blit; the barrier
      // finishes that write and makes the level a blit source.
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
      // Level i - 1 is not read again by the chain, so it can go to its final layout.
      ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, color, 0, 1, i - 1, 1);
    }
    // The last level was written but never used as a source, so it is still in the
    // transfer-destination layout.
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, color, 0, 1,
                 image.mips - 1, 1);
  } else {
    // Without a chain all levels share one layout and change together. This barrier names fragment
    // shaders only; the one SubmitPart ends the batch with covers the other stages.
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, color, 0,
                 VK_REMAINING_ARRAY_LAYERS, 0, VK_REMAINING_MIP_LEVELS);
  }
}

// The old layout must be the image's current one, or UNDEFINED when its contents may be lost. No
// queue ownership changes hands.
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
  // The structure takes mips before layers, the reverse of the parameter order.
  barrier.subresourceRange = {aspect, baseMip, mipCount, baseLayer, layerCount};
  VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.imageMemoryBarrierCount = 1;
  dependency.pImageMemoryBarriers = &barrier;
  vkCmdPipelineBarrier2(cmd, &dependency);
}

// Covers all memory rather than one resource, but cannot change an image's layout; that needs
// ImageBarrier.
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
