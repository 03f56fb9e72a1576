#include "vk/passes/OpaquePass.h"

#include "vk/VkRenderer.h"
#include "vk/passes/SceneRendering.h"

namespace qv::vk {

bool OpaquePass::Init(VkRenderer& renderer, SceneTargetSet targets) {
  VkRenderer::PipelineDesc opaque;
  opaque.colorFormats = SceneTargetFormats(targets);
  opaque.depthFormat = kSceneDepthFormat;
  opaque.depthTest = opaque.depthWrite = true;
  opaque.vertexInput = true;
  opaque.shadingRate = true;
  pipelines_[targets] = renderer.CreatePipeline("vk_mesh.vert", "vk_mesh.frag", opaque, renderer.MeshLayout());
  opaque.depthWrite = false;
  testOnly_[targets] = renderer.CreatePipeline("vk_mesh.vert", "vk_mesh.frag", opaque, renderer.MeshLayout());
  return pipelines_[targets] != VK_NULL_HANDLE && testOnly_[targets] != VK_NULL_HANDLE;
}

void OpaquePass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const DrawList& list, SceneTargetSet targets,
                        bool shadingRates, bool depthFilled) {
  VkRenderer& r = renderer;
  const bool items = list.firstRun != list.endRun || list.firstItem != list.endItem;
  if (!items && !r.passes_.virtualGeometry.Culled()) return;
  // Opaque surfaces take the prepared rates; everything after them shades every pixel.
  r.SetShadingRate(cmd, shadingRates);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, depthFilled ? testOnly_[targets] : pipelines_[targets]);
  r.RecordList(cmd, list, 0, VkRenderer::CullFaces::kBack);
  r.DrawClusterRuns(cmd, 0, 0, false);
  r.SetShadingRate(cmd, false);
}

void OpaquePass::Shutdown(Context& ctx) {
  for (VkPipeline* set : {pipelines_, testOnly_}) {
    for (int i = 0; i < kSceneTargetSets; ++i) {
      if (set[i]) vkDestroyPipeline(ctx.device, set[i], nullptr);
      set[i] = VK_NULL_HANDLE;
    }
  }
}

}  // namespace qv::vk
