#pragma once
// What the passes that draw the scene's meshes share: the four colour targets and depth they
// render into, opened as one rendering with the view's scene set and the shared mesh buffers
// bound, and the formats and fixed state of their mesh pipelines. Main thread.
#include <vector>

#include "vk/Context.h"

namespace qv::vk {

/// Which of the scene's four colour targets (lit colour, normal and motion, reflection,
/// reflection weight) a rendering writes: all four while screen-space reflections read the last
/// two, else the first two alone. A software device blends and stores every bound target per
/// fragment, so a target nothing reads costs as much as one that is read. Pipelines are made per
/// set, as a rendering and its pipelines must name the same targets.
enum SceneTargetSet : int { kAllSceneTargets = 0, kLitSceneTargets = 1, kSceneTargetSets = 2 };
/// The formats of the set's colour targets, in attachment order.
const std::vector<VkFormat>& SceneTargetFormats(SceneTargetSet set);
inline constexpr VkFormat kSceneDepthFormat = VK_FORMAT_D32_SFLOAT;

/// Depth from sampled (read-only) to attachment layout: the tests wait for the reads.
void DepthToAttachment(VkCommandBuffer cmd, VkImage image);

struct SceneAttachments {
  VkImageView color[4];
  VkImageView depth;
  VkExtent2D extent;
  VkImageView shadingRate = VK_NULL_HANDLE;   // one rate per 16 x 16 pixels, when prepared
  SceneTargetSet targets = kAllSceneTargets;  // the first two of `color` alone with the lit set
};

struct SceneBinding {
  VkPipelineLayout layout;
  VkDescriptorSet set;
  VkBuffer vertices, indices;
};

/// Binds one of the lit mesh pipelines, whose depth writes are set while recording, and sets
/// them. One pipeline serves draws with and without depth writes: a software device translates
/// and optimises the big mesh shaders for every pipeline it makes, a third of a second apiece.
void BindLitPipeline(VkCommandBuffer cmd, VkPipeline pipeline, bool depthWrite);

/// Opens a rendering over the set's colour targets and the depth buffer (colours loaded or left,
/// depth loaded or cleared to 1), binds the view's scene set and the shared mesh buffers, and
/// draws the sky first when a sky pipeline is given.
void OpenScene(VkCommandBuffer cmd, const SceneAttachments& a, const SceneBinding& b, bool loadColor, bool loadDepth,
               VkPipeline sky);

}  // namespace qv::vk
