#pragma once
// The size-dependent targets several passes share (made by VkTargets.cpp when the render size
// or the output changes): the lit picture and its G-buffer companions at render size, written
// by the main pass and read by the screen-space effects; the depth buffer and its copy for
// contact shadows; the scene-colour copy glass samples with its mips; the mirror's half-size
// view. Colour targets rest in SHADER_READ_ONLY_OPTIMAL between passes, depth in
// DEPTH_READ_ONLY_OPTIMAL.
#include "vk/Context.h"

namespace qv::vk {

struct SceneTargets {
  Image litColor, normalMotion, reflection, reflectionWeight, depth, depthCopy, colorCopy;
  Image mirrorColor, mirrorNormal, mirrorDepth;
  /// This frame's render size: the render-size targets' extent.
  VkExtent2D renderSize{0, 0};
};

}  // namespace qv::vk
