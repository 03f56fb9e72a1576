/*
 * Gives fresh targets their first layout, and checks and frees the pipelines of the full-screen
 * passes.
 */
#include "vk/passes/FullscreenPass.h"

namespace qv::vk {

void StartSampled(VkCommandBuffer cmd, const std::vector<const Image*>& images) {
  for (const Image* image : images) {
    if (!image->image) continue;
    // UNDEFINED lets the driver drop the contents, so this suits only images with nothing worth
    // keeping.
    ImageBarrier(cmd, image->image, VK_IMAGE_LAYOUT_UNDEFINED, kShaderRead, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                 VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_ARRAY_LAYERS, 0, VK_REMAINING_MIP_LEVELS);
  }
}

void StartSampled(Context& ctx, const std::vector<const Image*>& images) {
  // Capturing the list by reference works because the submission is waited for.
  ctx.SubmitNow([&](VkCommandBuffer cmd) { StartSampled(cmd, images); });
}

bool AllMade(std::span<const VkPipeline> pipelines) {
  // An empty span counts as all made.
  return std::all_of(pipelines.begin(), pipelines.end(), [](VkPipeline p) { return p != VK_NULL_HANDLE; });
}

void DestroyPipelines(Context& ctx, std::span<VkPipeline> pipelines) {
  for (VkPipeline& pipeline : pipelines) {
    if (pipeline) vkDestroyPipeline(ctx.device, pipeline, nullptr);
    // Cleared so that a second call destroys nothing twice.
    pipeline = VK_NULL_HANDLE;
  }
}

}  // namespace qv::vk
