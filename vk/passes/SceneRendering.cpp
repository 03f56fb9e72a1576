/*
 * Opens the rendering that the mesh passes draw into. OpenScene starts it through BeginScene,
 * binds the scene set, draws the sky if there is one and binds the mesh buffers; the caller then
 * draws and ends the rendering itself. Depth that was last sampled must go through
 * DepthToAttachment before that, outside any rendering.
 */
#include "vk/passes/SceneRendering.h"

#include "vk/VkRenderer.h"

namespace qv::vk {

const std::vector<VkFormat>& SceneTargetFormats(SceneTargetSet set) {
  static const std::vector<VkFormat> all = {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT,
                                            VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R8G8B8A8_UNORM};
  // Copied from `all`, so it must stay below it. Both lists are built once, and references to them
  // stay valid until the program exits.
  static const std::vector<VkFormat> lit(all.begin(), all.begin() + 2);
  return set == kLitSceneTargets ? lit : all;
}

// The old layout is named rather than UNDEFINED, so the depth survives for a rendering that loads
// it.
void DepthToAttachment(VkCommandBuffer cmd, VkImage image) {
  ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
               VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
               VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
               VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
               VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
               VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
}

namespace {

void BeginScene(VkCommandBuffer cmd, const SceneAttachments& a, bool loadColor, bool loadDepth) {
  const uint32_t count = static_cast<uint32_t>(SceneTargetFormats(a.targets).size());
  VkRenderingAttachmentInfo colors[4];
  for (uint32_t i = 0; i < count; ++i) {
    colors[i] = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    colors[i].imageView = a.color[i];
    colors[i].imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // DONT_CARE leaves the old colours undefined: without `loadColor` the draws must cover every
    // pixel of the extent.
    colors[i].loadOp = loadColor ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    colors[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  }
  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  depth.imageView = a.depth;
  depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
  depth.loadOp = loadDepth ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
  depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  depth.clearValue.depthStencil = {1.0f, 0};
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, a.extent};
  info.layerCount = 1;
  info.colorAttachmentCount = count;
  info.pColorAttachments = colors;
  info.pDepthAttachment = &depth;
  VkRenderingFragmentShadingRateAttachmentInfoKHR rates{
      VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_SHADING_RATE_ATTACHMENT_INFO_KHR};
  // The rate image must already be in this layout, as ShadingRatePass leaves it. `rates` is
  // declared outside the block because `info` points to it until vkCmdBeginRendering.
  if (a.shadingRate) {
    rates.imageView = a.shadingRate;
    rates.imageLayout = VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR;
    rates.shadingRateAttachmentTexelSize = {VkRenderer::kShadingRateTile, VkRenderer::kShadingRateTile};
    info.pNext = &rates;
  }
  vkCmdBeginRendering(cmd, &info);
  SetViewportAndScissor(cmd, {{0, 0}, a.extent}, true);
}

}  // namespace

// Binding a pipeline with a fixed depth-write state makes the recorded value invalid, so it is set
// again with each bind.
void BindLitPipeline(VkCommandBuffer cmd, VkPipeline pipeline, bool depthWrite) {
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  vkCmdSetDepthWriteEnable(cmd, depthWrite ? VK_TRUE : VK_FALSE);
}

void OpenScene(VkCommandBuffer cmd, const SceneAttachments& a, const SceneBinding& b, bool loadColor, bool loadDepth,
               VkPipeline sky) {
  BeginScene(cmd, a, loadColor, loadDepth);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, b.layout, 0, 1, &b.set, 0, nullptr);
  vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
  if (sky) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, sky);
    vkCmdDraw(cmd, 3, 1, 0, 0);
  }
  // Without mesh buffers the rendering still opens and shows its sky, but no indexed draw may
  // follow.
  if (b.vertices) {
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &b.vertices, &zero);
    vkCmdBindIndexBuffer(cmd, b.indices, 0, VK_INDEX_TYPE_UINT32);
  }
}

}  // namespace qv::vk
