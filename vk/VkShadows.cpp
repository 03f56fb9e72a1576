// The shadow maps: the sun's four cascades (one 2048 x 2048 layer each) and the lamps' 4096 x
// 4096 atlas of 64 tiles. Planning reuses the shared lamp choice and slot cache (ShadowAtlas)
// and the shared split distances; drawing redraws a lamp tile only when its view or its casters
// changed since it was last drawn, so a still scene costs no lamp draws at all.
#include <algorithm>
#include <cstring>

#include <glm/geometric.hpp>

#include "scene/Camera.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

// A shadow map between being sampled and being drawn into.
void ToDepthAttachment(VkCommandBuffer cmd, VkImage image, uint32_t layers) {
  vk::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                   VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT, 0, layers, 0, 1);
}

void ToDepthSampled(VkCommandBuffer cmd, VkImage image, uint32_t layers) {
  vk::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT, 0, layers, 0, 1);
}

}  // namespace

void VkRenderer::PlanLampShadows() {
  ++shadowFrame_;
  lampTiles_.clear();
  lampMatrices_.fill(glm::mat4(0.0f));
  lampPlanes_.fill(glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  // Without shadows no lamp is a candidate; the slot cache and the atlas stay as they are.
  if (!settings.shadows || lights_.candidates.empty()) return;
  lampShadows_.Assign(lights_.list, lights_.candidates, shadowFrame_, vk::kLampTileShape);
  for (const ShadowTile& tile : lampShadows_.TilesInUse()) {
    lampMatrices_[static_cast<size_t>(tile.tile)] = tile.viewProj;
    lampPlanes_[static_cast<size_t>(tile.tile)] = tile.clipPlane;
    lampTiles_.push_back(tile);
  }
  report_.stats.shadow_faces = static_cast<uint32_t>(lampTiles_.size());
}

void VkRenderer::PlanCascades(const Camera& camera, float aspect) {
  const FrameSun& sun = lights_.sun;
  cascadePlan_ = {};
  sunShadows_ = false;
  if (!settings.shadows || !settings.sun_shadows || !sun.present || !sun.castsShadows) return;
  cascadePlan_ = vk::PlanSunCascades(sun.direction, camera, aspect, settings.shadow_distance);
  sunShadows_ = cascadePlan_.valid;
}

VkRenderer::TileCasterSet VkRenderer::LampTileCasters(const ShadowTile& tile) const {
  TileCasterSet set;
  const FrustumPlaneSet planes = FrustumPlanes(tile.viewProj);
  const glm::vec4 clip = tile.clipPlane;
  for (const DrawItem& item : opaque_) {
    if (!item.castsShadows || !vk::SphereInside(planes, item.center, item.radius)) continue;
    if (glm::dot(glm::vec3(clip), item.center) + clip.w < -item.radius) continue;
    set.items.push_back(item);
    if (item.staticId != 0) {
      set.casters.staticHash += CasterHashTerm(item.entity, item.staticId);
    } else {
      set.casters.dynamic = true;
    }
  }
  // Cluster items cast through the lamp tiles' cluster runs; they count for the reuse the same.
  for (const DrawItem& item : clusterItems_) {
    if (!item.castsShadows || !vk::SphereInside(planes, item.center, item.radius)) continue;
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

void VkRenderer::ShadowPasses(VkCommandBuffer cmd) {
  const VkDescriptorSet sceneSet = Current().sceneSets[0];
  auto bindScene = [&]() {
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, meshLayout_, 0, 1, &sceneSet, 0, nullptr);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &vertexBuffer_.buffer, &zero);
    vkCmdBindIndexBuffer(cmd, indexBuffer_.buffer, 0, VK_INDEX_TYPE_UINT32);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines_[kShadow]);
  };
  const bool drawable = vertexBuffer_.buffer && indexBuffer_.buffer && sceneSet;

  // The cascades are cleared every frame, also without a sun, so nothing stale is ever sampled.
  if (cascades_.image && cascadeLayerViews_.size() == 4) {
    ToDepthAttachment(cmd, cascades_.image, 4);
    const VkExtent2D size{vk::kCascadeResolution, vk::kCascadeResolution};
    for (uint32_t c = 0; c < 4; ++c) {
      vk::BeginDepthRendering(cmd, cascadeLayerViews_[c], size, true);
      if (sunShadows_ && drawable && (!opaque_.empty() || vgCulled_)) {
        std::vector<DrawItem> casters;
        for (const DrawItem& item : opaque_) {
          if (item.castsShadows && vk::SphereInside(cascadePlan_.sidePlanes[c], item.center, item.radius))
            casters.push_back(item);
        }
        SetViewportAndScissor(cmd, {{0, 0}, size}, true);
        bindScene();
        if (!casters.empty()) DrawItems(cmd, casters, 1 + c, true, false);
        DrawClusterRuns(cmd, 1 + static_cast<int>(c), 1 + c, true);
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
    TileCasterSet casters = LampTileCasters(tile);
    if (lampShadows_.NeedsDraw(tile, casters.casters, settings.shadow_cache))
      jobs.push_back({&tile, std::move(casters)});
  }
  if (jobs.empty() || !lampAtlas_.image || !drawable) return;
  ToDepthAttachment(cmd, lampAtlas_.image, 1);
  // One rendering over the whole atlas, loaded: the tiles not drawn keep their depth.
  vk::BeginDepthRendering(cmd, lampAtlas_.view, {ShadowAtlas::kAtlasSize, ShadowAtlas::kAtlasSize}, false);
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
    if (!job.casters.items.empty()) DrawItems(cmd, job.casters.items, 5 + static_cast<uint32_t>(t), true, false);
    if (job.casters.clusters)
      DrawClusterRuns(cmd, VirtualGeometryJobs::kLocalTileSet, 5 + static_cast<uint32_t>(t), true);
    lampShadows_.StoreDrawn(*job.tile, job.casters.casters.staticHash, job.casters.casters.dynamic);
    ++report_.stats.shadow_redraws;
  }
  vkCmdEndRendering(cmd);
  ToDepthSampled(cmd, lampAtlas_.image, 1);
}

}  // namespace qv
