// The scene descriptor interface (set layouts, the per-frame records and their fixed bindings),
// bindless textures and the small recording helpers every pass uses.
#include <cmath>
#include <tuple>

#include "app/core/Log.h"
#include "vk/ShaderRecords.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

// Every binding of the scene set gets these stages, so compute shaders cannot read through that
// layout.
constexpr VkShaderStageFlags kSceneStages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;

// The texture array and the GI bindings may change while a frame that uses them is pending.
constexpr VkDescriptorBindingFlags kLiveFlags =
    VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT | VK_DESCRIPTOR_BINDING_UPDATE_UNUSED_WHILE_PENDING_BIT;

// The flags are either empty or one per binding in the same order. Returns null on failure.
VkDescriptorSetLayout MakeLayout(VkDevice device, const std::vector<VkDescriptorSetLayoutBinding>& bindings,
                                 const std::vector<VkDescriptorBindingFlags>& flags,
                                 VkDescriptorSetLayoutCreateFlags layoutFlags) {
  VkDescriptorSetLayoutBindingFlagsCreateInfo flagInfo{
      VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
  flagInfo.bindingCount = static_cast<uint32_t>(flags.size());
  flagInfo.pBindingFlags = flags.data();
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.pNext = flags.empty() ? nullptr : &flagInfo;
  info.flags = layoutFlags;
  info.bindingCount = static_cast<uint32_t>(bindings.size());
  info.pBindings = bindings.data();
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  if (vkCreateDescriptorSetLayout(device, &info, nullptr, &layout) != VK_SUCCESS) layout = VK_NULL_HANDLE;
  return layout;
}

// Must agree with the types the descriptors are written with: 17 is the lightmap's sampler, 25 the
// light cluster ranges' storage buffer. A new image binding needs a case here, or it silently
// becomes a storage buffer. CreateFrameData writes nothing to 9, 16 and 22 to 24, so those need
// their own write before a shader reads them.
VkDescriptorType SceneBindingType(uint32_t binding) {
  switch (binding) {
    case 0: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case 5:
    case 6:
    case 9:
    case 10:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 22:
    case 23:
    case 24:
    case VkRenderer::kTextureBinding: return VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    default: return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  }
}

// Bytes of one BC7 level: 4 x 4 blocks of 16 bytes.
size_t Bc7LevelBytes(int width, int height) {
  // Sides are rounded up to whole blocks: 10 x 6 texels take 3 x 2 blocks, 96 bytes, and a 1 x 1
  // level still takes 16.
  return static_cast<size_t>((width + 3) / 4) * static_cast<size_t>((height + 3) / 4) * 16;
}

}  // namespace

