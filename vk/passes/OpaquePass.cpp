#include "vk/passes/OpaquePass.h"

#include "vk/VkRenderer.h"
#include "vk/passes/SceneRendering.h"

namespace qv::vk {

bool OpaquePass::Init(VkRenderer& renderer, SceneTargetSet targets) {
  VkRenderer::PipelineDesc opaque;
  opaque.colorFormats = SceneTargetFormats(targets);
  opaque.depthFormat = kSceneDepthFormat;
  opaque.depthTest = true;
  opaque.depthWriteDynamic = true;
  opaque.vertexInput = true;
  opaque.shadingRate = true;
  pipelines_[targets] = renderer.CreatePipeline("vk_mesh.vert", "vk_mesh.frag", opaque, renderer.MeshLayout());
  return pipelines_[targets] != VK_NULL_HANDLE;
}

void OpaquePass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const DrawList& list, SceneTargetSet targets,
                        bool shadingRates, bool depthFilled) {
  VkRenderer& r = renderer;
  const bool items = list.firstRun != list.endRun || list.firstItem != list.endItem;
  if (!items && !r.passes_.virtualGeometry.Culled()) return;
  // Opaque surfaces take the prepared rates; everything after them shades every pixel.
  r.SetShadingRate(cmd, shadingRates);
  BindLitPipeline(cmd, pipelines_[targets], !depthFilled);
  r.RecordList(cmd, list, 0, VkRenderer::CullFaces::kBack);
  r.DrawClusterRuns(cmd, 0, 0, false);
  r.SetShadingRate(cmd, false);
}

void OpaquePass::Shutdown(Context& ctx) {
  for (VkPipeline& pipeline : pipelines_) {
    if (pipeline) vkDestroyPipeline(ctx.device, pipeline, nullptr);
    pipeline = VK_NULL_HANDLE;
  }
}

}  // namespace qv::vk
