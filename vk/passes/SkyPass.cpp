/*
 * Builds one sky pipeline for each of two scene target sets, stores the frame's two sky light
 * values, and draws three vertices with the pipeline of the set it is given.
 */
#include "vk/passes/SkyPass.h"

#include "render/frame/FrameLights.h"
#include "vk/VkRenderer.h"

namespace qv::vk {

bool SkyPass::Init(VkRenderer& renderer) {
  bool made = true;
  for (SceneTargetSet set : {kAllSceneTargets, kLitSceneTargets}) {
    VkRenderer::PipelineDesc sky;
    sky.colorFormats = SceneTargetFormats(set);
    sky.depthFormat = kSceneDepthFormat;
    sky.shadingRate = true;
    sky.glDialectVertex = true;
    pipelines_[set] = renderer.CreatePipeline("fullscreen.vert", "vk_sky.frag", sky, renderer.MeshLayout());
    // A failure is remembered while the loop goes on, so the other set still gets its pipeline and
    // Shutdown can destroy whichever exists.
    made = made && pipelines_[set] != VK_NULL_HANDLE;
  }
  return made;
}

void SkyPass::Light(const FrameLights& lights) {
  brightness_ = lights.skyIntensity;
  iblStrength_ = lights.iblIntensity;
}

void SkyPass::Record(VkCommandBuffer cmd, SceneTargetSet targets) const {
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines_[targets]);
  vkCmdDraw(cmd, 3, 1, 0, 0);
}

void SkyPass::Shutdown(Context& ctx) {
  for (VkPipeline& pipeline : pipelines_) {
    if (pipeline) vkDestroyPipeline(ctx.device, pipeline, nullptr);
    pipeline = VK_NULL_HANDLE;
  }
}

}  // namespace qv::vk
