/*
 * Keeps the GPU copy of the ray scene and writes the descriptor sets through which compute passes
 * read it. Upload builds the CPU scene once a frame, then sends static geometry when it changed,
 * and the skinned tail and top level each time. Data the CPU rewrites per frame lives in one
 * SlotBuffers per frame slot, apart from what another slot's frame is reading. A pass calls
 * Upload, UploadLights, WriteParams, WriteSet and Bind, then dispatches. WriteSet takes the buffer
 * handles of that moment, so it must follow the uploads that may replace them.
 */
#include "vk/passes/RayTracingScene.h"

#include <algorithm>
#include <cstring>

#include "app/core/Log.h"
#include "render/core/Texture.h"
#include "vk/VkRenderer.h"

namespace qv::vk {
namespace {

// Bindings 0 to 17. A new one needs a type in RtBindingType and a write in WriteSet as well.
constexpr uint32_t kRtBindings = 18;
// These buffers aren't mapped, so their contents arrive by transfer.
constexpr VkBufferUsageFlags kDeviceStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
constexpr VkFormat kLayerFormat = VK_FORMAT_R16G16B16A16_SFLOAT;

// Size in bytes of the elements from index `from` on. With 10 elements and from = 7 that is 3 *
// sizeof(T); a start at or past the end gives 0 instead of an unsigned wrap.
template <class T>
VkDeviceSize Bytes(const std::vector<T>& list, size_t from = 0) {
  return list.size() > from ? VkDeviceSize{list.size() - from} * sizeof(T) : 0;
}

// Must agree with the type WriteSet writes at each number, as Vulkan requires a match with the
// layout. The numbers not listed, 0 to 8 and 14, are storage buffers.
VkDescriptorType RtBindingType(uint32_t binding) {
  switch (binding) {
    case 9:
    case 10:
    case 11:
    case 13:
    case 15: return VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    case 12: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case 16:
    case 17: return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    default: return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  }
}

// The position in `types` is the binding number, so a list of two makes bindings 0 and 1. Returns
// null on failure, which Init tests before making a pipeline layout from it.
VkDescriptorSetLayout ComputeSetLayout(VkDevice device, const std::vector<VkDescriptorType>& types) {
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (uint32_t b = 0; b < types.size(); ++b) {
    bindings.push_back({b, types[b], 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
  }
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = static_cast<uint32_t>(bindings.size());
  info.pBindings = bindings.data();
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  if (vkCreateDescriptorSetLayout(device, &info, nullptr, &layout) != VK_SUCCESS) layout = VK_NULL_HANDLE;
  return layout;
}

}  // namespace

// Returns true even when a layout or pipeline couldn't be made. The handle then stays null, and
// CreatePipeline, WriteSet and UploadTextures test for that.
bool RayTracingScene::Init(VkRenderer& renderer) {
  Context& ctx = *renderer.ctx_;
  // 1. Layouts.
  std::vector<VkDescriptorType> rtTypes;
  for (uint32_t b = 0; b < kRtBindings; ++b) rtTypes.push_back(RtBindingType(b));
  setLayout_ = ComputeSetLayout(ctx.device, rtTypes);
  // Binding 0 is the source texture, binding 1 the array it is written into.
  texCopySetLayout_ =
      ComputeSetLayout(ctx.device, {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE});
  if (setLayout_) layout_ = ctx.CreatePipelineLayout({setLayout_}, 0);
  // The 8 bytes are the two int32 push constants of UploadTextures: layer and size.
  if (texCopySetLayout_) texCopyLayout_ = ctx.CreatePipelineLayout({texCopySetLayout_}, 8);

  // 2. The texture copy: OpenGL's source through the dialect rewrite.
  if (texCopyLayout_ && failShader_ != "tex_to_layer.comp") {
    // Without this pipeline the texture array is still made, but its layers stay white.
    texCopy_ = renderer.CreateComputePipeline("tex_to_layer.comp", true, texCopyLayout_);
  }

  // 3. The placeholder every unused image binding shows: 1 x 1, zero.
  placeholder_ =
      ctx.CreateImage(1, 1, VK_FORMAT_R16G16B16A16_SFLOAT,
                      VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT, 1, 1,
                      VK_IMAGE_VIEW_TYPE_2D);
  if (placeholder_.image) {
    const VkImage image = placeholder_.image;
    // Submitted on its own, not in a frame, because Init has no frame command buffer to record
    // into.
    ctx.SubmitNow([image](VkCommandBuffer cmd) {
      ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE,
                   VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
      const VkClearColorValue zero{};
      const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
      // Kept in the general layout because the same view fills unused sampled bindings and unused
      // storage bindings, and storage images need that layout.
      ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    });
  }

  // 4. Per-slot buffers.
  for (SlotBuffers& rt : frames_) {
    // One buffer holds several parameter blocks, kRtParamsSlotBytes apart; WriteParams picks one
    // by its slot argument.
    rt.params = ctx.CreateBuffer(kRtParamsBufferBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true);
    // Bound at binding 14 when a caller brings no counts buffer of its own.
    rt.counts = ctx.CreateBuffer(16, VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    if (rt.counts.mapped) std::memset(rt.counts.mapped, 0, 16);
  }
  bufferLimit_ = ctx.properties.limits.maxStorageBufferRange;
  // The smaller of the ray scene's own maximum and the device's holds, since an image with more
  // layers than the device allows can't be created. It is set before the first Build fills the
  // texture list.
  rayScene_.SetMaxTextureLayers(
      static_cast<int>(std::min<uint32_t>(RayScene::kMaxTextureLayers, ctx.properties.limits.maxImageArrayLayers)));
  return true;
}

// Pipelines made here share layout_, so a set from WriteSet fits each of them. A source named by
// failShader_ gets null, the same result as a missing layout, and callers must handle it.
VkPipeline RayTracingScene::CreatePipeline(VkRenderer& renderer, const char* source) {
  if (!layout_ || failShader_ == source) return VK_NULL_HANDLE;
  return renderer.CreateComputePipeline(source, false, layout_);
}

// The three geometry buffers count with their allocated size, spare capacity included, while the
// per-frame lists count with their contents.
bool RayTracingScene::BuffersFit() {
  // Every ray-scene buffer is bound whole: none may exceed what one storage binding covers.
  const VkDeviceSize largest =
      std::max({blasNodes_.size, tris_.size, attrs_.size, Bytes(rayScene_.Instances()), Bytes(rayScene_.TopNodes()),
                Bytes(rayScene_.Materials()), Bytes(rayScene_.TopIndices())});
  if (largest <= bufferLimit_) return true;
  // Logged once. The flag then stays set until Reset, even if a later frame would fit.
  if (!tooLarge_) {
    Log(kLogError,
        "Vulkan: the ray scene needs a buffer of %llu MiB, more than the %llu MiB the device binds: path tracing and "
        "GI are off for this level",
        static_cast<unsigned long long>(largest >> 20), static_cast<unsigned long long>(bufferLimit_ >> 20));
  }
  tooLarge_ = true;
  return false;
}

// Returns the result of this frame's Build, and the same value again on later calls in the frame,
// so a second caller doesn't miss a change. Only the tail copies are recorded into cmd; full
// geometry goes through ctx.Upload and textures through SubmitNow.
bool RayTracingScene::Upload(VkRenderer& renderer, VkCommandBuffer cmd, const Scene& scene) {
  // 1. Once a frame: the path tracer and the GI probes may both ask.
  if (uploadFrame_ != 0 && uploadFrame_ == renderer.frame_.number) return uploadResult_;
  // Zero means nothing was uploaded yet; Reset puts it back to make the next call build again.
  uploadFrame_ = renderer.frame_.number;
  ++counts_.builds;
  counts_.frameBytes = 0;
  uploadResult_ = rayScene_.Build(scene);
  Context& ctx = *renderer.ctx_;
  const int slot = ctx.currentSlot;
  SlotBuffers& rt = frames_[slot];

  const auto& nodes = rayScene_.MeshNodes();
  const auto& tris = rayScene_.Triangles();
  const auto& attrs = rayScene_.TriangleAttributes();
  // The committed counts mark where the static part ends. What lies behind them is the tail that
  // may be sent alone.
  const size_t firstNode = rayScene_.CommittedNodes();
  const size_t firstTri = rayScene_.CommittedTriangles();
  // 2. The whole bottom level when its static part changed or the tail outgrew the buffers.
  if (static_cast<int64_t>(rayScene_.BuiltCount()) != geometryVersion_ || nodes.size() > nodeCapacity_ ||
      tris.size() > triCapacity_ || !blasNodes_.buffer) {
    // Reset stores -1, which no build count equals, so the first upload after it takes this
    // branch.
    geometryVersion_ = rayScene_.BuiltCount();
    // Capacities count elements, not bytes. With room for 1500 triangles, 1000 of them static, a
    // tail of 500 still takes the cheaper branch below, while 501 replaces all three buffers.
    nodeCapacity_ = RtCapacity(nodes.size(), firstNode);
    triCapacity_ = RtCapacity(tris.size(), firstTri);
    // Frames in flight may still read the old buffer, so a copy of its handle goes to Defer before
    // the member is overwritten. Only the used bytes are sent; the spare room stays unwritten.
    auto replace = [&](Buffer& buffer, VkDeviceSize bytes, const void* data, VkDeviceSize used) {
      if (buffer.buffer) {
        Buffer old = buffer;
        ctx.Defer([c = &ctx, old]() mutable { c->DestroyBuffer(old); });
      }
      // Vulkan doesn't allow a buffer of size zero, so an empty scene still gets 64 bytes to bind.
      buffer = ctx.CreateBuffer(std::max<VkDeviceSize>(64, bytes), kDeviceStorage, false);
      if (buffer.buffer && used > 0) ctx.Upload(buffer, data, used, 0);
      counts_.frameBytes += used;
    };
    replace(blasNodes_, VkDeviceSize{nodeCapacity_} * sizeof(BvhNode), nodes.data(), Bytes(nodes));
    replace(tris_, VkDeviceSize{triCapacity_} * sizeof(RtTri), tris.data(), Bytes(tris));
    replace(attrs_, VkDeviceSize{triCapacity_} * sizeof(RtTriAttr), attrs.data(), Bytes(attrs));
    ++counts_.fullUploads;
  } else if (tris.size() > firstTri) {
    // 3. Only the skinned tail, through this slot's staging buffer, inside the frame.
    const VkDeviceSize nodeBytes = Bytes(nodes, firstNode), triBytes = Bytes(tris, firstTri),
                       attrBytes = Bytes(attrs, firstTri);
    // Staging belongs to the slot because the GPU reads it when the frame executes, after this
    // function has returned.
    renderer.EnsureBuffer(rt.staging, nodeBytes + triBytes + attrBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
    if (rt.staging.mapped) {
      auto* bytes = static_cast<char*>(rt.staging.mapped);
      // The three tails are packed back to back: with 320 bytes of nodes and 480 of triangles, the
      // attributes start at byte 800.
      std::memcpy(bytes, nodes.data() + firstNode, nodeBytes);
      std::memcpy(bytes + nodeBytes, tris.data() + firstTri, triBytes);
      std::memcpy(bytes + nodeBytes + triBytes, attrs.data() + firstTri, attrBytes);
      vmaFlushAllocation(ctx.allocator, rt.staging.allocation, 0, nodeBytes + triBytes + attrBytes);
      // The geometry buffers are shared by all slots, so earlier traces must finish reading before
      // the copies overwrite the tail.
      MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_READ_BIT,
                    VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
      // Source offsets follow the packing above. Destination offsets skip the committed elements,
      // which leaves the static part untouched.
      const VkBufferCopy copies[3] = {{0, VkDeviceSize{firstNode} * sizeof(BvhNode), nodeBytes},
                                      {nodeBytes, VkDeviceSize{firstTri} * sizeof(RtTri), triBytes},
                                      {nodeBytes + triBytes, VkDeviceSize{firstTri} * sizeof(RtTriAttr), attrBytes}};
      const VkBuffer targets[3] = {blasNodes_.buffer, tris_.buffer, attrs_.buffer};
      for (int i = 0; i < 3; ++i) {
        // A copy region of size zero isn't valid, and one of the tails can be empty while another
        // isn't.
        if (copies[i].size > 0) vkCmdCopyBuffer(cmd, rt.staging.buffer, targets[i], 1, &copies[i]);
      }
      MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
      counts_.frameBytes += nodeBytes + triBytes + attrBytes;
      ++counts_.tailUploads;
    }
  }

  // 4. The texture array follows the texture list.
  if (!textures_.image || static_cast<int64_t>(rayScene_.TextureVersion()) != textureVersion_) {
    UploadTextures(renderer);
  }

  // 5. The top level, written where this slot's frame reads it.
  auto perFrame = [&](Buffer& buffer, const auto& list) {
    using T = typename std::decay_t<decltype(list)>::value_type;
    // An empty list still takes one element, zeroed below, so that the binding has a real buffer
    // behind it.
    const VkDeviceSize bytes = std::max<VkDeviceSize>(sizeof(T), Bytes(list));
    renderer.EnsureBuffer(buffer, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    if (!buffer.mapped) return;
    if (list.empty()) {
      std::memset(buffer.mapped, 0, sizeof(T));
    } else {
      std::memcpy(buffer.mapped, list.data(), Bytes(list));
    }
    // Host writes reach the GPU only after a flush when the memory isn't coherent.
    vmaFlushAllocation(ctx.allocator, buffer.allocation, 0, bytes);
    counts_.frameBytes += bytes;
  };
  perFrame(rt.tlasNodes, rayScene_.TopNodes());
  perFrame(rt.tlasIndex, rayScene_.TopIndices());
  perFrame(rt.instances, rayScene_.Instances());
  perFrame(rt.materials, rayScene_.Materials());
  // Runs last, when the buffers and lists have their final sizes. Its result isn't returned:
  // callers have to ask TooLarge.
  BuffersFit();
  return uploadResult_;
}

// Rebuilds the whole array, with layer i belonging to entry i of the texture list. If the image
// can't be created, its absence makes Upload try again next frame, although the version is already
// stored.
void RayTracingScene::UploadTextures(VkRenderer& renderer) {
  Context& ctx = *renderer.ctx_;
  ++counts_.textureBuilds;
  textureVersion_ = rayScene_.TextureVersion();
  const auto& list = rayScene_.Textures();
  // An image needs at least one layer, so a scene without textures gets a single white one.
  const uint32_t layers = static_cast<uint32_t>(std::max<size_t>(1, list.size()));
  if (textures_.image) {
    Image old = textures_;
    ctx.Defer([c = &ctx, old]() mutable { c->DestroyImage(old); });
  }
  constexpr uint32_t size = RayScene::kTextureSize;
  textures_ = ctx.CreateImage(size, size, kLayerFormat,
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                              1, layers, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  if (!textures_.image) return;  // logged by the context; no array, nothing traced with textures

  std::vector<int> slots(list.size(), -1);
  // Looked up before recording starts. A negative index marks a texture that isn't available, and
  // its layer is skipped below.
  for (size_t i = 0; i < list.size(); ++i) slots[i] = renderer.TextureIndex(list[i]);

  VkDescriptorPool pool = VK_NULL_HANDLE;
  const VkPipeline copy = texCopy_;
  if (copy) {
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, layers},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, layers}};
    VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // One set for each layer, each using one descriptor of both types, so the pool sizes equal the
    // layer count.
    info.maxSets = layers;
    info.poolSizeCount = 2;
    info.pPoolSizes = sizes;
    if (vkCreateDescriptorPool(ctx.device, &info, nullptr, &pool) != VK_SUCCESS) pool = VK_NULL_HANDLE;
  }
  const VkImage array = textures_.image;
  ctx.SubmitNow([&](VkCommandBuffer cmd) {
    ImageBarrier(cmd, array, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE,
                 VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                 VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_ARRAY_LAYERS, 0, 1);
    // White: a layer no texture fills multiplies by one.
    const VkClearColorValue white{{1.0f, 1.0f, 1.0f, 1.0f}};
    const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS};
    vkCmdClearColorImage(cmd, array, VK_IMAGE_LAYOUT_GENERAL, &white, 1, &all);
    // The copies write over the cleared layers, so the clear must be complete first. If no copies
    // follow, this already makes the white array readable.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                  VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT |
                      VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    if (!pool) return;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, copy);
    for (uint32_t layer = 0; layer < slots.size(); ++layer) {
      if (slots[layer] < 0 || !renderer.bindless_.images[slots[layer]].view) continue;
      VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
      alloc.descriptorPool = pool;
      alloc.descriptorSetCount = 1;
      alloc.pSetLayouts = &texCopySetLayout_;
      VkDescriptorSet set = VK_NULL_HANDLE;
      // When a set can't be allocated, this layer and those after it stay white.
      if (vkAllocateDescriptorSets(ctx.device, &alloc, &set) != VK_SUCCESS) break;
      renderer.WriteDescriptor(set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                               renderer.bindless_.images[slots[layer]].view, renderer.samplers_.material,
                               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0);
      // The view covers the whole array; the pushed layer number tells the shader which slice to
      // fill.
      renderer.WriteDescriptor(set, 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, textures_.view, VK_NULL_HANDLE,
                               VK_IMAGE_LAYOUT_GENERAL, 0);
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, texCopyLayout_, 0, 1, &set, 0, nullptr);
      const int32_t push[2] = {static_cast<int32_t>(layer), static_cast<int32_t>(size)};
      vkCmdPushConstants(cmd, texCopyLayout_, VkRenderer::kPushStages, 0, sizeof(push), push);
      // No rounding up here, so the texture size has to be a multiple of 8: a size of 256 would
      // give 32 groups a side.
      vkCmdDispatch(cmd, size / 8, size / 8, 1);
    }
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                  VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
  });
  // Destroying the pool frees its sets too. This relies on SubmitNow returning only after the GPU
  // has finished with them.
  if (pool) vkDestroyDescriptorPool(ctx.device, pool, nullptr);
}

// Fills the current slot's light buffer and returns the number of lights, which can be 0. If
// `lights` isn't null it receives the same list, which the path tracer compares for changes.
int RayTracingScene::UploadLights(VkRenderer& renderer, const Scene& scene, std::vector<GpuLight>* lights) {
  std::vector<GpuLight> list = RayScene::CollectLights(scene);
  SlotBuffers& rt = frames_[renderer.ctx_->currentSlot];
  const VkDeviceSize bytes = std::max<VkDeviceSize>(1, list.size()) * sizeof(GpuLight);
  renderer.EnsureBuffer(rt.lights, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
  if (rt.lights.mapped) {
    // Clears the first element, so an empty scene binds one zeroed light instead of old data.
    std::memset(rt.lights.mapped, 0, sizeof(GpuLight));
    if (!list.empty()) std::memcpy(rt.lights.mapped, list.data(), list.size() * sizeof(GpuLight));
    vmaFlushAllocation(renderer.ctx_->allocator, rt.lights.allocation, 0, bytes);
  }
  // Taken before the list is moved away, after which its size can't be relied on.
  const int count = static_cast<int>(list.size());
  if (lights) *lights = std::move(list);
  return count;
}

// Here `slot` picks a parameter block, not a frame slot; the buffer itself is the current frame
// slot's. Passes that trace in the same frame need different blocks, as a later write would
// replace what an earlier dispatch has yet to read.
void RayTracingScene::WriteParams(VkRenderer& renderer, int slot, const RtParams& params) {
  params_[slot] = params;
  const Buffer& buffer = frames_[renderer.ctx_->currentSlot].params;
  if (!buffer.mapped) return;
  const VkDeviceSize offset = static_cast<VkDeviceSize>(slot) * kRtParamsSlotBytes;
  std::memcpy(static_cast<char*>(buffer.mapped) + offset, &params, sizeof(params));
  vmaFlushAllocation(renderer.ctx_->allocator, buffer.allocation, offset, sizeof(params));
}

// Writes a new set for each call from the current frame's pool, and returns null when there is no
// pool, no layout or no room. Image views left null in `b` are replaced by the placeholder.
VkDescriptorSet RayTracingScene::WriteSet(VkRenderer& renderer, const RtBindings& b) {
  VkRenderer::FrameData& frame = renderer.Current();
  if (!frame.transientPool || !setLayout_) return VK_NULL_HANDLE;
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = frame.transientPool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &setLayout_;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (vkAllocateDescriptorSets(renderer.ctx_->device, &alloc, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
  const SlotBuffers& rt = frames_[renderer.ctx_->currentSlot];
  const VkImageView placeholder = placeholder_.view;
  auto or_ = [placeholder](VkImageView view) { return view ? view : placeholder; };
  const VkDescriptorType storage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  // The position in this list is the binding number, so the order must match the shader.
  const VkBuffer buffers[] = {rt.lights.buffer,  rt.tlasNodes.buffer, rt.tlasIndex.buffer, rt.instances.buffer,
                              blasNodes_.buffer, tris_.buffer,        attrs_.buffer,       rt.materials.buffer};
  for (uint32_t binding = 0; binding < 8; ++binding) {
    renderer.WriteDescriptor(set, binding, storage, buffers[binding], VK_NULL_HANDLE, VK_NULL_HANDLE,
                             VK_IMAGE_LAYOUT_UNDEFINED, 0);
  }
  // Without probe rays the light buffer is bound instead, purely to have a real buffer there.
  renderer.WriteDescriptor(set, 8, storage, b.probeRays ? b.probeRays : rt.lights.buffer, VK_NULL_HANDLE,
                           VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, 0);
  const VkDescriptorType sampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  const VkImageLayout general = VK_IMAGE_LAYOUT_GENERAL;
  renderer.WriteDescriptor(set, 9, sampled, VK_NULL_HANDLE, or_(b.irradiance), renderer.samplers_.linearClamp, general,
                           0);
  renderer.WriteDescriptor(set, 10, sampled, VK_NULL_HANDLE, or_(textures_.view), renderer.samplers_.material, general,
                           0);
  // The environment map has no placeholder, and its layout is read-only where the other images are
  // in general. It has to be in that layout when the dispatch runs.
  renderer.WriteDescriptor(set, 11, sampled, VK_NULL_HANDLE, renderer.passes_.environment.Map().view,
                           renderer.samplers_.environment, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0);
  // Binds a single parameter block, so paramsSlot must be the slot that was given to WriteParams.
  VkDescriptorBufferInfo params{rt.params.buffer, static_cast<VkDeviceSize>(b.paramsSlot) * kRtParamsSlotBytes,
                                sizeof(RtParams)};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.dstBinding = 12;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  write.pBufferInfo = &params;
  vkUpdateDescriptorSets(renderer.ctx_->device, 1, &write, 0, nullptr);
  renderer.WriteDescriptor(set, 13, sampled, VK_NULL_HANDLE, or_(b.offsets), renderer.samplers_.nearestClamp, general,
                           0);
  renderer.WriteDescriptor(set, 14, storage, b.counts ? b.counts : rt.counts.buffer, VK_NULL_HANDLE, VK_NULL_HANDLE,
                           VK_IMAGE_LAYOUT_UNDEFINED, 0);
  renderer.WriteDescriptor(set, 15, sampled, VK_NULL_HANDLE, or_(b.distance), renderer.samplers_.linearClamp, general,
                           0);
  renderer.WriteDescriptor(set, 16, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, or_(b.image16), VK_NULL_HANDLE,
                           general, 0);
  renderer.WriteDescriptor(set, 17, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, or_(b.image17), VK_NULL_HANDLE,
                           general, 0);
  return set;
}

// The pipeline must come from CreatePipeline and the set from WriteSet, because both are tied to
// layout_. The caller still records the dispatch.
void RayTracingScene::Bind(VkCommandBuffer cmd, VkPipeline pipeline, VkDescriptorSet set) const {
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout_, 0, 1, &set, 0, nullptr);
}

// Forgets the scene but keeps the GPU objects. The cleared versions make the next Upload send
// geometry and textures in full, even within the same frame.
void RayTracingScene::Reset() {
  rayScene_.Clear();
  geometryVersion_ = -1;
  textureVersion_ = -1;
  uploadFrame_ = 0;
  tooLarge_ = false;
}

// Destroys at once, without Defer, so no submitted frame may still use these objects.
void RayTracingScene::Shutdown(Context& ctx) {
  for (SlotBuffers& rt : frames_) {
    for (Buffer* buffer : {&rt.tlasNodes, &rt.tlasIndex, &rt.instances, &rt.materials, &rt.lights, &rt.params,
                           &rt.counts, &rt.staging}) {
      ctx.DestroyBuffer(*buffer);
    }
  }
  for (Buffer* buffer : {&blasNodes_, &tris_, &attrs_}) ctx.DestroyBuffer(*buffer);
  for (Image* image : {&textures_, &placeholder_}) ctx.DestroyImage(*image);
  if (texCopy_) vkDestroyPipeline(ctx.device, texCopy_, nullptr);
  texCopy_ = VK_NULL_HANDLE;
  for (VkPipelineLayout* layout : {&layout_, &texCopyLayout_}) {
    if (*layout) vkDestroyPipelineLayout(ctx.device, *layout, nullptr);
    *layout = VK_NULL_HANDLE;
  }
  for (VkDescriptorSetLayout* layout : {&setLayout_, &texCopySetLayout_}) {
    if (*layout) vkDestroyDescriptorSetLayout(ctx.device, *layout, nullptr);
    *layout = VK_NULL_HANDLE;
  }
  // Capacities describe buffers that are now gone. With them and the versions cleared, a later
  // Init starts from nothing.
  nodeCapacity_ = triCapacity_ = 0;
  Reset();
}

}  // namespace qv::vk
