#include "vk/passes/ShadowPass.h"

#include <utility>

#include <glm/geometric.hpp>

#include "render/core/RenderSettings.h"
#include "render/frame/FrameLights.h"
#include "render/frame/RenderStats.h"
#include "scene/Camera.h"
#include "vk/FrameRules.h"
#include "vk/VkRenderer.h"

namespace qv::vk {
namespace {

using DrawItem = VkRenderer::DrawItem;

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

/// The casters of one lamp tile: the items drawn into it and what the reuse rule compares.
struct TileCasterSet {
  std::vector<DrawItem> items;
  TileCasters casters;    // its mask stays empty: the items are the list
  bool clusters = false;  // cluster items cast into it too
};

TileCasterSet LampTileCasters(const ShadowTile& tile, const std::vector<DrawItem>& opaque,
                              const std::vector<DrawItem>& clusterItems) {
  TileCasterSet set;
  const FrustumPlaneSet planes = FrustumPlanes(tile.viewProj);
  const glm::vec4 clip = tile.clipPlane;
  for (const DrawItem& item : opaque) {
    if (!item.castsShadows || !SphereInside(planes, item.center, item.radius)) continue;
    if (glm::dot(glm::vec3(clip), item.center) + clip.w < -item.radius) continue;
    set.items.push_back(item);
    if (item.staticId != 0) {
      set.casters.staticHash += CasterHashTerm(item.entity, item.staticId);
    } else {
      set.casters.dynamic = true;
    }
  }
  // Cluster items cast through the lamp tiles' cluster runs; they count for the reuse the same.
  for (const DrawItem& item : clusterItems) {
    if (!item.castsShadows || !SphereInside(planes, item.center, item.radius)) continue;
    if (glm::dot(glm::vec3(clip), item.center) + clip.w < -item.radius) continue;
    set.clusters = true;
    if (item.staticId != 0) {
      set.casters.staticHash += CasterHashTerm(item.entity, item.staticId);
    } else {
      set.casters.dynamic = true;
    }
  }
  return set;
}

}  // namespace

bool ShadowPass::Init(VkRenderer& renderer) {
  Context& ctx = *renderer.Ctx();
  constexpr VkFormat kDepth = VK_FORMAT_D32_SFLOAT;
  constexpr VkImageUsageFlags kUsage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  cascades_ =
      ctx.CreateImage(kCascadeResolution, kCascadeResolution, kDepth, kUsage, 1, 4, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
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
  VkRenderer::PipelineDesc shadow;
  shadow.depthFormat = kDepth;
  shadow.depthTest = shadow.depthWrite = true;
  shadow.vertexInput = true;
  shadow.depthBias = true;
  pipeline_ = renderer.CreatePipeline("vk_mesh.vert", "vk_shadow.frag", shadow, renderer.MeshLayout());
  return pipeline_ != VK_NULL_HANDLE;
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
  if (!settings.shadows || !settings.sun_shadows || !sun.present || !sun.castsShadows) return;
  cascadePlan_ = PlanSunCascades(sun.direction, camera, aspect, settings.shadow_distance);
  sunShadows_ = cascadePlan_.valid;
}

void ShadowPass::Record(VkRenderer& renderer, VkCommandBuffer cmd) {
  VkRenderer& r = renderer;
  const std::vector<DrawItem>& opaque = r.opaque_;
  const VkDescriptorSet sceneSet = r.Current().sceneSets[0];
  auto bindScene = [&]() {
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.layouts_.meshPipeline, 0, 1, &sceneSet, 0, nullptr);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &r.meshBuffers_.vertices.buffer, &zero);
    vkCmdBindIndexBuffer(cmd, r.meshBuffers_.indices.buffer, 0, VK_INDEX_TYPE_UINT32);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
  };
  const bool drawable = r.meshBuffers_.vertices.buffer && r.meshBuffers_.indices.buffer && sceneSet;

  // The cascades are cleared every frame, also without a sun, so nothing stale is ever sampled.
  if (cascades_.image && cascadeLayerViews_.size() == 4) {
    ToDepthAttachment(cmd, cascades_.image, 4);
    const VkExtent2D size{kCascadeResolution, kCascadeResolution};
    for (uint32_t c = 0; c < 4; ++c) {
      BeginDepthRendering(cmd, cascadeLayerViews_[c], size, true);
      if (sunShadows_ && drawable && (!opaque.empty() || r.virtualGeometry_.Culled())) {
        std::vector<DrawItem> casters;
        for (const DrawItem& item : opaque) {
          if (item.castsShadows && SphereInside(cascadePlan_.sidePlanes[c], item.center, item.radius))
            casters.push_back(item);
        }
        SetViewportAndScissor(cmd, {{0, 0}, size}, true);
        bindScene();
        if (!casters.empty()) r.DrawItems(cmd, casters, 1 + c, true, false);
        r.DrawClusterRuns(cmd, 1 + static_cast<int>(c), 1 + c, true);
      }
      vkCmdEndRendering(cmd);
    }
    ToDepthSampled(cmd, cascades_.image, 4);
  }

  // Lamp tiles: only those whose view or casters changed.
  struct Job {
    const ShadowTile* tile;
    TileCasterSet casters;
  };
  std::vector<Job> jobs;
  for (const ShadowTile& tile : lampTiles_) {
    TileCasterSet casters = LampTileCasters(tile, opaque, r.clusterItems_);
    if (lampShadows_.NeedsDraw(tile, casters.casters, r.settings.shadow_cache))
      jobs.push_back({&tile, std::move(casters)});
  }
  if (jobs.empty() || !lampAtlas_.image || !drawable) return;
  ToDepthAttachment(cmd, lampAtlas_.image, 1);
  // One rendering over the whole atlas, loaded: the tiles not drawn keep their depth.
  BeginDepthRendering(cmd, lampAtlas_.view, {ShadowAtlas::kAtlasSize, ShadowAtlas::kAtlasSize}, false);
  bindScene();
  for (const Job& job : jobs) {
    const int t = job.tile->tile;
    const VkRect2D rect{{(t % ShadowAtlas::kTilesPerRow) * ShadowAtlas::kTileSize,
                         (t / ShadowAtlas::kTilesPerRow) * ShadowAtlas::kTileSize},
                        {ShadowAtlas::kTileSize, ShadowAtlas::kTileSize}};
    VkClearAttachment clear{VK_IMAGE_ASPECT_DEPTH_BIT};
    clear.clearValue.depthStencil = {1.0f, 0};
    const VkClearRect clearRect{rect, 0, 1};
    vkCmdClearAttachments(cmd, 1, &clear, 1, &clearRect);
    SetViewportAndScissor(cmd, rect, true);
    if (!job.casters.items.empty()) r.DrawItems(cmd, job.casters.items, 5 + static_cast<uint32_t>(t), true, false);
    if (job.casters.clusters)
      r.DrawClusterRuns(cmd, VirtualGeometryJobs::kLocalTileSet, 5 + static_cast<uint32_t>(t), true);
    lampShadows_.StoreDrawn(*job.tile, job.casters.casters.staticHash, job.casters.casters.dynamic);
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
  if (pipeline_) vkDestroyPipeline(ctx.device, pipeline_, nullptr);
  pipeline_ = VK_NULL_HANDLE;
}

}  // namespace qv::vk
