/*
 * Keeps a grid of light probes around the level up to date with four compute passes a frame: trace
 * rays for a slice of the probes, relocate probes, then update an irradiance and a distance atlas.
 * `Record` drives it all: it builds the pipelines on first use, refits the grid when the bounds
 * move, and advances `cycle_` to the next slice. The atlases stay in the GENERAL layout, as
 * compute writes them and the lit passes sample them. After each refit `BindImages` has to point
 * both frame slots at the new images.
 */
#include "vk/passes/GiProbePass.h"

#include <algorithm>
#include <cstring>

#include <glm/geometric.hpp>

#include "app/core/Log.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"
#include "vk/passes/RayTracingScene.h"

namespace qv::vk {
namespace {

constexpr int kGiProbeBudget = 8192;
// A grid of 8192 probes needs six frames for one round (8192 / 1536 = 5.3).
constexpr int kGiProbesPerFrame = 1536;
// A full slice of 1536 probes takes 3 MiB. This has to grow with `GiProbeLayout::kRaysPerProbe`,
// or the rays of the last probes would not fit.
constexpr VkDeviceSize kBytesPerTracedProbe = 2048;  // 128 rays of one vec4
// TRANSFER_DST is for the clear after a refit.
constexpr VkImageUsageFlags kAtlasUsage =
    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;

// Everything a compute pass of the probes may read or write.
constexpr VkAccessFlags2 kComputeAccess =
    VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;

// Makes one dispatch's storage writes visible to the next; without it the atlas passes could read
// rays that are not written yet.
void ComputeToCompute(VkCommandBuffer cmd) {
  MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, kComputeAccess);
}

}  // namespace

// Fills bindings 22 to 24 of each frame's set with the placeholder, so the sets name valid images
// before the first grid exists. `rays` must already have its placeholder. The pipelines wait for
// the first `Record`.
bool GiProbePass::Init(VkRenderer& renderer, RayTracingScene& rays) {
  pipelinesTried_ = false;
  for (VkRenderer::FrameData& frame : renderer.frames_) {
    for (const auto& [binding, sampler] : {std::pair<uint32_t, VkSampler>{22, renderer.samplers_.linearClamp},
                                           {23, renderer.samplers_.linearClamp},
                                           {24, renderer.samplers_.nearestClamp}}) {
      renderer.WriteFrameDescriptor(frame, binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                                    rays.Placeholder().view, sampler, VK_IMAGE_LAYOUT_GENERAL, 0);
    }
  }
  return true;
}

// Tries the four shaders once after each `Init`. A failure is logged that one time and then makes
// every later call return false without compiling again.
bool GiProbePass::EnsurePipelines(VkRenderer& renderer, RayTracingScene& rays) {
  if (!pipelinesTried_) {
    pipelinesTried_ = true;
    const char* const sources[4] = {"ddgi_trace.comp", "ddgi_relocate.comp", "ddgi_irradiance.comp",
                                    "ddgi_distance.comp"};
    for (int i = 0; i < 4; ++i) pipelines_[i] = rays.CreatePipeline(renderer, sources[i]);
    // The raster frame runs without them.
    if (!pipelines_[kTrace] || !pipelines_[kRelocate] || !pipelines_[kIrradiance] || !pipelines_[kDistance]) {
      Log(kLogError, "Vulkan: GI isn't available (its shaders didn't compile)");
    }
  }
  for (VkPipeline pipeline : pipelines_) {
    if (!pipeline) return false;
  }
  return true;
}

