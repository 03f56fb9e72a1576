#pragma once
// The copy of the OpenGL renderer's graphics settings into the Vulkan renderer's own block,
// made before every Vulkan frame.
#include <cstdint>

#include "render/core/RenderSettings.h"
#include "vk/VkRenderer.h"

namespace qv {

/// Copies the 29 fields the Vulkan renderer uses (TAA exactly when aa is 2). A float that is not
/// finite keeps the block's default instead, with one warning per field until it is finite again
/// (`warned` holds one bit per float field between calls).
void CopyVkSettings(const RenderSettings& from, VkRenderer::Settings& to, uint32_t& warned);

}  // namespace qv
