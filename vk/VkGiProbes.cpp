// Real-time GI probes of the Vulkan renderer: a grid fitted around the level's ray scene, a slice
// of probes tracing 128 rays each every frame, relocation out of walls, and the irradiance and
// distance atlases the lit passes sample through scene bindings 22 to 24. The probes' moved and
// switched-off counts come back through the frame slot's counts buffer, two frames late.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <glm/geometric.hpp>

#include "app/core/Log.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

constexpr int kGiProbeBudget = 8192;
constexpr int kGiProbesPerFrame = 1536;
constexpr VkDeviceSize kBytesPerTracedProbe = 2048;  // 128 rays of one vec4
constexpr VkImageUsageFlags kAtlasUsage =
    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;

// Everything a compute pass of the probes may read or write.
constexpr VkAccessFlags2 kComputeAccess =
    VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;

void ComputeToCompute(VkCommandBuffer cmd) {
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, kComputeAccess);
}

}  // namespace

void VkRenderer::BindGiImages(VkImageView irradiance, VkImageView distance, VkImageView offsets) {
  const FrameData::ImageWrite writes[3] = {
      {22, irradiance, linearClampSampler_}, {23, distance, linearClampSampler_}, {24, offsets, nearestClampSampler_}};
  for (int slot = 0; slot < 2; ++slot) {
    FrameData& frame = frames_[slot];
    for (const FrameData::ImageWrite& write : writes) {
      if (recording_ && slot == ctx_->currentSlot) {
        // This record's last frame has finished (its fence was waited) and this one has not
        // bound its sets yet.
        WriteFrameDescriptor(frame, write.binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                             write.view, write.sampler, VK_IMAGE_LAYOUT_GENERAL, 0);
        continue;
      }
      // The other record's frame may still be sampling the old atlases: its next frame takes them.
      auto queued = std::find_if(frame.pendingImageWrites.begin(), frame.pendingImageWrites.end(),
                                 [&](const FrameData::ImageWrite& w) { return w.binding == write.binding; });
      if (queued != frame.pendingImageWrites.end()) {
        *queued = write;
      } else {
        frame.pendingImageWrites.push_back(write);
      }
    }
  }
}