// The scene layout declares every number from 0 to kTextureBinding, so a binding's index in the
// list is also its number.
bool VkRenderer::CreateSetLayouts() {
  VkDevice device = ctx_->device;
  std::vector<VkDescriptorSetLayoutBinding> scene;
  std::vector<VkDescriptorBindingFlags> sceneFlags;
  // The texture array has to stay the highest binding, because Vulkan allows a variable descriptor
  // count only on the last one.
  for (uint32_t b = 0; b <= kTextureBinding; ++b) {
    scene.push_back({b, SceneBindingType(b), b == kTextureBinding ? kMaxTextures : 1u, kSceneStages, nullptr});
    VkDescriptorBindingFlags flags = 0;
    if (b == kTextureBinding) {
      // Partially bound lets array slots stay unwritten as long as no shader reads them, so
      // textures can be added one at a time.
      flags =
          kLiveFlags | VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT | VK_DESCRIPTOR_BINDING_VARIABLE_DESCRIPTOR_COUNT_BIT;
    } else if (b >= 22 && b <= 24) {
      flags = kLiveFlags;
    }
    sceneFlags.push_back(flags);
  }
  // Bindings that may be updated after binding require this flag on the layout, and the pool the
  // sets come from must be created to match.
  layouts_.scene = MakeLayout(device, scene, sceneFlags, VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT);
  if (!layouts_.scene) return false;

  std::vector<VkDescriptorSetLayoutBinding> post;
  // Partially bound as well, so a post pass that reads fewer than four images can leave the others
  // unwritten.
  for (uint32_t b = 0; b < 4; ++b) {
    post.push_back({b, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
  }
  layouts_.post =
      MakeLayout(device, post, std::vector<VkDescriptorBindingFlags>(4, VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT), 0);

  return true;
}

// The passes' buffers and images, the mesh buffers, the samplers and the baked placeholders must
// exist before this runs, since their handles are written into the sets. On a false return the
// buffers made so far remain, and DestroyFrameData releases them.
bool VkRenderer::CreateFrameData(FrameData& frame) {
  vk::Context& ctx = *ctx_;
  const VkBufferUsageFlags storage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  frame.uniforms = ctx.CreateBuffer(4096, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true);
  frame.objects = ctx.CreateBuffer(65536, storage, true);
  frame.previousObjects = ctx.CreateBuffer(65536, storage, true);
  frame.materials = ctx.CreateBuffer(32768, storage, true);
  frame.lights = ctx.CreateBuffer(5120, storage, true);
  frame.joints = ctx.CreateBuffer(65536, storage, true);
  frame.previousJoints = ctx.CreateBuffer(65536, storage, true);
  frame.lampMatrices = ctx.CreateBuffer(8192, storage, true);
  frame.curves = ctx.CreateBuffer(1024, storage, true);
  frame.emitters = ctx.CreateBuffer(13312, storage, true);
  frame.particleCounts = ctx.CreateBuffer(16384, storage | VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
  frame.particleJobs = ctx.CreateBuffer(4096, storage, true);
  frame.instanceIds = ctx.CreateBuffer(16384, storage, true);

  // Two sets of the same layout, one per view; they differ only in the Frame block at binding 0.
  const VkDescriptorSetLayout layouts[2] = {layouts_.scene, layouts_.scene};
  const uint32_t counts[2] = {kMaxTextures, kMaxTextures};
  // Without these counts the variable-sized texture array would be allocated with no descriptors
  // at all.
  VkDescriptorSetVariableDescriptorCountAllocateInfo variable{
      VK_STRUCTURE_TYPE_DESCRIPTOR_SET_VARIABLE_DESCRIPTOR_COUNT_ALLOCATE_INFO};
  variable.descriptorSetCount = 2;
  variable.pDescriptorCounts = counts;
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.pNext = &variable;
  alloc.descriptorPool = scenePool_;
  alloc.descriptorSetCount = 2;
  alloc.pSetLayouts = layouts;
  if (!scenePool_ || vkAllocateDescriptorSets(ctx.device, &alloc, frame.sceneSets) != VK_SUCCESS) {
    frame.sceneSets[0] = frame.sceneSets[1] = VK_NULL_HANDLE;
    return false;
  }

  // Binding 0: each view reads its own Frame block of the shared uniform buffer.
  for (int view = 0; view < 2; ++view) {
    // View 0 starts at offset 0 and view 1 at kMirrorFrameOffset, which must respect the device's
    // alignment for uniform buffers. WriteFrameDescriptor would not do here, as it gives both sets
    // the same whole buffer.
    VkDescriptorBufferInfo range{frame.uniforms.buffer, view * vk::kMirrorFrameOffset, sizeof(vk::FrameBlock)};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = frame.sceneSets[view];
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    write.pBufferInfo = &range;
    vkUpdateDescriptorSets(ctx.device, 1, &write, 0, nullptr);
  }
  // The sets keep these buffer handles, so a buffer that is replaced by a larger one has to be
  // written to its binding again.
  const std::pair<uint32_t, const vk::Buffer*> buffers[] = {{1, &frame.objects},
                                                            {2, &frame.materials},
                                                            {3, &frame.lights},
                                                            {4, &frame.joints},
                                                            {7, &frame.previousObjects},
                                                            {8, &frame.previousJoints},
                                                            {11, &frame.lampMatrices},
                                                            {14, &frame.curves},
                                                            {15, &frame.instanceIds},
                                                            {12, &passes_.particles.ParticleBuffer()},
                                                            {13, &passes_.particles.KeyBuffer()},
                                                            {21, &meshBuffers_.morphs},
                                                            {25, &passes_.lightClusters.Ranges()},
                                                            {26, &passes_.lightClusters.Indices()}};
  for (const auto& [binding, buffer] : buffers) {
    WriteFrameDescriptor(frame, binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer->buffer, VK_NULL_HANDLE,
                         VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, 0);
  }
  const VkImageLayout readOnly = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  // The cascade maps (5 and 20) and the lamp atlas (10 and 19) are each bound twice, through the
  // shadow sampler and through a nearest one, so shaders can read them either way. Bindings 17 and
  // 18 start on placeholders, which keeps them valid until LoadBakedLighting puts loaded images
  // there.
  const std::tuple<uint32_t, VkImageView, VkSampler> images[] = {
      {5, passes_.shadow.CascadeMaps().view, samplers_.shadow},
      {6, passes_.environment.Map().view, samplers_.environment},
      {10, passes_.shadow.LampAtlas().view, samplers_.shadow},
      {19, passes_.shadow.LampAtlas().view, samplers_.nearestClamp},
      {20, passes_.shadow.CascadeMaps().view, samplers_.nearestClamp},
      {17, baked_.lightmapPlaceholder.view, samplers_.linearClamp},
      {18, baked_.probePlaceholder.view, samplers_.linearClamp}};
  for (const auto& [binding, view, sampler] : images) {
    WriteFrameDescriptor(frame, binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, view, sampler,
                         readOnly, 0);
  }

  // Ray tracing takes up to four sets a frame of 10 storage buffers, 2 storage images and a
  // uniform buffer each (the GI probes' passes).
  VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 256},
                                  {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 128},
                                  {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 16},
                                  {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 8}};
  // Four ray tracing sets take 40 of the 128 storage buffers, 8 of the 16 storage images and 4 of
  // the 8 uniform buffers. The pool has no flag for freeing single sets, so they are given back by
  // resetting it as a whole.
  VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  poolInfo.maxSets = 64;
  poolInfo.poolSizeCount = 4;
  poolInfo.pPoolSizes = sizes;
  if (vkCreateDescriptorPool(ctx.device, &poolInfo, nullptr, &frame.transientPool) != VK_SUCCESS) {
    frame.transientPool = VK_NULL_HANDLE;
  }
  return true;
}

// No pending frame may still use the data. It also takes a frame that was only partly created, and
// the nulled handles let it run again.
void VkRenderer::DestroyFrameData(FrameData& frame) {
  for (vk::Buffer* buffer : {&frame.uniforms, &frame.objects, &frame.previousObjects, &frame.materials, &frame.lights,
                             &frame.joints, &frame.previousJoints, &frame.lampMatrices, &frame.curves, &frame.emitters,
                             &frame.particleCounts, &frame.particleJobs, &frame.instanceIds}) {
    ctx_->DestroyBuffer(*buffer);
  }
  if (frame.transientPool) vkDestroyDescriptorPool(ctx_->device, frame.transientPool, nullptr);
  frame.transientPool = VK_NULL_HANDLE;
  if (frame.particlePool) vkDestroyDescriptorPool(ctx_->device, frame.particlePool, nullptr);
  frame.particlePool = VK_NULL_HANDLE;
  // The set was freed along with its pool just above, so only the handle is left to clear.
  frame.particleSet = VK_NULL_HANDLE;
  // Freed with the renderer's command pool; recorded again for the next set.
  frame.particleSteps.version = frame.particleSort.version = 0;
  // The scene sets go with the scene pool.
  frame.sceneSets[0] = frame.sceneSets[1] = VK_NULL_HANDLE;
}

// Which arguments count depends on the type: image types read view, sampler and layout, and the
// rest read buffer, so callers pass null for the other half. A null set is ignored.
void VkRenderer::WriteDescriptor(VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkBuffer buffer,
                                 VkImageView view, VkSampler sampler, VkImageLayout layout, uint32_t element) {
  if (!set) return;
  VkDescriptorImageInfo image{sampler, view, layout};
  // Covers the buffer from its start to its end, so callers need not pass a size.
  VkDescriptorBufferInfo whole{buffer, 0, VK_WHOLE_SIZE};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.dstBinding = binding;
  write.dstArrayElement = element;
  write.descriptorCount = 1;
  write.descriptorType = type;
  if (type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
    write.pImageInfo = &image;
  } else {
    write.pBufferInfo = &whole;
  }
  // Outside the bindings with live flags, the set must not belong to a pending frame. This is why
  // LoadBakedLighting waits for the device before it rewrites 17 and 18.
  vkUpdateDescriptorSets(ctx_->device, 1, &write, 0, nullptr);
}

// Writes both views' sets, so they stay identical apart from binding 0.
void VkRenderer::WriteFrameDescriptor(FrameData& frame, uint32_t binding, VkDescriptorType type, VkBuffer buffer,
                                      VkImageView view, VkSampler sampler, VkImageLayout layout, uint32_t element) {
  for (VkDescriptorSet set : frame.sceneSets)
    WriteDescriptor(set, binding, type, buffer, view, sampler, layout, element);
}

// Returns the texture's place in the bindless array, or -1 when it has to be drawn without. The
// first request uploads the texture and later ones find it in the cache by its address.
int VkRenderer::TextureIndex(const std::shared_ptr<Texture>& texture) {
  if (!texture || !ctx_) return -1;
  if (auto found = bindless_.cache.find(texture.get()); found != bindless_.cache.end()) return found->second.slot;
  // A full array is not remembered against the texture, unlike the refusals below.
  if (bindless_.images.size() >= kMaxTextures) return -1;

  // Vulkan does not accept an image with a zero side.
  const uint32_t width = static_cast<uint32_t>(std::max(texture->Width(), 1));
  const uint32_t height = static_cast<uint32_t>(std::max(texture->Height(), 1));
  const auto& levels = texture->MipLevels();
  const auto& pixels = texture->Pixels();
  // Not cached either, so a texture that has no data yet is looked at again on the next request.
  if (levels.empty() && pixels.empty()) return -1;
  // A refusal is remembered for the level: the texture is asked for again every frame.
  auto refuse = [&] {
    bindless_.cache[texture.get()] = {-1, texture};
    return -1;
  };
  // The device refuses images beyond its limit; asking anyway is an error, not a failure.
  const uint32_t limit = ctx_->properties.limits.maxImageDimension2D;
  if (width > limit || height > limit) {
    Log(kLogWarn, "Vulkan: a %u x %u texture is larger than this GPU's %u texels: drawn without it", width, height,
        limit);
    return refuse();
  }

  vk::Image image;
  if (!levels.empty()) {
    // A level whose size does not match its mip is a damaged texture cache: copying it would
    // read past its bytes or leave the image half written.
    std::vector<const void*> data;
    std::vector<VkDeviceSize> sizes;
    for (size_t i = 0; i < levels.size(); ++i) {
      // Each level halves the one before, rounding down and stopping at 1: level 7 of a 256 x 64
      // texture is 2 x 1.
      const int w = std::max(1, static_cast<int>(width >> i));
      const int h = std::max(1, static_cast<int>(height >> i));
      if (levels[i].size() != Bc7LevelBytes(w, h)) {
        Log(kLogWarn, "Vulkan: a compressed %u x %u texture's level %zu has %zu bytes instead of %zu: drawn without it",
            width, height, i, levels[i].size(), Bc7LevelBytes(w, h));
        return refuse();
      }
      data.push_back(levels[i].data());
      sizes.push_back(levels[i].size());
    }
    // The sRGB formats make the sampler return linear values, so the shader need not convert. The
    // compressed levels are uploaded as they are, which is why the image needs no transfer source
    // usage.
    image = ctx_->CreateImage(width, height, texture->Srgb() ? VK_FORMAT_BC7_SRGB_BLOCK : VK_FORMAT_BC7_UNORM_BLOCK,
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                              static_cast<uint32_t>(levels.size()), 1, VK_IMAGE_VIEW_TYPE_2D);
    if (!image.image) return refuse();
    ctx_->UploadImage(image, data, sizes, false);
  } else {
    // Uncompressed pixels are 4 bytes each: a 256 x 128 texture must have exactly 131072 bytes, or
    // the copy would not match the image.
    if (pixels.size() != static_cast<size_t>(width) * height * 4) {
      Log(kLogWarn, "Vulkan: a %u x %u texture has %zu bytes of pixels: drawn without it", width, height,
          pixels.size());
      return refuse();
    }
    // A full chain down to 1 x 1, counted from the larger side: 300 x 200 gives floor(8.23) + 1 =
    // 9 levels, with sides 300, 150, 75, 37, 18, 9, 4, 2 and 1.
    const uint32_t mips =
        static_cast<uint32_t>(std::floor(std::log2(static_cast<double>(std::max(width, height))))) + 1;
    image = ctx_->CreateImage(
        width, height, texture->Srgb() ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM,
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, mips, 1,
        VK_IMAGE_VIEW_TYPE_2D);
    if (!image.image) return refuse();
    // Only the largest level is handed over here, unlike the compressed path, which supplies each
    // level itself.
    ctx_->UploadImage(image, {pixels.data()}, {pixels.size()}, true);
  }

  // Taken before the push, so slot n is the image at index n and also the array element in the
  // descriptor sets.
  const int slot = static_cast<int>(bindless_.images.size());
  bindless_.images.push_back(image);
  bindless_.cache[texture.get()] = {slot, texture};
  // All frames get the new element at once, even one the GPU is still running. The live flags on
  // this binding permit that because no pending frame uses the slot yet.
  for (FrameData& frame : frames_) {
    WriteFrameDescriptor(frame, kTextureBinding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, image.view,
                         samplers_.material, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, static_cast<uint32_t>(slot));
  }
  return slot;
}

// The first operation combines the pipeline's rate with the primitive's, the second combines that
// result with the shading rate image. Keeping both leaves one shading per pixel (1 x 1), while
// replacing in the second takes the image's rate instead. Without device support the command must
// not be recorded, hence the early return.
void VkRenderer::SetShadingRate(VkCommandBuffer cmd, bool useImage) {
  if (!ctx_ || !ctx_->shadingRateSupport) return;
  const VkExtent2D size{1, 1};
  const VkFragmentShadingRateCombinerOpKHR ops[2] = {
      VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR,
      useImage ? VK_FRAGMENT_SHADING_RATE_COMBINER_OP_REPLACE_KHR : VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR};
  vkCmdSetFragmentShadingRateKHR(cmd, &size, ops);
}

// Sets the two together, so drawing is also clipped to the rectangle it is scaled to.
void SetViewportAndScissor(VkCommandBuffer cmd, VkRect2D rect, bool flip) {
  VkViewport viewport{static_cast<float>(rect.offset.x),
                      static_cast<float>(rect.offset.y),
                      static_cast<float>(rect.extent.width),
                      static_cast<float>(rect.extent.height),
                      0.0f,
                      1.0f};
  // A negative height turns the picture upside down, starting from the bottom edge: a rectangle at
  // y 100 with height 600 becomes y 700 and height -600. The scissor stays as given, since it
  // takes no negative sizes and covers the same pixels.
  if (flip) {
    viewport.y = static_cast<float>(rect.offset.y) + static_cast<float>(rect.extent.height);
    viewport.height = -static_cast<float>(rect.extent.height);
  }
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdSetScissor(cmd, 0, 1, &rect);
}

}  // namespace qv