// Points the three probe bindings of both slots at new views: the recording slot at once, the
// other through its queue. The offsets get the nearest sampler because each probe has a texel of
// its own, and filtering would mix neighbours' offsets.
void GiProbePass::BindImages(VkRenderer& renderer, VkImageView irradiance, VkImageView distance, VkImageView offsets) {
  using ImageWrite = VkRenderer::FrameData::ImageWrite;
  const ImageWrite writes[3] = {{22, irradiance, renderer.samplers_.linearClamp},
                                {23, distance, renderer.samplers_.linearClamp},
                                {24, offsets, renderer.samplers_.nearestClamp}};
  for (int slot = 0; slot < 2; ++slot) {
    VkRenderer::FrameData& frame = renderer.frames_[slot];
    for (const ImageWrite& write : writes) {
      if (renderer.frame_.recording && slot == renderer.ctx_->currentSlot) {
        // This record's last frame has finished (its fence was waited) and this one has not
        // bound its sets yet.
        renderer.WriteFrameDescriptor(frame, write.binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                                      write.view, write.sampler, VK_IMAGE_LAYOUT_GENERAL, 0);
        continue;
      }
      // The other record's frame may still be sampling the old atlases: its next frame takes them.
      auto queued = std::find_if(frame.pendingImageWrites.begin(), frame.pendingImageWrites.end(),
                                 [&](const ImageWrite& w) { return w.binding == write.binding; });
      // A second refit before that slot's turn replaces the queued write, so the queue never keeps
      // a view whose image has since been given up.
      if (queued != frame.pendingImageWrites.end()) {
        *queued = write;
      } else {
        frame.pendingImageWrites.push_back(write);
      }
    }
  }
}

