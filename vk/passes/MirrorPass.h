#pragma once
// The planar mirror's view at half the render size: the sky, then the opaque items the shared
// mirror list holds (what the reflected view sees in front of the mirror, the mirror itself
// left out), front faces culled since the reflection turns the winding round. The main pass's
// mirror material samples the result.
//
// Reads: the mirror draw list, the shared mesh buffers, the mirror scene set.
// Writes: the mirror's colour, its normal and motion and its depth (shader-read-only afterwards):
// the lit set of scene targets, as nothing reads the mirror's reflection inputs.
// Owns nothing: it draws with the sky and lit mesh pipelines of that set, into the renderer's
// mirror targets. Main thread.
#include "render/frame/DrawLists.h"
#include "vk/Context.h"
#include "vk/passes/SceneRendering.h"

namespace qv {

class VkRenderer;

namespace vk {

class MirrorPass {
 public:
  /// The targets the sky and opaque pipelines must be made for.
  static constexpr SceneTargetSet kTargets = kLitSceneTargets;
  void Record(VkRenderer& renderer, VkCommandBuffer cmd, const DrawList& list, VkPipeline sky, VkPipeline opaque);
};

}  // namespace vk
}  // namespace qv
