#include "vk/passes/OpaquePass.h"

#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "vk/EmbeddedSpirv.h"
#include "vk/VkRenderer.h"
#include "vk/passes/SceneRendering.h"

namespace qv::vk {

VkPipeline OpaquePass::Create(VkRenderer& renderer, SceneTargetSet targets, uint32_t omissions) {
  VkRenderer::PipelineDesc opaque;
  opaque.colorFormats = SceneTargetFormats(targets);
  opaque.depthFormat = kSceneDepthFormat;
  opaque.depthTest = true;
  opaque.depthWriteDynamic = true;
  opaque.vertexInput = true;
  opaque.shadingRate = true;
  if (omissions == 0) return renderer.CreatePipeline("vk_mesh.vert", "vk_mesh.frag", opaque, renderer.MeshLayout());
  // The tangent is location 3, the lightmap UV location 6; the instanced runs that the variants
  // draw have no skin (joints 4, weights 5).
  opaque.skipAttributes = 1u << 4 | 1u << 5;
  if (omissions & kLitNoTangent) opaque.skipAttributes |= 1u << 3;
  if (omissions & kLitNoLightmapUv) opaque.skipAttributes |= 1u << 6;
  return renderer.CreatePipeline(VariantName("vk_mesh.vert", LitVariantDefines(omissions, true)),
                                 VariantName("vk_mesh.frag", LitVariantDefines(omissions, false)), opaque,
                                 renderer.MeshLayout());
}

bool OpaquePass::Init(VkRenderer& renderer, SceneTargetSet targets) {
  variants_[targets][0] = Create(renderer, targets, 0);
  return variants_[targets][0] != VK_NULL_HANDLE;
}

VkPipeline OpaquePass::Variant(VkRenderer& renderer, SceneTargetSet targets, uint32_t omissions) {
  VkPipeline& variant = variants_[targets][omissions];
  if (variant) return variant;
  std::future<VkPipeline>& making = making_[targets][omissions];
  if (!making.valid()) {
    making = std::async(std::launch::async,
                        [&renderer, targets, omissions] { return Create(renderer, targets, omissions); });
  }
  if (waitForVariants_ || making.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    // A failed variant leaves its slot to the full pipeline for good (the failure is logged).
    variant = making.get();
    if (!variant) variant = variants_[targets][0];
    return variant;
  }
  return variants_[targets][0];
}

void OpaquePass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const DrawList& list, SceneTargetSet targets,
                        bool shadingRates, bool depthFilled, uint32_t omissions) {
  VkRenderer& r = renderer;
  const bool items = list.firstRun != list.endRun || list.firstItem != list.endItem;
  if (!items && !r.passes_.virtualGeometry.Culled()) return;
  // Opaque surfaces take the prepared rates; everything after them shades every pixel.
  r.SetShadingRate(cmd, shadingRates);
  const VkPipeline full = variants_[targets][0];
  BindLitPipeline(cmd, full, !depthFilled);
  const uint32_t plain = omissions | kLitNoTangent;
  LitRunPipelines runs{full, full};
  if (useVariants_) {
    // Only the variants the list's runs draw with are asked for (and made).
    bool anyMapped = false, anyPlain = false;
    for (uint64_t k = list.firstRun; k < list.endRun; ++k) {
      (r.packing_.batchDraws[r.frame_.lists.Runs()[k].batch].normalMapped ? anyMapped : anyPlain) = true;
    }
    if (anyMapped) runs.normalMapped = Variant(r, targets, omissions);
    if (anyPlain) runs.plain = Variant(r, targets, plain);
  }
  r.RecordList(cmd, list, 0, VkRenderer::CullFaces::kBack, nullptr, &runs);
  variantsDrawn_ = (runs.drewMapped && runs.normalMapped != full ? 1u << omissions : 0u) |
                   (runs.drewPlain && runs.plain != full ? 1u << plain : 0u);
  // The clusters draw with the full pipeline, which the runs may have replaced.
  if (runs.normalMapped != full || runs.plain != full) vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, full);
  r.DrawClusterRuns(cmd, 0, 0, false);
  r.SetShadingRate(cmd, false);
}

void OpaquePass::Shutdown(Context& ctx) {
  for (uint32_t set = 0; set < kSceneTargetSets; ++set) {
    for (uint32_t omissions = 0; omissions < kLitOmissionCount; ++omissions) {
      // A variant still being made is waited for, so that it is destroyed too (its slot is empty).
      VkPipeline& pipeline = variants_[set][omissions];
      if (making_[set][omissions].valid()) pipeline = making_[set][omissions].get();
      // A failed variant's slot holds the full pipeline, destroyed once.
      if (pipeline && (omissions == 0 || pipeline != variants_[set][0])) {
        vkDestroyPipeline(ctx.device, pipeline, nullptr);
      }
    }
    for (VkPipeline& pipeline : variants_[set]) pipeline = VK_NULL_HANDLE;
  }
}

}  // namespace qv::vk