bool VkRenderer::UpdateGi(VkCommandBuffer cmd, const Scene& scene, const RtInputs& in) {
  // 1. Pipelines, the ray scene and something to trace.
  for (int p : {kRtGiTrace, kRtGiRelocate, kRtGiIrradiance, kRtGiDistance}) {
    if (!rtPipelines_[p]) return false;
  }
  UploadRayScene(cmd, scene);
  if (rtTooLarge_ || rayScene_.InstanceCount() == 0) return false;
  vk::Context& ctx = *ctx_;

  // 2. Bounds: the top level's root box with half a metre around it.
  const auto& top = rayScene_.TopNodes();
  glm::vec3 min, max;
  if (!vk::GiBounds(!top.empty(), top.empty() ? glm::vec3(0.0f) : top[0].bmin,
                    top.empty() ? glm::vec3(0.0f) : top[0].bmax, min, max)) {
    if (!giBoundsWarned_) {
      Log(kLogWarn, "Vulkan: the level's bounds are not finite numbers: GI probes are off until they are");
      giBoundsWarned_ = true;
    }
    return false;
  }

  // 3. Refit when the bounds moved by more than 2 m (or there is no grid yet).
  if (!giFitted_ || vk::GiNeedsRefit(giMin_, giMax_, min, max)) {
    giMin_ = min;
    giMax_ = max;
    giLayout_ = GiProbeLayout::Fit(min, max, 0.0f, kGiProbeBudget);
    for (vk::Image* image : {&giIrradiance_, &giDistance_, &giOffsets_}) {
      if (!image->image) continue;
      vk::Image old = *image;
      ctx.Defer([c = ctx_, old]() mutable { c->DestroyImage(old); });
      *image = {};
    }
    if (giRays_.buffer) {
      vk::Buffer old = giRays_;
      ctx.Defer([c = ctx_, old]() mutable { c->DestroyBuffer(old); });
      giRays_ = {};
    }
    const GiProbeLayout& l = giLayout_;
    const uint32_t rows = static_cast<uint32_t>((l.total + l.columns - 1) / l.columns);
    giIrradiance_ =
        ctx.CreateImage(static_cast<uint32_t>(l.irradianceSize.x), static_cast<uint32_t>(l.irradianceSize.y),
                        VK_FORMAT_R16G16B16A16_SFLOAT, kAtlasUsage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
    giDistance_ = ctx.CreateImage(static_cast<uint32_t>(l.distanceSize.x), static_cast<uint32_t>(l.distanceSize.y),
                                  VK_FORMAT_R16G16_SFLOAT, kAtlasUsage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
    giOffsets_ = ctx.CreateImage(static_cast<uint32_t>(l.columns), rows, VK_FORMAT_R32G32B32A32_SFLOAT, kAtlasUsage, 1,
                                 1, VK_IMAGE_VIEW_TYPE_2D);
    giPerFrame_ = std::min(l.total, kGiProbesPerFrame);
    giRays_ = ctx.CreateBuffer(VkDeviceSize{static_cast<uint32_t>(giPerFrame_)} * kBytesPerTracedProbe,
                               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
    giCycle_ = {};
    if (!giIrradiance_.image || !giDistance_.image || !giOffsets_.image || !giRays_.buffer) {
      giFitted_ = false;  // logged by the context; tried again next frame
      BindGiImages(rtPlaceholder_.view, rtPlaceholder_.view, rtPlaceholder_.view);
      return false;
    }
    giFitted_ = true;
    const std::pair<const vk::Image*, VkClearColorValue> clears[3] = {
        {&giIrradiance_, VkClearColorValue{{0.0f, 0.0f, 0.0f, 0.0f}}},
        {&giDistance_, VkClearColorValue{{10000.0f, 1e8f, 0.0f, 0.0f}}},
        {&giOffsets_, VkClearColorValue{{0.0f, 0.0f, 0.0f, 0.0f}}}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    for (const auto& [image, value] : clears) {
      vk::ImageBarrier(cmd, image->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE,
                       VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
      vkCmdClearColorImage(cmd, image->image, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &range);
    }
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, kComputeAccess);
    BindGiImages(giIrradiance_.view, giDistance_.view, giOffsets_.view);
    Log(kLogInfo, "GI: %d x %d x %d probes, %.1f m apart, %d updated a frame", l.counts.x, l.counts.y, l.counts.z,
        static_cast<double>(l.spacing.x), giPerFrame_);
  }

  // 4. Lights, as the path tracer takes them.
  const int lightCount = UploadRtLights(scene, nullptr);

  // 5. This frame's parameters.
  const GiProbeLayout& l = giLayout_;
  vk::RtParams p;
  p.uRayRotation = glm::mat4(GiRayRotation(giFrame_));
  p.uFrame = giFrame_;
  vk::SetSun(p, in.toSun, in.sunAngle, in.sunColor, in.iblStrength);
  p.uDdgiOrigin = l.origin;
  p.uDdgiSpacing = l.spacing;
  p.uDdgiCounts = l.counts;
  p.uDdgiColumns = l.columns;
  p.uDdgiIrrSize = glm::vec2(l.irradianceSize);
  p.uDdgiDistSize = glm::vec2(l.distanceSize);
  p.uRtInstanceCount = static_cast<int32_t>(rayScene_.InstanceCount());
  p.uLightCount = lightCount;
  p.uRaysPerProbe = GiProbeLayout::kRaysPerProbe;
  p.uFirstProbe = giCycle_.cursor;
  p.uProbeCount = l.total;
  p.uProbesPerFrame = giPerFrame_;
  p.uHysteresis = vk::GiHysteresis(giCycle_.cycles);
  p.uMaxDistance = 1.5f * glm::length(l.spacing);
  p.uDdgi = 1;
  p.uRelocate = settings.gi_relocation ? 1 : 0;
  WriteRtParams(1, p);

  // 6. Last frame's raster passes and probe passes are done with the atlases.
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                    VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT,
                    VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, kComputeAccess);

  // 7. The counts this slot's last frame left, then zero for this one.
  RtFrame& rt = rtFrames_[ctx.currentSlot];
  if (rt.countsPending && rt.counts.mapped) {
    vmaInvalidateAllocation(ctx.allocator, rt.counts.allocation, 0, 16);
    uint32_t counts[2] = {};
    std::memcpy(counts, rt.counts.mapped, sizeof(counts));
    giMoved_ = static_cast<int>(counts[0]);
    giOff_ = static_cast<int>(counts[1]);
  }
  vkCmdFillBuffer(cmd, rt.counts.buffer, 0, 16, 0);
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, kComputeAccess);
  rt.countsPending = true;

  // 8. to 10. Trace, relocate, then both atlases; a pass without a set skips its dispatch.
  FrameData& frame = Current();
  auto pass = [&](int pipeline, VkImageView image16, uint32_t x, uint32_t y) {
    RtBindings b;
    b.irradiance = giIrradiance_.view;
    b.distance = giDistance_.view;
    b.image16 = image16;
    b.probeRays = giRays_.buffer;
    b.paramsSlot = 1;
    b.offsets = giOffsets_.view;
    b.counts = rt.counts.buffer;
    const VkDescriptorSet set = WriteRtSet(frame, b);
    if (!set) return;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rtPipelines_[pipeline]);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rtLayout_, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cmd, x, y, 1);
  };
  const uint32_t perFrame = static_cast<uint32_t>(giPerFrame_);
  pass(kRtGiTrace, VK_NULL_HANDLE, GiProbeLayout::kRaysPerProbe / 32, perFrame);
  ComputeToCompute(cmd);
  pass(kRtGiRelocate, giOffsets_.view, (static_cast<uint32_t>(l.total) + 63) / 64, 1);
  ComputeToCompute(cmd);
  pass(kRtGiIrradiance, giIrradiance_.view, perFrame, 1);
  pass(kRtGiDistance, giDistance_.view, perFrame, 1);
  // 11. Ready for this frame's lit passes, the next probe update and the counts' read-back.
  vk::MemoryBarrier(
      cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
      VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_HOST_BIT,
      VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_HOST_READ_BIT);

  // 12. and 13. Statistics, then the next slice.
  RenderStats& stats = report_.stats;
  stats.gi_probes = l.total;
  stats.gi_probes_moved = giMoved_;
  stats.gi_probes_off = giOff_;
  giCycle_ = vk::AdvanceGi(giCycle_, l.total, giPerFrame_);
  ++giFrame_;
  return true;
}

}  // namespace qv
