// The ray scene on the GPU for the path tracer and the GI probes: the bottom level (mesh BVHs,
// triangles, their attributes) in device-local buffers uploaded whole once per geometry version,
// with the skinned tail copied through the frame slot's staging buffer between two barriers; the
// top level, instances and materials written straight into host-visible buffers of the frame
// slot; and the texture array every layer of which is resampled on the GPU by
// "tex_to_layer.comp".
#include <algorithm>
#include <cstring>

#include "app/core/Log.h"
#include "render/core/Texture.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

// Brings the ray scene built on the CPU to the buffers and texture array that the ray shaders
// read. UploadRayScene builds the scene, then chooses between replacing the bottom level, copying
// its tail or leaving it alone, calls UploadRtTextures when the texture version moved, rewrites
// the top level and has RtBuffersFit check the sizes. Replaced buffers and images are destroyed
// through Defer, because earlier frames may still be reading them. ResetRayTracing spoils the
// remembered versions, so the next upload starts over.
constexpr VkBufferUsageFlags kDeviceStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
// Vulkan guarantees this format as a storage image, which the resampling shader writes through.
constexpr VkFormat kLayerFormat = VK_FORMAT_R16G16B16A16_SFLOAT;

// Bytes from element from to the end. A start past the end gives 0 instead of wrapping round: 10
// elements from 7 are three elements' worth, from 12 none.
template <class T>
VkDeviceSize Bytes(const std::vector<T>& list, size_t from = 0) {
  return list.size() > from ? VkDeviceSize{list.size() - from} * sizeof(T) : 0;
}

}  // namespace

// The bottom level counts with its allocated size, spare room included, the per-frame lists with
// their contents.
bool VkRenderer::RtBuffersFit() {
  // Every ray-scene buffer is bound whole: none may exceed what one storage binding covers.
  const VkDeviceSize largest =
      std::max({rtBlasNodes_.size, rtTris_.size, rtAttrs_.size, Bytes(rayScene_.Instances()),
                Bytes(rayScene_.TopNodes()), Bytes(rayScene_.Materials()), Bytes(rayScene_.TopIndices())});
  if (largest <= rtBufferLimit_) return true;
  // The flag stays set until ResetRayTracing, which keeps the message to one per level.
  if (!rtTooLarge_) {
    Log(kLogError,
        "Vulkan: the ray scene needs a buffer of %llu MiB, more than the %llu MiB the device binds: path tracing and "
        "GI are off for this level",
        static_cast<unsigned long long>(largest >> 20), static_cast<unsigned long long>(rtBufferLimit_ >> 20));
  }
  rtTooLarge_ = true;
  return false;
}

