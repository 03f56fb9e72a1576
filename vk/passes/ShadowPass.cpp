#include "vk/passes/ShadowPass.h"

#include <utility>
#include <vector>

#include <glm/geometric.hpp>

#include "render/core/RenderSettings.h"
#include "render/frame/FrameGather.h"
#include "render/frame/FrameLights.h"
#include "render/frame/RenderStats.h"
#include "scene/Camera.h"
#include "vk/FrameRules.h"
#include "vk/VkRenderer.h"

namespace qv::vk {
namespace {

// A shadow map between being sampled and being drawn into.
void ToDepthAttachment(VkCommandBuffer cmd, VkImage image, uint32_t layers) {
  ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
               VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
               VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
               VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
               VK_IMAGE_ASPECT_DEPTH_BIT, 0, layers, 0, 1);
}

void ToDepthSampled(VkCommandBuffer cmd, VkImage image, uint32_t layers) {
  ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
               VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
               VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT,
               0, layers, 0, 1);
}

}  // namespace

bool ShadowPass::Init(VkRenderer& renderer) {
  Context& ctx = *renderer.Ctx();
  constexpr VkFormat kDepth = VK_FORMAT_D32_SFLOAT;
  constexpr VkImageUsageFlags kUsage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  cascadesCleared_ = false;
  cascades_ =
      ctx.CreateImage(kCascadeResolution, kCascadeResolution, kDepth, kUsage, 1, 4, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  // Drawn or cleared whole (the lamp atlas only a tile at a time, so its pages come as drawn).
  ctx.FaultIn(cascades_);
  for (uint32_t layer = 0; layer < 4; ++layer) {
    cascadeLayerViews_.push_back(ctx.CreateImageView(cascades_.image, kDepth, VK_IMAGE_VIEW_TYPE_2D, layer, 1, 1));
  }
  lampAtlas_ =
      ctx.CreateImage(ShadowAtlas::kAtlasSize, ShadowAtlas::kAtlasSize, kDepth, kUsage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  ctx.SubmitNow([&](VkCommandBuffer cmd) {
    for (VkImage depth : {cascades_.image, lampAtlas_.image}) {
      if (!depth) continue;
      ImageBarrier(cmd, depth, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, 0, VK_REMAINING_ARRAY_LAYERS, 0,
                   VK_REMAINING_MIP_LEVELS);
    }
  });

  // The pre-pass's state with a depth bias (and clamp) against acne.
  return pipelines_.Create(renderer, kDepth, true);
}

void ShadowPass::PlanLamps(FrameLights& lights, const RenderSettings& settings, uint64_t frame, RenderStats& stats) {
  lampTiles_.clear();
  lampMatrices_.fill(glm::mat4(0.0f));
  lampPlanes_.fill(glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  // Without shadows no lamp is a candidate; the slot cache and the atlas stay as they are.
  if (!settings.shadows || lights.candidates.empty()) return;
  lampShadows_.Assign(lights.list, lights.candidates, frame, kLampTileShape);
  for (const ShadowTile& tile : lampShadows_.TilesInUse()) {
    lampMatrices_[static_cast<size_t>(tile.tile)] = tile.viewProj;
    lampPlanes_[static_cast<size_t>(tile.tile)] = tile.clipPlane;
    lampTiles_.push_back(tile);
  }
  stats.shadow_faces = static_cast<uint32_t>(lampTiles_.size());
}

void ShadowPass::PlanCascades(const FrameSun& sun, const RenderSettings& settings, const Camera& camera, float aspect) {
  cascadePlan_ = {};
  sunShadows_ = false;
  redrawCascades_ = {true, true, true, true};
  if (settings.shadows && settings.sun_shadows && sun.present && sun.castsShadows)
    cascadePlan_ = PlanSunCascades(sun.direction, camera, aspect, settings.shadow_distance);
  sunShadows_ = cascadePlan_.valid;
  // Without sun shadows the maps are cleared: nothing of them may be kept. Once cleared they
  // stay so (the lit passes skip them too): clearing four 2048 x 2048 maps every frame costs a
  // software rasteriser several milliseconds.
  if (!sunShadows_) {
    cascadeCache_.Reset();
    if (cascadesCleared_) redrawCascades_ = {false, false, false, false};
    return;
  }
  cascadeSet_.viewProj = cascadePlan_.viewProj;
  cascadeSet_.boxes = cascadePlan_.boxes;
  for (size_t k = 0; k < 4; ++k) cascadeSet_.planes[k] = FrustumPlanes(cascadePlan_.viewProj[k]);
  cascadeCache_.BeginFrame(cascadeSet_, {sun.direction, kCascadeResolution, settings.shadow_distance},
                           settings.shadow_cache);
  // A kept box samples and culls by the matrix its map was drawn with.
  for (size_t k = 0; k < 4; ++k) {
    cascadePlan_.viewProj[k] = cascadeSet_.viewProj[k];
    for (size_t p = 0; p < 4; ++p) cascadePlan_.sidePlanes[k][p] = cascadeSet_.planes[k][p];
  }
}

void ShadowPass::FindCascadeCasters(const GatheredFrame& frame, const FrameGather& gather,
                                    const std::vector<uint32_t>& flags, uint64_t clusterView) {
  if (!sunShadows_) return;
  qv::FindCascadeCasters(frame, gather, flags, clusterView, cascadeCasters_);
  for (int k = 0; k < 4; ++k)
    redrawCascades_[static_cast<size_t>(k)] = cascadeCache_.NeedsDraw(k, cascadeCasters_[static_cast<size_t>(k)]);
}

void ShadowPass::FindLampCasters(const GatheredFrame& frame, const FrameGather& gather, DrawLists& lists,
                                 bool shadowCache) {
  lampJobs_.clear();
  for (const ShadowTile& tile : lampTiles_) {
    FindTileCasters(frame, gather, FrustumPlanes(tile.viewProj), scratch_);
    if (!lampShadows_.NeedsDraw(tile, scratch_, shadowCache)) continue;
    LampJob job{&tile, lists.BuildMasked(frame, scratch_.mask), false, {}};
    // Cluster instances cast through the lamp tiles' cluster runs.
    for (const VgInstance& instance : frame.vgInstances) job.clusters |= scratch_.mask[instance.item] != 0;
    job.casters.staticHash = scratch_.staticHash;
    job.casters.dynamic = scratch_.dynamic;
    lampJobs_.push_back(std::move(job));
  }
}

void ShadowPass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const std::array<DrawList, 4>& cascadeLists) {
  VkRenderer& r = renderer;
  const VkDescriptorSet sceneSet = r.Current().sceneSets[0];
  auto bindScene = [&]() {
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.layouts_.meshPipeline, 0, 1, &sceneSet, 0, nullptr);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &r.meshBuffers_.vertices.buffer, &zero);
    vkCmdBindIndexBuffer(cmd, r.meshBuffers_.indices.buffer, 0, VK_INDEX_TYPE_UINT32);
  };
  const bool drawable = r.meshBuffers_.vertices.buffer && r.meshBuffers_.indices.buffer && sceneSet;
  const auto empty = [](const DrawList& list) {
    return list.firstRun == list.endRun && list.firstItem == list.endItem;
  };

  // Without sun shadows all four cascades are cleared (once), so nothing stale is ever sampled;
  // with them a cascade is cleared and drawn when its kept map no longer stands.
  const bool anyCascade = redrawCascades_[0] || redrawCascades_[1] || redrawCascades_[2] || redrawCascades_[3];
  if (cascades_.image && cascadeLayerViews_.size() == 4 && anyCascade) {
    ToDepthAttachment(cmd, cascades_.image, 4);
    const VkExtent2D size{kCascadeResolution, kCascadeResolution};
    for (uint32_t c = 0; c < 4; ++c) {
      if (!redrawCascades_[c]) continue;
      BeginDepthRendering(cmd, cascadeLayerViews_[c], size, true);
      const DrawList& casters = cascadeLists[c];
      if (sunShadows_ && drawable && (!empty(casters) || r.passes_.virtualGeometry.Culled())) {
        SetViewportAndScissor(cmd, {{0, 0}, size}, true);
        bindScene();
        r.RecordList(cmd, casters, 1 + c, VkRenderer::CullFaces::kNone, &pipelines_);
        r.DrawClusterRuns(cmd, 1 + static_cast<int>(c), 1 + c, true, &pipelines_);
      }
      vkCmdEndRendering(cmd);
      ++r.frame_.counts.cascadeMaps;
      if (sunShadows_) cascadeCache_.StoreDrawn(static_cast<int>(c), cascadeSet_, cascadeCasters_[c]);
    }
    ToDepthSampled(cmd, cascades_.image, 4);
    cascadesCleared_ = !sunShadows_;
  }

  // Lamp tiles: only those whose view or casters changed.
  if (lampJobs_.empty() || !lampAtlas_.image || !drawable) return;
  ToDepthAttachment(cmd, lampAtlas_.image, 1);
  // One rendering over the whole atlas, loaded: the tiles not drawn keep their depth.
  BeginDepthRendering(cmd, lampAtlas_.view, {ShadowAtlas::kAtlasSize, ShadowAtlas::kAtlasSize}, false);
  bindScene();
  const auto tileRect = [](int t) {
    return VkRect2D{{(t % ShadowAtlas::kTilesPerRow) * ShadowAtlas::kTileSize,
                     (t / ShadowAtlas::kTilesPerRow) * ShadowAtlas::kTileSize},
                    {ShadowAtlas::kTileSize, ShadowAtlas::kTileSize}};
  };
  {
    // The tiles to be redrawn are cleared together, before any of them is drawn: a software
    // device clears part of an attachment on the CPU after waiting until every draw recorded
    // before it has been rasterised, so a clear per tile stalled the device once per tile, and
    // a draw over each tile instead costs its rasterizer threads more than the clear.
    std::vector<VkClearRect> rects;
    for (const LampJob& job : lampJobs_) rects.push_back({tileRect(job.tile->tile), 0, 1});
    VkClearAttachment clear{VK_IMAGE_ASPECT_DEPTH_BIT};
    clear.clearValue.depthStencil = {1.0f, 0};
    vkCmdClearAttachments(cmd, 1, &clear, static_cast<uint32_t>(rects.size()), rects.data());
  }
  for (const LampJob& job : lampJobs_) {
    const int t = job.tile->tile;
    const VkRect2D rect = tileRect(t);
    SetViewportAndScissor(cmd, rect, true);
    r.RecordList(cmd, job.list, 5 + static_cast<uint32_t>(t), VkRenderer::CullFaces::kNone, &pipelines_);
    if (job.clusters) {
      r.DrawClusterRuns(cmd, VirtualGeometryJobs::kLocalTileSet, 5 + static_cast<uint32_t>(t), true, &pipelines_);
    }
    lampShadows_.StoreDrawn(*job.tile, job.casters.staticHash, job.casters.dynamic);
    ++r.report_.stats.shadow_redraws;
  }
  vkCmdEndRendering(cmd);
  ToDepthSampled(cmd, lampAtlas_.image, 1);
}

void ShadowPass::Shutdown(Context& ctx) {
  for (VkImageView view : cascadeLayerViews_) vkDestroyImageView(ctx.device, view, nullptr);
  cascadeLayerViews_.clear();
  ctx.DestroyImage(cascades_);
  ctx.DestroyImage(lampAtlas_);
  pipelines_.Destroy(ctx);
}

}  // namespace qv::vk
