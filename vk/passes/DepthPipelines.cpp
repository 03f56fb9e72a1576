/*
 * Builds the two depth-only pipelines from one description, which is changed between the two
 * calls.
 */
#include "vk/passes/DepthPipelines.h"

#include "vk/VkRenderer.h"

namespace qv::vk {

bool DepthPipelines::Create(VkRenderer& renderer, VkFormat depthFormat, bool depthBias) {
  VkRenderer::PipelineDesc desc;
  desc.depthFormat = depthFormat;
  desc.depthTest = desc.depthWrite = true;
  desc.vertexInput = true;
  desc.depthBias = depthBias;
  // Created before `skipAttributes` is set, since the lit vertex shader it uses keeps the
  // attributes that the plain pipeline leaves out.
  cutout = renderer.CreatePipeline("vk_mesh.vert", "vk_shadow.frag", desc, renderer.MeshLayout());
  // Of the vertex, the position, joints and weights alone (locations 0, 4 and 5).
  desc.skipAttributes = 1u << 1 | 1u << 2 | 1u << 3 | 1u << 6;
  plain = renderer.CreatePipeline("vk_depth.vert", "vk_depth.frag", desc, renderer.MeshLayout());
  return plain != VK_NULL_HANDLE && cutout != VK_NULL_HANDLE;
}

// Handles are nulled afterwards, so a second call does nothing.
void DepthPipelines::Destroy(Context& ctx) {
  for (VkPipeline* pipeline : {&plain, &cutout}) {
    if (*pipeline) vkDestroyPipeline(ctx.device, *pipeline, nullptr);
    *pipeline = VK_NULL_HANDLE;
  }
}

}  // namespace qv::vk
