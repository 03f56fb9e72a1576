/*
 * Fills the seven sampler members from one table and releases them again. Create turns each row
 * into a Vulkan create info and writes the handle straight into the member the row points at;
 * Destroy walks the same members. A failed row does not stop the later ones, so Destroy also
 * accepts a partly filled set. Create overwrites handles without releasing them, so Destroy has to
 * run before a second Create.
 */
#include "vk/Samplers.h"

namespace qv::vk {

bool Samplers::Create(const Context& ctx) {
  struct Row {
    VkSampler* sampler;
    VkFilter filter;
    VkSamplerMipmapMode mip;
    VkSamplerAddressMode u, vw;
    bool anisotropic, compare;
    float maxLod;
  };
  const Row rows[] = {
      {&material, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT,
       VK_SAMPLER_ADDRESS_MODE_REPEAT, true, false, 1000.0f},
      {&environment, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT,
       VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, false, false, 1000.0f},
      {&linearClamp, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
       VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, false, false, 1000.0f},
      {&nearestClamp, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
       VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, false, false, 1000.0f},
      {&pixel, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
       VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, false, false, 0.0f},
      {&linearLevel0, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
       VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, false, false, 0.0f},
      {&shadow, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
       VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, false, true, 0.0f},
  };
  bool ok = true;
  for (const Row& row : rows) {
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = row.filter;
    info.minFilter = row.filter;
    info.mipmapMode = row.mip;
    info.addressModeU = row.u;
    info.addressModeV = row.vw;
    info.addressModeW = row.vw;
    info.anisotropyEnable = row.anisotropic ? VK_TRUE : VK_FALSE;
    info.maxAnisotropy = row.anisotropic ? ctx.anisotropy : 1.0f;
    info.compareEnable = row.compare ? VK_TRUE : VK_FALSE;
    // Vulkan ignores the operator while compareEnable is false, so NEVER is only a filler there.
    info.compareOp = row.compare ? VK_COMPARE_OP_LESS_OR_EQUAL : VK_COMPARE_OP_NEVER;
    info.minLod = 0.0f;
    // A limit of 0 pins sampling to the base level; 1000 lies far above any real mip count, so the
    // whole chain stays reachable.
    info.maxLod = row.maxLod;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    if (vkCreateSampler(ctx.device, &info, nullptr, row.sampler) != VK_SUCCESS) {
      *row.sampler = VK_NULL_HANDLE;
      ok = false;
    }
  }
  return ok;
}

void Samplers::Destroy(const Context& ctx) {
  for (VkSampler* sampler : {&material, &environment, &linearClamp, &nearestClamp, &pixel, &linearLevel0, &shadow}) {
    // Vulkan requires that submitted work using the sampler has finished. The null written
    // afterwards makes a repeated Destroy do nothing.
    if (*sampler) vkDestroySampler(ctx.device, *sampler, nullptr);
    *sampler = VK_NULL_HANDLE;
  }
}

}  // namespace qv::vk