// The result is that of Build, kept for a second caller in the same frame. Whether the buffers are
// small enough to bind is recorded apart, in rtTooLarge_.
bool VkRenderer::UploadRayScene(VkCommandBuffer cmd, const Scene& scene) {
  // 1. Once a frame: the path tracer and the GI probes may both ask.
  if (rtUploadFrame_ != 0 && rtUploadFrame_ == renderCounter_) return rtUploadResult_;
  rtUploadFrame_ = renderCounter_;
  ++rtCounts_.builds;
  rtCounts_.frameBytes = 0;
  rtUploadResult_ = rayScene_.Build(scene);
  vk::Context& ctx = *ctx_;
  const int slot = ctx.currentSlot;
  RtFrame& rt = rtFrames_[slot];

  const auto& nodes = rayScene_.MeshNodes();
  const auto& tris = rayScene_.Triangles();
  const auto& attrs = rayScene_.TriangleAttributes();
  // Elements before the committed counts are static; those from there on are the tail that changes
  // between geometry versions.
  const size_t firstNode = rayScene_.CommittedNodes();
  const size_t firstTri = rayScene_.CommittedTriangles();
  // 2. The whole bottom level when its static part changed or the tail outgrew the buffers.
  if (static_cast<int64_t>(rayScene_.BuiltCount()) != rtGeometryVersion_ || nodes.size() > rtNodeCapacity_ ||
      tris.size() > rtTriCapacity_ || !rtBlasNodes_.buffer) {
    rtGeometryVersion_ = rayScene_.BuiltCount();
    // Counted in elements, not bytes. The tail may grow up to this capacity before the buffers
    // have to be replaced.
    rtNodeCapacity_ = vk::RtCapacity(nodes.size(), firstNode);
    rtTriCapacity_ = vk::RtCapacity(tris.size(), firstTri);
    auto replace = [&](vk::Buffer& buffer, VkDeviceSize bytes, const void* data, VkDeviceSize used) {
      if (buffer.buffer) {
        // A copy of the handles, because the member is overwritten below before the deferred
        // destruction runs.
        vk::Buffer old = buffer;
        ctx_->Defer([ctx = ctx_, old]() mutable { ctx->DestroyBuffer(old); });
      }
      // Vulkan forbids buffers of size zero, so an empty scene still gets 64 bytes to bind.
      buffer = ctx.CreateBuffer(std::max<VkDeviceSize>(64, bytes), kDeviceStorage, false);
      // Only the used part is filled; the spare room has no defined contents.
      if (buffer.buffer && used > 0) ctx.Upload(buffer, data, used, 0);
      rtCounts_.frameBytes += used;
    };
    replace(rtBlasNodes_, VkDeviceSize{rtNodeCapacity_} * sizeof(BvhNode), nodes.data(), Bytes(nodes));
    replace(rtTris_, VkDeviceSize{rtTriCapacity_} * sizeof(RtTri), tris.data(), Bytes(tris));
    // Attributes run parallel to the triangles, one each, and so share their capacity and index.
    replace(rtAttrs_, VkDeviceSize{rtTriCapacity_} * sizeof(RtTriAttr), attrs.data(), Bytes(attrs));
    ++rtCounts_.fullUploads;
  } else if (tris.size() > firstTri) {
    // 3. Only the skinned tail, through this slot's staging buffer, inside the frame.
    const VkDeviceSize nodeBytes = Bytes(nodes, firstNode), triBytes = Bytes(tris, firstTri),
                       attrBytes = Bytes(attrs, firstTri);
    EnsureBuffer(rt.staging, nodeBytes + triBytes + attrBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
    // Without mapped staging memory the copy is left out and the buffers keep the tail they had.
    if (rt.staging.mapped) {
      auto* bytes = static_cast<char*>(rt.staging.mapped);
      // The three parts lie end to end: with 320 bytes of nodes and 480 of triangles, the
      // attributes start at 800. The source offsets of the copies below must agree.
      std::memcpy(bytes, nodes.data() + firstNode, nodeBytes);
      std::memcpy(bytes + nodeBytes, tris.data() + firstTri, triBytes);
      std::memcpy(bytes + nodeBytes + triBytes, attrs.data() + firstTri, attrBytes);
      // Needed where the memory is not host-coherent; the GPU might otherwise read stale bytes.
      vmaFlushAllocation(ctx.allocator, rt.staging.allocation, 0, nodeBytes + triBytes + attrBytes);
      // The device-local buffers are shared by all frame slots, so tracing recorded earlier must
      // finish reading before the copy overwrites them.
      vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_READ_BIT,
                        VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
      // The destination skips the static part: with 100 committed nodes the tail lands at 100 *
      // sizeof(BvhNode).
      const VkBufferCopy copies[3] = {{0, VkDeviceSize{firstNode} * sizeof(BvhNode), nodeBytes},
                                      {nodeBytes, VkDeviceSize{firstTri} * sizeof(RtTri), triBytes},
                                      {nodeBytes + triBytes, VkDeviceSize{firstTri} * sizeof(RtTriAttr), attrBytes}};
      const VkBuffer targets[3] = {rtBlasNodes_.buffer, rtTris_.buffer, rtAttrs_.buffer};
      for (int i = 0; i < 3; ++i) {
        // A copy region of size zero is invalid in Vulkan.
        if (copies[i].size > 0) vkCmdCopyBuffer(cmd, rt.staging.buffer, targets[i], 1, &copies[i]);
      }
      // Only compute shaders are covered; tracing from another stage would need a wider barrier.
      vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                        VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
      rtCounts_.frameBytes += nodeBytes + triBytes + attrBytes;
      ++rtCounts_.tailUploads;
    }
  }

  // 4. The texture array follows the texture list.
  if (!rtTextures_.image || static_cast<int64_t>(rayScene_.TextureVersion()) != rtTextureVersion_) {
    UploadRtTextures();
  }

  // 5. The top level, written where this slot's frame reads it.
  auto perFrame = [&](vk::Buffer& buffer, const auto& list) {
    using T = typename std::decay_t<decltype(list)>::value_type;
    // At least one element, so that an empty list still leaves something to bind; that element is
    // zeroed below.
    const VkDeviceSize bytes = std::max<VkDeviceSize>(sizeof(T), Bytes(list));
    EnsureBuffer(buffer, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    if (!buffer.mapped) return;
    if (list.empty()) {
      std::memset(buffer.mapped, 0, sizeof(T));
    } else {
      std::memcpy(buffer.mapped, list.data(), Bytes(list));
    }
    vmaFlushAllocation(ctx.allocator, buffer.allocation, 0, bytes);
    rtCounts_.frameBytes += bytes;
  };
  perFrame(rt.tlasNodes, rayScene_.TopNodes());
  perFrame(rt.tlasIndex, rayScene_.TopIndices());
  perFrame(rt.instances, rayScene_.Instances());
  perFrame(rt.materials, rayScene_.Materials());
  // Comes last, when the bottom-level buffers and the lists have this frame's sizes. The verdict
  // is kept in rtTooLarge_.
  RtBuffersFit();
  return rtUploadResult_;
}

// Rebuilds the whole array; layer i belongs to entry i of the scene's texture list.
void VkRenderer::UploadRtTextures() {
  vk::Context& ctx = *ctx_;
  ++rtCounts_.textureBuilds;
  // Recorded even if the creation below fails: UploadRayScene also tests the image, so it tries
  // again next frame.
  rtTextureVersion_ = rayScene_.TextureVersion();
  const auto& list = rayScene_.Textures();
  // An image needs at least one layer, even with no textures.
  const uint32_t layers = static_cast<uint32_t>(std::max<size_t>(1, list.size()));
  if (rtTextures_.image) {
    vk::Image old = rtTextures_;
    ctx.Defer([c = ctx_, old]() mutable { c->DestroyImage(old); });
  }
  constexpr uint32_t size = RayScene::kTextureSize;
  rtTextures_ =
      ctx.CreateImage(size, size, kLayerFormat,
                      VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT, 1,
                      layers, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  if (!rtTextures_.image) return;  // logged by the context; no array, nothing traced with textures

  std::vector<int> slots(list.size(), -1);
  for (size_t i = 0; i < list.size(); ++i) slots[i] = TextureIndex(list[i]);

  VkDescriptorPool pool = VK_NULL_HANDLE;
  const VkPipeline copy = rtPipelines_[kRtTexToLayer];
  // Without the pipeline or its pool, the array is still created and every layer stays white.
  if (copy) {
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, layers},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, layers}};
    VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // Each layer takes at most one set with one descriptor of each type, so the pool cannot run
    // short by count.
    info.maxSets = layers;
    info.poolSizeCount = 2;
    info.pPoolSizes = sizes;
    if (vkCreateDescriptorPool(ctx.device, &info, nullptr, &pool) != VK_SUCCESS) pool = VK_NULL_HANDLE;
  }
  const VkImage array = rtTextures_.image;
  ctx.SubmitNow([&](VkCommandBuffer cmd) {
    // UNDEFINED is fine for a new image with nothing to keep. The array then stays in GENERAL,
    // being both written as storage and sampled.
    vk::ImageBarrier(cmd, array, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE,
                     VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_ARRAY_LAYERS, 0, 1);
    // White: a layer no texture fills multiplies by one.
    const VkClearColorValue white{{1.0f, 1.0f, 1.0f, 1.0f}};
    const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS};
    vkCmdClearColorImage(cmd, array, VK_IMAGE_LAYOUT_GENERAL, &white, 1, &all);
    // Orders the clear before the dispatches, which could otherwise be overwritten with white, and
    // covers compute shaders that sample a white layer.
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                      VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT |
                          VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    if (!pool) return;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, copy);
    for (uint32_t layer = 0; layer < slots.size(); ++layer) {
      if (slots[layer] < 0 || !textures_[slots[layer]].view) continue;
      VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
      alloc.descriptorPool = pool;
      alloc.descriptorSetCount = 1;
      alloc.pSetLayouts = &texCopySetLayout_;
      VkDescriptorSet set = VK_NULL_HANDLE;
      // The layers not yet reached keep their white.
      if (vkAllocateDescriptorSets(ctx.device, &alloc, &set) != VK_SUCCESS) break;
      WriteDescriptor(set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, textures_[slots[layer]].view,
                      materialSampler_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0);
      // The view spans the whole array; the pushed layer number tells the shader where to write.
      WriteDescriptor(set, 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, rtTextures_.view, VK_NULL_HANDLE,
                      VK_IMAGE_LAYOUT_GENERAL, 0);
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, texCopyLayout_, 0, 1, &set, 0, nullptr);
      const int32_t push[2] = {static_cast<int32_t>(layer), static_cast<int32_t>(size)};
      vkCmdPushConstants(cmd, texCopyLayout_, kPushStages, 0, sizeof(push), push);
      // Integer division, so the size must be a multiple of 8: 256 gives 32 groups a side, but 260
      // would too and lose its edge. No barrier is needed between dispatches, as each has its own
      // layer.
      vkCmdDispatch(cmd, size / 8, size / 8, 1);
    }
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                      VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
  });
  // Frees all the sets at once. This relies on SubmitNow returning only after the GPU has finished
  // with them.
  if (pool) vkDestroyDescriptorPool(ctx.device, pool, nullptr);
}

// The GPU buffers and the array stay allocated here; the next upload replaces them.
void VkRenderer::ResetRayTracing() {
  rayScene_.Clear();
  // Real versions are counts from zero up, so -1 matches none and forces a full upload.
  rtGeometryVersion_ = -1;
  rtTextureVersion_ = -1;
  // Zero means no frame, so UploadRayScene builds again even within the same frame.
  rtUploadFrame_ = 0;
  rtTooLarge_ = false;
  giBoundsWarned_ = false;
  // A new level fits its own grid (and logs it); its probes start dark.
  giFitted_ = false;
}

}  // namespace qv
