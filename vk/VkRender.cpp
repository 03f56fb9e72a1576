// Recording of a frame. The scene passes come with the frame-recording work; until then a frame
// clears the acquired image, so the swapchain, presentation and capture can be seen working.
#include "vk/VkRenderer.h"

namespace qv {

void ClearCurrentImage(vk::Context& ctx, const float rgba[4]) {
  VkCommandBuffer cmd = ctx.CommandBuffer();
  vk::ImageBarrier(cmd, ctx.CurrentImage(), VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_NONE,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
  VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  color.imageView = ctx.CurrentView();
  color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  for (int i = 0; i < 4; ++i) color.clearValue.color.float32[i] = rgba[i];
  VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
  rendering.renderArea = {{0, 0}, ctx.extent};
  rendering.layerCount = 1;
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachments = &color;
  vkCmdBeginRendering(cmd, &rendering);
  vkCmdEndRendering(cmd);
}

void VkRenderer::Render(Scene&, const Camera&, float) {
  ++renderCounter_;
  vk::Context& ctx = *ctx_;
  RenderStats& stats = report_.stats;
  stats = {};
  stats.render_width = static_cast<int32_t>(ctx.extent.width);
  stats.render_height = static_cast<int32_t>(ctx.extent.height);
  stats.vrs_supported = ctx.shadingRateSupport;
  ClearCurrentImage(ctx, kClearColor);
  ctx.Timestamp("clear");
  // Timings arrive two frames late; the report carries the newest the context has.
  report_.passTimes = ctx.passTimings;
}

}  // namespace qv
