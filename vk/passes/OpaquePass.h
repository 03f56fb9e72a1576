#pragma once
// Lit opaque surfaces: the camera's opaque draw list (deforming items part by part, the others
// as instanced runs of their batches) and the camera's cluster runs, inside the main pass's
// rendering after the sky, at the prepared shading rates when there are any.
//
// Reads: the camera's opaque draw list and cluster runs, the shared mesh buffers, the camera
// scene set (lights, shadow maps, environment, ambient occlusion), the shading-rate image.
// Writes: the scene colour targets of the rendering's set and the scene depth (unless the
// pre-pass filled it).
// Owns the lit mesh pipeline of each set of scene targets, which the mirror pass and the cut-out
// sprites draw with too: it writes depth, or with the pre-pass's depth loaded only tests against
// it (set at binding, `BindLitPipeline`).
// Main thread.
#include "render/frame/DrawLists.h"
#include "vk/Context.h"
#include "vk/passes/SceneRendering.h"

namespace qv {

class VkRenderer;

namespace vk {

class OpaquePass {
 public:
  /// Makes the pipelines for `targets`; each set's call may run on a thread of its own.
  bool Init(VkRenderer& renderer, SceneTargetSet targets);
  /// Inside an open scene rendering with the mesh buffers bound. `depthFilled`: the depth
  /// pre-pass drew this same list into the depth loaded, so only the nearest surface of each
  /// pixel passes and nothing writes depth; with writes on, a shader that can discard makes the
  /// rasterizer shade every fragment before its depth test.
  /// `targets`: the set the open rendering writes.
  void Record(VkRenderer& renderer, VkCommandBuffer cmd, const DrawList& list, SceneTargetSet targets,
              bool shadingRates, bool depthFilled);
  void Shutdown(Context& ctx);
  /// The pipeline for a rendering of `targets`; its depth writes are set at binding
  /// (`BindLitPipeline`).
  VkPipeline Pipeline(SceneTargetSet targets) const { return pipelines_[targets]; }

 private:
  VkPipeline pipelines_[kSceneTargetSets] = {};
};

}  // namespace vk
}  // namespace qv
