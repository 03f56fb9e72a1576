// The path tracer of the Vulkan renderer and what it shares with the GI probes: the ray-tracing
// descriptor layout and the six compute pipelines built at start-up, the placeholder image, the
// per-slot parameter, light and count buffers, the ray-tracing set, and the release of it all.
// A path-traced frame adds one sample per pixel to an RGBA32F accumulation while nothing changes
// and hands the averaged RGBA16F picture to the post chain.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "app/core/Log.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

// InitRayTracing builds the ray-tracing set layout from bindings 0 to 17, and WriteRtSet writes
// each of them on every call. A new binding needs this count, its case in RtBindingType and its
// write in WriteRtSet changed together.
constexpr uint32_t kRtBindings = 18;

// The type given here has to equal the type WriteRtSet writes at the same binding, since Vulkan
// requires a descriptor write to match the layout. Bindings 0 to 8 and 14 take the default, a
// storage buffer.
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

// A type's position in the list becomes its binding number, with one descriptor each, visible to
// compute shaders alone. Returns a null handle on failure, which the caller tests before it builds
// a pipeline layout.
VkDescriptorSetLayout ComputeSetLayout(VkDevice device, const std::vector<VkDescriptorType>& types) {
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (uint32_t b = 0; b < types.size(); ++b) {
    bindings.push_back({b, types[b], 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
  }
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = static_cast<uint32_t>(bindings.size());
  info.pBindings = bindings.data();
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  // Vulkan doesn't define the output handle after a failed create, so it is set back to null here.
  if (vkCreateDescriptorSetLayout(device, &info, nullptr, &layout) != VK_SUCCESS) layout = VK_NULL_HANDLE;
  return layout;
}

}  // namespace

// Runs through all its steps even when one fails: a missing set layout leaves the pipeline layout
// null, which leaves the pipelines null, and PathTrace tests its pipeline before doing anything
// else. The context, the samplers and the frames' descriptor sets have to exist before the call,
// because step 5 writes into those sets.
void VkRenderer::InitRayTracing() {
  vk::Context& ctx = *ctx_;
  // 1. Layouts.
  std::vector<VkDescriptorType> rtTypes;
  for (uint32_t b = 0; b < kRtBindings; ++b) rtTypes.push_back(RtBindingType(b));
  rtSetLayout_ = ComputeSetLayout(ctx.device, rtTypes);
  texCopySetLayout_ =
      ComputeSetLayout(ctx.device, {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE});
  if (rtSetLayout_) rtLayout_ = ctx.CreatePipelineLayout({rtSetLayout_}, 0);
  if (texCopySetLayout_) texCopyLayout_ = ctx.CreatePipelineLayout({texCopySetLayout_}, 8);

  // 2. The six pipelines; the shared sources are Vulkan GLSL under VULKAN, no dialect rewrite but
  // for the texture copy's.
  const char* const sources[6] = {"pathtrace.comp",       "ddgi_trace.comp",    "ddgi_relocate.comp",
                                  "ddgi_irradiance.comp", "ddgi_distance.comp", "tex_to_layer.comp"};
  for (int i = 0; i < 6; ++i) {
    // The index i picks both the source and the slot in rtPipelines_, so the order of the list
    // must follow the kRt constants. The texture copy has its own layout; the other five share
    // rtLayout_ and therefore one set shape.
    const VkPipelineLayout layout = i == kRtTexToLayer ? texCopyLayout_ : rtLayout_;
    // A source named by failRtShader is skipped just as one without a layout is, so the paths for
    // a missing pipeline can be exercised on a device that compiles everything.
    if (!layout || failRtShader == sources[i]) continue;
    rtPipelines_[i] = CreateComputePipeline(sources[i], i == kRtTexToLayer, layout);
  }
  // 3. What is missing switches its feature off; the raster frame runs.
  if (!rtPipelines_[kRtPathTrace]) Log(kLogError, "Vulkan: path tracing isn't available (its shader didn't compile)");
  // GI needs all four of its passes, so one missing pipeline is enough to report it as
  // unavailable. Path tracing doesn't depend on them.
  if (!rtPipelines_[kRtGiTrace] || !rtPipelines_[kRtGiRelocate] || !rtPipelines_[kRtGiIrradiance] ||
      !rtPipelines_[kRtGiDistance]) {
    Log(kLogError, "Vulkan: GI isn't available (its shaders didn't compile)");
  }

  // 4. The placeholder every unused image binding shows: 1 x 1, zero.
  rtPlaceholder_ =
      ctx.CreateImage(1, 1, VK_FORMAT_R16G16B16A16_SFLOAT,
                      VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT, 1, 1,
                      VK_IMAGE_VIEW_TYPE_2D);
  if (rtPlaceholder_.image) {
    const VkImage image = rtPlaceholder_.image;
    ctx.SubmitNow([image](VkCommandBuffer cmd) {
      // Starting from UNDEFINED drops whatever the memory held, which is fine because the clear
      // overwrites the whole image.
      vk::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE,
                       VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
      const VkClearColorValue zero{};
      const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
      // The layout stays GENERAL for good, because the same view is bound both as a sampled image
      // and as a storage image, and storage images need GENERAL. This barrier changes no layout;
      // it makes the clear visible to sampled reads in later commands of any stage.
      vk::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    });
  }

  // 5. Per-slot buffers; scene bindings 22 to 24 show the placeholder until GI runs.
  for (RtFrame& rt : rtFrames_) {
    rt.params = ctx.CreateBuffer(vk::kRtParamsBufferBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true);
    rt.counts = ctx.CreateBuffer(16, VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    if (rt.counts.mapped) std::memset(rt.counts.mapped, 0, 16);
  }
  for (FrameData& frame : frames_) {
    // The first element spells out its pair type so that the braced list has a type to deduce; the
    // other two convert to it.
    for (const auto& [binding, sampler] : {std::pair<uint32_t, VkSampler>{22, linearClampSampler_},
                                           {23, linearClampSampler_},
                                           {24, nearestClampSampler_}}) {
      WriteFrameDescriptor(frame, binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                           rtPlaceholder_.view, sampler, VK_IMAGE_LAYOUT_GENERAL, 0);
    }
  }
  rtBufferLimit_ = ctx.properties.limits.maxStorageBufferRange;
  // The smaller of the renderer's own limit and the device's wins, so the texture array is never
  // allowed more layers than the device can create.
  rayScene_.SetMaxTextureLayers(
      static_cast<int>(std::min<uint32_t>(RayScene::kMaxTextureLayers, ctx.properties.limits.maxImageArrayLayers)));
}

// Allocates a fresh set from the frame's transient pool and fills all its bindings; null means
// there is no pool, no layout or no room. The buffer handles are read at this moment, so the
// scene, light and parameter uploads for the frame must come first: a buffer replaced afterwards
// would leave the set pointing at the old one.
VkDescriptorSet VkRenderer::WriteRtSet(FrameData& frame, const RtBindings& b) {
  if (!frame.transientPool || !rtSetLayout_) return VK_NULL_HANDLE;
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = frame.transientPool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &rtSetLayout_;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (vkAllocateDescriptorSets(ctx_->device, &alloc, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
  // The pointer difference turns the frame into its slot number, so the argument must be an
  // element of frames_ itself. A copy of a FrameData would give a meaningless index.
  const RtFrame& rt = rtFrames_[&frame - frames_];
  const VkImageView placeholder = rtPlaceholder_.view;
  // Without the nullDescriptor feature Vulkan doesn't accept a null view in a write, so an image
  // the caller left out is replaced by the placeholder.
  auto or_ = [placeholder](VkImageView view) { return view ? view : placeholder; };
  const VkDescriptorType storage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  // The position in this array is the binding number, 0 for the lights up to 7 for the materials.
  // Four of the buffers belong to the slot's frame or its instances, while the BLAS nodes,
  // triangles and attributes are shared by all slots.
  const VkBuffer buffers[] = {rt.lights.buffer,    rt.tlasNodes.buffer, rt.tlasIndex.buffer, rt.instances.buffer,
                              rtBlasNodes_.buffer, rtTris_.buffer,      rtAttrs_.buffer,     rt.materials.buffer};
  for (uint32_t binding = 0; binding < 8; ++binding) {
    WriteDescriptor(set, binding, storage, buffers[binding], VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED,
                    0);
  }
  // A pass without probe rays gets the lights buffer here, merely to fill the binding with an
  // existing storage buffer.
  WriteDescriptor(set, 8, storage, b.probeRays ? b.probeRays : rt.lights.buffer, VK_NULL_HANDLE, VK_NULL_HANDLE,
                  VK_IMAGE_LAYOUT_UNDEFINED, 0);
  const VkDescriptorType sampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  const VkImageLayout general = VK_IMAGE_LAYOUT_GENERAL;
  WriteDescriptor(set, 9, sampled, VK_NULL_HANDLE, or_(b.irradiance), linearClampSampler_, general, 0);
  WriteDescriptor(set, 10, sampled, VK_NULL_HANDLE, or_(rtTextures_.view), materialSampler_, general, 0);
  // Unlike the other sampled images of this set, the environment map is in the read-only layout,
  // and it has no placeholder to fall back on.
  WriteDescriptor(set, 11, sampled, VK_NULL_HANDLE, environment_.view, environmentSampler_,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0);
  // The descriptor covers one parameter slot: slot 2 starts at 2 * kRtParamsSlotBytes and spans
  // sizeof(RtParams). Vulkan wants that offset to be a multiple of
  // minUniformBufferOffsetAlignment, so the slot size must respect it. The slot has to be the one
  // WriteRtParams filled.
  VkDescriptorBufferInfo params{rt.params.buffer, static_cast<VkDeviceSize>(b.paramsSlot) * vk::kRtParamsSlotBytes,
                                sizeof(vk::RtParams)};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.dstBinding = 12;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  write.pBufferInfo = &params;
  vkUpdateDescriptorSets(ctx_->device, 1, &write, 0, nullptr);
  WriteDescriptor(set, 13, sampled, VK_NULL_HANDLE, or_(b.offsets), nearestClampSampler_, general, 0);
  WriteDescriptor(set, 14, storage, b.counts ? b.counts : rt.counts.buffer, VK_NULL_HANDLE, VK_NULL_HANDLE,
                  VK_IMAGE_LAYOUT_UNDEFINED, 0);
  WriteDescriptor(set, 15, sampled, VK_NULL_HANDLE, or_(b.distance), linearClampSampler_, general, 0);
  WriteDescriptor(set, 16, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, or_(b.image16), VK_NULL_HANDLE, general,
                  0);
  WriteDescriptor(set, 17, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, or_(b.image17), VK_NULL_HANDLE, general,
                  0);
  return set;
}

// Writes the lights into the current slot's own buffer and returns their number. If the caller
// passes a vector it receives the same list, which PathTrace hands on to the accumulation.
int VkRenderer::UploadRtLights(const Scene& scene, std::vector<GpuLight>* lights) {
  std::vector<GpuLight> list = RayScene::CollectLights(scene);
  RtFrame& rt = rtFrames_[ctx_->currentSlot];
  // Room for at least one light, since Vulkan forbids buffers of size zero: no lights give the
  // size of one GpuLight, three lights give three.
  const VkDeviceSize bytes = std::max<VkDeviceSize>(1, list.size()) * sizeof(GpuLight);
  EnsureBuffer(rt.lights, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
  if (rt.lights.mapped) {
    // With an empty list the single element reads as zeros instead of a light left from an earlier
    // frame; otherwise the copy below overwrites it.
    std::memset(rt.lights.mapped, 0, sizeof(GpuLight));
    if (!list.empty()) std::memcpy(rt.lights.mapped, list.data(), list.size() * sizeof(GpuLight));
    vmaFlushAllocation(ctx_->allocator, rt.lights.allocation, 0, bytes);
  }
  // The count must be taken before the move, which leaves the list without its elements.
  const int count = static_cast<int>(list.size());
  if (lights) *lights = std::move(list);
  return count;
}

// Keeps a CPU copy in rtParams_ and writes the same values into the current slot's buffer. The
// flush covers just the bytes written, and is what makes them visible to the GPU when the memory
// isn't host-coherent.
void VkRenderer::WriteRtParams(int slot, const vk::RtParams& params) {
  rtParams_[slot] = params;
  const vk::Buffer& buffer = rtFrames_[ctx_->currentSlot].params;
  if (!buffer.mapped) return;
  const VkDeviceSize offset = static_cast<VkDeviceSize>(slot) * vk::kRtParamsSlotBytes;
  std::memcpy(static_cast<char*>(buffer.mapped) + offset, &params, sizeof(params));
  vmaFlushAllocation(ctx_->allocator, buffer.allocation, offset, sizeof(params));
}

// Records one path-traced frame into cmd, which must be outside a render pass because of the
// dispatch. Null means there is no picture this frame. The returned image belongs to the renderer
// and is replaced when the output size changes, so the pointer's contents shouldn't be kept across
// frames.
const vk::Image* VkRenderer::PathTrace(VkCommandBuffer cmd, const Scene& scene, const Camera& camera, VkExtent2D size,
                                       const RtInputs& in) {
  // 1. Nothing without the pipeline.
  if (!rtPipelines_[kRtPathTrace]) return nullptr;
  vk::Context& ctx = *ctx_;
  // 2. Images at the output size.
  if (!pathOutput_.image || pathOutput_.width != size.width || pathOutput_.height != size.height) {
    for (vk::Image* image : {&accumImage_, &pathOutput_}) {
      if (!image->image) continue;
      vk::Image old = *image;
      // Frames still in flight may be using the old image, so its destruction is deferred. The
      // lambda holds its own copy of the handles, as the member is cleared right after.
      ctx.Defer([c = ctx_, old]() mutable { c->DestroyImage(old); });
      *image = {};
    }
    accumImage_ = ctx.CreateImage(size.width, size.height, VK_FORMAT_R32G32B32A32_SFLOAT, VK_IMAGE_USAGE_STORAGE_BIT, 1,
                                  1, VK_IMAGE_VIEW_TYPE_2D);
    pathOutput_ = ctx.CreateImage(size.width, size.height, VK_FORMAT_R16G16B16A16_SFLOAT,
                                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
    // Stays set across the early returns below, so the first call that gets as far as the barriers
    // still treats the images as having no contents.
    rtFreshImages_ = true;
    if (!accumImage_.image || !pathOutput_.image) return nullptr;  // logged by the context
  }
  // 3. and 4. The scene and its lights.
  const bool changed = UploadRayScene(cmd, scene);
  if (rtTooLarge_) return nullptr;
  const int lightCount = UploadRtLights(scene, &rtLights_);
  // 5. The camera's own projection (a VR eye's override included), without jitter.
  const float aspect = static_cast<float>(size.width) / static_cast<float>(std::max(size.height, 1u));
  const glm::mat4 viewProj = camera.Projection(aspect) * camera.View();
  // 6. Restart or cap the accumulation.
  const int bounces = vk::PathBounces(settings.path_bounces);
  // Read before Update, which may change it, so uFrame carries the value from before this frame.
  const int tracedBefore = accumulation_.Frame();
  bool reset = false, capped = false;
  accumulation_.Update(rtFreshImages_, changed, rayScene_.InstanceCount(), viewProj, rtLights_, in.toSun, in.sunColor,
                       in.skyBrightness, in.iblStrength, bounces, reset, capped);
  // 7. The parameters.
  vk::RtParams p;
  p.uInvViewProj = glm::inverse(viewProj);
  p.uCamPos = camera.position;
  p.uFrame = static_cast<uint32_t>(tracedBefore);
  vk::SetSun(p, in.toSun, in.sunAngle, in.sunColor, in.iblStrength);
  p.uSkyIntensity = in.skyBrightness;
  // A reset outranks the cap: capped without a reset sends kHistoryCap, while capped with a reset
  // sends 1e9, in practice no limit.
  p.uHistoryCap = capped && !reset ? static_cast<float>(PathAccumulation::kHistoryCap) : 1e9f;
  p.uSize = glm::vec2(static_cast<float>(size.width), static_cast<float>(size.height));
  p.uRtInstanceCount = static_cast<int32_t>(rayScene_.InstanceCount());
  p.uLightCount = lightCount;
  // New images force a reset whatever Update decided, because the accumulation's memory is
  // undefined. The || binds before the ?:, so either condition gives 1.
  p.uReset = reset || rtFreshImages_ ? 1 : 0;
  p.uMaxBounces = bounces;
  WriteRtParams(0, p);
  // 8. Both images to the general layout for the compute pass.
  vk::ImageBarrier(cmd, accumImage_.image, rtFreshImages_ ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_GENERAL,
                   VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                   VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                   VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_ARRAY_LAYERS, 0, VK_REMAINING_MIP_LEVELS);
  // The picture alternates between two layouts: read-only since the end of the last trace, GENERAL
  // for this one. The fragment stage as source makes the dispatch wait until earlier reads of the
  // previous picture are done.
  vk::ImageBarrier(
      cmd, pathOutput_.image, rtFreshImages_ ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
      VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0,
      VK_REMAINING_ARRAY_LAYERS, 0, VK_REMAINING_MIP_LEVELS);
  // Cleared only after uReset and both barriers have used it. From here on the accumulation stays
  // in GENERAL, and both ways out leave the picture read-only, as the next call's barriers expect.
  rtFreshImages_ = false;
  // The environment map was last made readable for the fragment stage; the rays read it too.
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                    VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  // 9. and 10. The set and the dispatch; the picture becomes readable by the post chain.
  RtBindings bindings;
  // The accumulation goes to binding 16 and the picture to 17, both as storage images, which is
  // why both were moved to GENERAL above.
  bindings.image16 = accumImage_.view;
  bindings.image17 = pathOutput_.view;
  const VkDescriptorSet set = WriteRtSet(Current(), bindings);
  // Even without a dispatch the picture goes back to the read-only layout, since rtFreshImages_ is
  // already false and the next call names that layout as the old one.
  if (!set) {
    // The output stays in the general layout; the next trace starts it from there.
    vk::ImageBarrier(cmd, pathOutput_.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    return nullptr;
  }
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rtPipelines_[kRtPathTrace]);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rtLayout_, 0, 1, &set, 0, nullptr);
  // Rounds up to groups of 8 pixels so the edges are covered: a width of 1366 gives 1373 / 8 = 171
  // groups, or 1368 pixels, the last two columns lying outside the image.
  vkCmdDispatch(cmd, (size.width + 7) / 8, (size.height + 7) / 8, 1);
  vk::ImageBarrier(cmd, pathOutput_.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
  report_.stats.path_samples = accumulation_.Samples();
  return &pathOutput_;
}

// Destroys everything at once rather than through Defer, so the GPU must have finished with these
// objects. Handles are cleared as they go, and without a context there is nothing to release.
void VkRenderer::DestroyRayTracing() {
  if (!ctx_) return;
  vk::Context& ctx = *ctx_;
  for (RtFrame& rt : rtFrames_) {
    for (vk::Buffer* buffer : {&rt.tlasNodes, &rt.tlasIndex, &rt.instances, &rt.materials, &rt.lights, &rt.params,
                               &rt.counts, &rt.staging}) {
      ctx.DestroyBuffer(*buffer);
    }
    // The counts buffer is gone, so no result may still be expected from it.
    rt.countsPending = false;
  }
  for (vk::Buffer* buffer : {&rtBlasNodes_, &rtTris_, &rtAttrs_, &giRays_}) ctx.DestroyBuffer(*buffer);
  for (vk::Image* image :
       {&rtTextures_, &rtPlaceholder_, &accumImage_, &pathOutput_, &giIrradiance_, &giDistance_, &giOffsets_}) {
    ctx.DestroyImage(*image);
  }
  // The loop takes a reference so that the null reaches the member, where the tests for a missing
  // pipeline look.
  for (VkPipeline& pipeline : rtPipelines_) {
    if (pipeline) vkDestroyPipeline(ctx.device, pipeline, nullptr);
    pipeline = VK_NULL_HANDLE;
  }
  for (VkPipelineLayout* layout : {&rtLayout_, &texCopyLayout_}) {
    if (*layout) vkDestroyPipelineLayout(ctx.device, *layout, nullptr);
    *layout = VK_NULL_HANDLE;
  }
  for (VkDescriptorSetLayout* layout : {&rtSetLayout_, &texCopySetLayout_}) {
    if (*layout) vkDestroyDescriptorSetLayout(ctx.device, *layout, nullptr);
    *layout = VK_NULL_HANDLE;
  }
  // Capacities and GI state left over would describe buffers and images that no longer exist.
  rtNodeCapacity_ = rtTriCapacity_ = 0;
  giFitted_ = false;
  giLayout_ = {};
  ResetRayTracing();
}

}  // namespace qv
