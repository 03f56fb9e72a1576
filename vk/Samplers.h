#pragma once
// The renderer's fixed samplers, made once at start and shared by every pass and scene set.
#include "vk/Context.h"

namespace qv::vk {

struct Samplers {
  VkSampler material = VK_NULL_HANDLE;      // linear, repeat, anisotropic: the bindless textures
  VkSampler environment = VK_NULL_HANDLE;   // linear, repeat across, clamped at the poles
  VkSampler linearClamp = VK_NULL_HANDLE;   // linear with mips, clamped
  VkSampler nearestClamp = VK_NULL_HANDLE;  // nearest with mips, clamped
  VkSampler pixel = VK_NULL_HANDLE;         // nearest, mip 0 only: the nearest twins of textures
  /// Linear, mip 0 only, clamped: the full-screen passes' single-level inputs. A software device
  /// then needs no level of detail per sample (no derivatives), as OpenGL's filter without mips.
  VkSampler linearLevel0 = VK_NULL_HANDLE;
  VkSampler shadow = VK_NULL_HANDLE;  // linear depth comparison (less or equal)

  /// False when any cannot be made (that one stays null).
  bool Create(const Context& ctx);
  void Destroy(const Context& ctx);
};

}  // namespace qv::vk
