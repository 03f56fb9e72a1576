#pragma once
// Blended and glass surfaces, back to front: the transparent parts of the camera's items that
// have any (the shared transparent order, farthest first), blended over the lit colour; glass
// writes depth and samples the scene-colour copy the main pass makes before it.
//
// Reads: the transparent order, the shared mesh buffers, the camera scene set, the scene-colour
// copy (glass).
// Writes: the lit colour target (blended) and, for glass, the scene depth.
// Owns, for each set of scene targets, the pipeline both draw with, colour blended into the lit
// colour alone: blended parts without depth writes, glass with them (set at binding,
// `BindLitPipeline`). Main thread.
#include <cstdint>
#include <vector>

#include "vk/Context.h"
#include "vk/passes/SceneRendering.h"

namespace qv {

class VkRenderer;

namespace vk {

class TransparentPass {
 public:
  /// Makes the pipelines for `targets`; each set's call may run on a thread of its own.
  bool Init(VkRenderer& renderer, SceneTargetSet targets);
  /// Whether a part of `items` is glass: it shows the scene behind it, which must be copied first.
  bool NeedsSceneColor(const VkRenderer& renderer, const std::vector<uint32_t>& items) const;
  /// Inside an open scene rendering of the `targets` set with the mesh buffers bound.
  void Record(VkRenderer& renderer, VkCommandBuffer cmd, const std::vector<uint32_t>& items, SceneTargetSet targets);
  void Shutdown(Context& ctx);
  /// For a rendering of the `targets` set; its depth writes are set at binding
  /// (`BindLitPipeline`): off for blended parts, on for glass.
  VkPipeline Pipeline(SceneTargetSet targets) const { return pipelines_[targets]; }

 private:
  VkPipeline pipelines_[kSceneTargetSets] = {};
};

}  // namespace vk
}  // namespace qv
