#include "vk/passes/SkyPass.h"

#include "render/frame/FrameLights.h"
#include "vk/VkRenderer.h"

namespace qv::vk {

bool SkyPass::Init(VkRenderer& renderer) {
  constexpr VkFormat kHdr = VK_FORMAT_R16G16B16A16_SFLOAT;
  VkRenderer::PipelineDesc sky;
  sky.colorFormats = {kHdr, kHdr, kHdr, VK_FORMAT_R8G8B8A8_UNORM};
  sky.depthFormat = VK_FORMAT_D32_SFLOAT;
  sky.shadingRate = true;
  sky.glDialectVertex = true;
  pipeline_ = renderer.CreatePipeline("fullscreen.vert", "vk_sky.frag", sky, renderer.MeshLayout());
  return pipeline_ != VK_NULL_HANDLE;
}

void SkyPass::Light(const FrameLights& lights) {
  brightness_ = lights.skyIntensity;
  iblStrength_ = lights.iblIntensity;
}

void SkyPass::Record(VkCommandBuffer cmd) const {
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
  vkCmdDraw(cmd, 3, 1, 0, 0);
}

void SkyPass::Shutdown(Context& ctx) {
  if (pipeline_) vkDestroyPipeline(ctx.device, pipeline_, nullptr);
  pipeline_ = VK_NULL_HANDLE;
}

}  // namespace qv::vk
