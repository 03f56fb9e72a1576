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
  blended.writeMasks[0] = 15;
  VkRenderer::PipelineDesc glass = blended;
  glass.depthWrite = true;
  VkPipeline* made = pipelines_[targets];
  made[0] = renderer.CreatePipeline("vk_mesh.vert", "vk_mesh.frag", blended, renderer.MeshLayout());
  made[1] = renderer.CreatePipeline("vk_mesh.vert", "vk_mesh.frag", glass, renderer.MeshLayout());
  return made[0] && made[1];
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
  VkPipeline bound = VK_NULL_HANDLE;
  for (uint32_t item : items) {
    for (uint32_t p = r.packing_.partFirst[item]; p < r.packing_.partFirst[item + 1]; ++p) {
      const VkRenderer::PartDraw& part = r.packing_.partDraws[p];
      if (!part.transparent) continue;
      const VkPipeline pipeline = pipelines_[targets][part.glass ? 1 : 0];
      if (pipeline != bound) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        bound = pipeline;
      }
      r.RecordPart(cmd, item, part, 0, VkRenderer::CullFaces::kBack);
    }
  }
}

void TransparentPass::Shutdown(Context& ctx) {
  for (auto& set : pipelines_) {
    for (VkPipeline& pipeline : set) {
      if (pipeline) vkDestroyPipeline(ctx.device, pipeline, nullptr);
      pipeline = VK_NULL_HANDLE;
    }
  }
}

}  // namespace qv::vk
