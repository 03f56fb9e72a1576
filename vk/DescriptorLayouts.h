#pragma once
// The renderer's shared descriptor interface (VkDescriptors.cpp, VkRendererInit.cpp): the scene
// set layout (bindings 0 to 27, the bindless array at 27), the post set layout (four sampled
// images) and the two pipeline layouts built on them with a 128-byte push block, the mesh
// pipelines' (scene set) and the full-screen passes' (post set, then scene set).
#include "vk/Context.h"

namespace qv::vk {

struct DescriptorLayouts {
  VkDescriptorSetLayout scene = VK_NULL_HANDLE;
  VkDescriptorSetLayout post = VK_NULL_HANDLE;
  VkPipelineLayout meshPipeline = VK_NULL_HANDLE;
  VkPipelineLayout postPipeline = VK_NULL_HANDLE;
};

}  // namespace qv::vk
