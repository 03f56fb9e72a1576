/*
 * Draws the transparent parts of the items it is handed, in the order of that list, so the
 * caller's sorting decides how they blend. Each target set has one pipeline for both blended and
 * glass parts; Record switches between the two modes as it binds. NeedsSceneColor walks the same
 * part ranges, to tell the caller whether glass is among them.
 */
#include "vk/passes/TransparentPass.h"

#include "vk/VkRenderer.h"
#include "vk/passes/SceneRendering.h"

namespace qv::vk {

bool TransparentPass::Init(VkRenderer& renderer, SceneTargetSet targets) {
  VkRenderer::PipelineDesc blended;
  blended.colorFormats = SceneTargetFormats(targets);
  blended.depthFormat = kSceneDepthFormat;
  blended.depthTest = true;
  blended.vertexInput = true;
  blended.shadingRate = true;
  blended.blend = BlendMode::Alpha;
  blended.writeMasks.assign(blended.colorFormats.size(), 0);
  // Colour attachment 0 gets all four channels (1 + 2 + 4 + 8 = 15); the others have mask 0 and
  // keep what they held.
  blended.writeMasks[0] = 15;
  blended.depthWriteDynamic = true;
  pipelines_[targets] = renderer.CreatePipeline("vk_mesh.vert", "vk_mesh.frag", blended, renderer.MeshLayout());
  return pipelines_[targets] != VK_NULL_HANDLE;
}

bool TransparentPass::NeedsSceneColor(const VkRenderer& renderer, const std::vector<uint32_t>& items) const {
  const VkRenderer& r = renderer;
  for (uint32_t item : items) {
    for (uint32_t p = r.packing_.partFirst[item]; p < r.packing_.partFirst[item + 1]; ++p) {
      if (r.packing_.partDraws[p].transparent && r.packing_.partDraws[p].glass) return true;
    }
  }
  return false;
}

void TransparentPass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const std::vector<uint32_t>& items,
                             SceneTargetSet targets) {
  VkRenderer& r = renderer;
  r.SetShadingRate(cmd, false);
  int boundForGlass = -1;  // nothing bound yet
  for (uint32_t item : items) {
    for (uint32_t p = r.packing_.partFirst[item]; p < r.packing_.partFirst[item + 1]; ++p) {
      const VkRenderer::PartDraw& part = r.packing_.partDraws[p];
      if (!part.transparent) continue;
      // Parts flagged 0, 0, 1, 0 bind three times: once at the start and at both changes.
      // Regrouping them to save binds would break the blending order.
      if (boundForGlass != static_cast<int>(part.glass)) {
        BindLitPipeline(cmd, pipelines_[targets], part.glass);
        boundForGlass = static_cast<int>(part.glass);
      }
      r.RecordPart(cmd, item, part, 0, VkRenderer::CullFaces::kBack);
    }
  }
}

void TransparentPass::Shutdown(Context& ctx) {
  for (VkPipeline& pipeline : pipelines_) {
    if (pipeline) vkDestroyPipeline(ctx.device, pipeline, nullptr);
    pipeline = VK_NULL_HANDLE;
  }
}

}  // namespace qv::vk
