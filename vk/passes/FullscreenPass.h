#pragma once
// What the full-screen passes share: the layouts their inputs are sampled in, the usage of the
// targets they draw into, the texel size their filters step by, the first transition of a
// freshly made target (every target rests in SHADER_READ_ONLY_OPTIMAL between passes) and the
// life of their pipelines. The draws themselves go through `VkRenderer::Pass` and `PostPass`,
// which take the frame's descriptor sets.
#include <algorithm>
#include <span>
#include <vector>

#include <glm/vec2.hpp>

#include "vk/Context.h"

namespace qv::vk {

constexpr VkImageLayout kShaderRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kDepthRead = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
/// A colour target one pass draws and later passes sample.
constexpr VkImageUsageFlags kTargetUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;

inline glm::vec2 TexelSize(uint32_t width, uint32_t height) {
  return {1.0f / static_cast<float>(std::max(width, 1u)), 1.0f / static_cast<float>(std::max(height, 1u))};
}
inline glm::vec2 TexelSize(const Image& image) { return TexelSize(image.width, image.height); }

/// Records UNDEFINED to SHADER_READ_ONLY_OPTIMAL for every colour image made (null ones skipped),
/// all mips and layers: what a fresh target's first reader expects.
void StartSampled(VkCommandBuffer cmd, const std::vector<const Image*>& images);
/// The same in a submission of its own, waited for.
void StartSampled(Context& ctx, const std::vector<const Image*>& images);

/// True when every pipeline was made (the one that was not has logged why).
bool AllMade(std::span<const VkPipeline> pipelines);
void DestroyPipelines(Context& ctx, std::span<VkPipeline> pipelines);

}  // namespace qv::vk