bool GiProbePass::Record(VkRenderer& renderer, RayTracingScene& rays, VkCommandBuffer cmd, const Scene& scene,
                         const RtInputs& in) {
  // Cleared first, so each early return below leaves the probes marked inactive.
  active_ = false;
  // 1. Pipelines, the ray scene and something to trace.
  if (!EnsurePipelines(renderer, rays)) return false;
  rays.Upload(renderer, cmd, scene);
  // Tested after the upload, which is what brings the instance count up to date with the scene.
  if (rays.TooLarge() || rays.Rays().InstanceCount() == 0) return false;
  Context& ctx = *renderer.ctx_;

  // 2. Bounds: the top level's root box with half a metre around it.
  const auto& top = rays.Rays().TopNodes();
  glm::vec3 min, max;
  // An empty top level has no root box to read, so zeros go in with the flag false.
  if (!GiBounds(!top.empty(), top.empty() ? glm::vec3(0.0f) : top[0].bmin, top.empty() ? glm::vec3(0.0f) : top[0].bmax,
                min, max)) {
    // One warning, not one a frame; `Reset` allows the next.
    if (!boundsWarned_) {
      Log(kLogWarn, "Vulkan: the level's bounds are not finite numbers: GI probes are off until they are");
      boundsWarned_ = true;
    }
    return false;
  }

  // 3. Refit when the bounds moved by more than 2 m (or there is no grid yet).
  if (!fitted_ || GiNeedsRefit(min_, max_, min, max)) {
    // These are the bounds of the last fit, not of the last frame, so slow drift adds up: moving 1
    // m a frame refits on the third.
    min_ = min;
    max_ = max;
    layout_ = GiProbeLayout::Fit(min, max, 0.0f, kGiProbeBudget);
    for (Image* image : {&irradiance_, &distance_, &offsets_}) {
      if (!image->image) continue;
      Image old = *image;
      // A frame still in flight may be using the image. The lambda holds its own copy of the
      // handles, since the member is emptied right away.
      ctx.Defer([c = &ctx, old]() mutable { c->DestroyImage(old); });
      *image = {};
    }
    if (rays_.buffer) {
      Buffer old = rays_;
      ctx.Defer([c = &ctx, old]() mutable { c->DestroyBuffer(old); });
      rays_ = {};
    }
    const GiProbeLayout& l = layout_;
    // Rounds up, one offset texel per probe: 250 probes in 100 columns need 3 rows.
    const uint32_t rows = static_cast<uint32_t>((l.total + l.columns - 1) / l.columns);
    irradiance_ = ctx.CreateImage(static_cast<uint32_t>(l.irradianceSize.x), static_cast<uint32_t>(l.irradianceSize.y),
                                  VK_FORMAT_R16G16B16A16_SFLOAT, kAtlasUsage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
    distance_ = ctx.CreateImage(static_cast<uint32_t>(l.distanceSize.x), static_cast<uint32_t>(l.distanceSize.y),
                                VK_FORMAT_R16G16_SFLOAT, kAtlasUsage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
    offsets_ = ctx.CreateImage(static_cast<uint32_t>(l.columns), rows, VK_FORMAT_R32G32B32A32_SFLOAT, kAtlasUsage, 1, 1,
                               VK_IMAGE_VIEW_TYPE_2D);
    perFrame_ = std::min(l.total, kGiProbesPerFrame);
    // Holds the rays of one frame's slice, not of the whole grid.
    rays_ = ctx.CreateBuffer(VkDeviceSize{static_cast<uint32_t>(perFrame_)} * kBytesPerTracedProbe,
                             VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
    // The old cursor and cycle count belong to the old grid; the new one starts from its first
    // probe.
    cycle_ = {};
    if (!irradiance_.image || !distance_.image || !offsets_.image || !rays_.buffer) {
      fitted_ = false;  // logged by the context; tried again next frame
      const VkImageView placeholder = rays.Placeholder().view;
      // The sets may still name the images just handed to the deferred destruction, so they go
      // back to the placeholder.
      BindImages(renderer, placeholder, placeholder, placeholder);
      return false;
    }
    fitted_ = true;
    // The distance atlas starts at 10000 and its square, 1e8, so the two channels agree before any
    // ray is traced.
    const std::pair<const Image*, VkClearColorValue> clears[3] = {
        {&irradiance_, VkClearColorValue{{0.0f, 0.0f, 0.0f, 0.0f}}},
        {&distance_, VkClearColorValue{{10000.0f, 1e8f, 0.0f, 0.0f}}},
        {&offsets_, VkClearColorValue{{0.0f, 0.0f, 0.0f, 0.0f}}}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    for (const auto& [image, value] : clears) {
      // Straight to GENERAL, which both the clear and the compute passes accept, so no second
      // transition is needed.
      ImageBarrier(cmd, image->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE,
                   VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
      vkCmdClearColorImage(cmd, image->image, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &range);
    }
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, kComputeAccess);
    BindImages(renderer, irradiance_.view, distance_.view, offsets_.view);
    Log(kLogInfo, "GI: %d x %d x %d probes, %.1f m apart, %d updated a frame", l.counts.x, l.counts.y, l.counts.z,
        static_cast<double>(l.spacing.x), perFrame_);
  }

  // 4. Lights, as the path tracer takes them.
  const int lightCount = rays.UploadLights(renderer, scene, nullptr);

  // 5. This frame's parameters.
  const GiProbeLayout& l = layout_;
  RtParams p;
  p.uRayRotation = glm::mat4(GiRayRotation(frame_));
  p.uFrame = frame_;
  SetSun(p, in.toSun, in.sunAngle, in.sunColor, in.iblStrength);
  p.uDdgiOrigin = l.origin;
  p.uDdgiSpacing = l.spacing;
  p.uDdgiCounts = l.counts;
  p.uDdgiColumns = l.columns;
  p.uDdgiIrrSize = glm::vec2(l.irradianceSize);
  p.uDdgiDistSize = glm::vec2(l.distanceSize);
  p.uRtInstanceCount = static_cast<int32_t>(rays.Rays().InstanceCount());
  p.uLightCount = lightCount;
  p.uRaysPerProbe = GiProbeLayout::kRaysPerProbe;
  p.uFirstProbe = cycle_.cursor;
  p.uProbeCount = l.total;
  p.uProbesPerFrame = perFrame_;
  p.uHysteresis = GiHysteresis(cycle_.cycles);
  // One and a half cell diagonals: a spacing of 2 m each way gives 1.5 x 3.46 = 5.2 m.
  p.uMaxDistance = 1.5f * glm::length(l.spacing);
  p.uDdgi = 1;
  p.uRelocate = renderer.settings.gi_relocation ? 1 : 0;
  // Slot 1 has to match `paramsSlot` in the passes below.
  rays.WriteParams(renderer, 1, p);

  // 6. Last frame's raster passes and probe passes are done with the atlases.
  MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT,
                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, kComputeAccess);

  // 7. The counts this slot's last frame left, then zero for this one.
  const Buffer& counts = rays.CountsBuffer(ctx.currentSlot);
  bool& pending = countsPending_[ctx.currentSlot];
  if (pending && counts.mapped) {
    // The memory may not be host-coherent, so the CPU's cached view is dropped before reading.
    // Only the first two of the buffer's four values are used.
    vmaInvalidateAllocation(ctx.allocator, counts.allocation, 0, 16);
    uint32_t values[2] = {};
    std::memcpy(values, counts.mapped, sizeof(values));
    moved_ = static_cast<int>(values[0]);
    off_ = static_cast<int>(values[1]);
  }
  // Runs on the GPU after submission, so it can't wipe the values just read above.
  vkCmdFillBuffer(cmd, counts.buffer, 0, 16, 0);
  MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, kComputeAccess);
  pending = true;

  // 8. to 10. Trace, relocate, then both atlases; a pass without a set skips its dispatch.
  auto pass = [&](int step, VkImageView image16, uint32_t x, uint32_t y) {
    // Each step gets the same bindings except `image16`, the storage image that step works on.
    RtBindings b;
    b.irradiance = irradiance_.view;
    b.distance = distance_.view;
    b.image16 = image16;
    b.probeRays = rays_.buffer;
    b.paramsSlot = 1;
    b.offsets = offsets_.view;
    b.counts = counts.buffer;
    const VkDescriptorSet set = rays.WriteSet(renderer, b);
    if (!set) return;
    rays.Bind(cmd, pipelines_[step], set);
    vkCmdDispatch(cmd, x, y, 1);
  };
  const uint32_t perFrame = static_cast<uint32_t>(perFrame_);
  // With 128 rays this is 4 groups across for each probe of the slice. The division drops any
  // remainder, so the ray count has to stay a multiple of 32.
  pass(kTrace, VK_NULL_HANDLE, GiProbeLayout::kRaysPerProbe / 32, perFrame);
  ComputeToCompute(cmd);
  // Covers the whole grid, not just the slice, in groups of 64 rounded up: 1000 probes take 16
  // groups.
  pass(kRelocate, offsets_.view, (static_cast<uint32_t>(l.total) + 63) / 64, 1);
  ComputeToCompute(cmd);
  pass(kIrradiance, irradiance_.view, perFrame, 1);
  // No barrier after the irradiance pass: the two work on different atlases and share the rays
  // only as input.
  pass(kDistance, distance_.view, perFrame, 1);
  // 11. Ready for this frame's lit passes, the next probe update and the counts' read-back.
  MemoryBarrier(
      cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
      VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_HOST_BIT,
      VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_HOST_READ_BIT);

  // 12. and 13. Statistics, then the next slice.
  RenderStats& stats = renderer.report_.stats;
  stats.gi_probes = l.total;
  // The moved and off counts come from this slot's previous update, so they trail the probes by
  // the frames between.
  stats.gi_probes_moved = moved_;
  stats.gi_probes_off = off_;
  // Advanced only after the parameters took the old cursor; a frame that returned early repeats
  // its slice.
  cycle_ = AdvanceGi(cycle_, l.total, perFrame_);
  ++frame_;
  active_ = true;
  return true;
}

// Makes the next `Record` fit a new grid even if the bounds are unchanged. The old images stay
// until then, because the frame sets still name them.
void GiProbePass::Reset() {
  boundsWarned_ = false;
  fitted_ = false;
}

// Destroys directly instead of deferring, so the GPU has to be finished with the probes.
void GiProbePass::Shutdown(Context& ctx) {
  ctx.DestroyBuffer(rays_);
  for (Image* image : {&irradiance_, &distance_, &offsets_}) ctx.DestroyImage(*image);
  for (VkPipeline& pipeline : pipelines_) {
    if (pipeline) vkDestroyPipeline(ctx.device, pipeline, nullptr);
    pipeline = VK_NULL_HANDLE;
  }
  // Otherwise a later `Init` would read counts no frame had written.
  countsPending_[0] = countsPending_[1] = false;
  layout_ = {};
  Reset();
}

}  // namespace qv::vk
