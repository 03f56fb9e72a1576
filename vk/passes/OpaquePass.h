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
// it (set at binding, `BindLitPipeline`); and the variants of it that the instanced runs draw
// with (render/frame/LitVariants.h), each made on a thread of its own when a frame first asks.
// Main thread.
#include <future>

#include "render/frame/DrawLists.h"
#include "render/frame/LitVariants.h"
#include "vk/Context.h"
#include "vk/passes/SceneRendering.h"

namespace qv {

class VkRenderer;

namespace vk {

/// The pipelines of a list's instanced runs, by whether the run's material has a normal map, and
/// which of them the list drew with.
struct LitRunPipelines {
  VkPipeline normalMapped = VK_NULL_HANDLE;
  VkPipeline plain = VK_NULL_HANDLE;
  bool drewMapped = false, drewPlain = false;
  VkPipeline For(bool mapped) const { return mapped ? normalMapped : plain; }
};

class OpaquePass {
 public:
  OpaquePass() = default;
  OpaquePass(const OpaquePass&) = delete;
  OpaquePass& operator=(const OpaquePass&) = delete;

  /// Makes the pipelines for `targets`; each set's call may run on a thread of its own.
  bool Init(VkRenderer& renderer, SceneTargetSet targets);
  /// Inside an open scene rendering with the mesh buffers bound. `depthFilled`: the depth
  /// pre-pass drew this same list into the depth loaded, so only the nearest surface of each
  /// pixel passes and nothing writes depth; with writes on, a shader that can discard makes the
  /// rasterizer shade every fragment before its depth test.
  /// `targets`: the set the open rendering writes. `omissions`: the frame's
  /// (`FrameLitOmissions`), which the instanced runs leave out with kLitNoTangent for materials
  /// without a normal map.
  void Record(VkRenderer& renderer, VkCommandBuffer cmd, const DrawList& list, SceneTargetSet targets,
              bool shadingRates, bool depthFilled, uint32_t omissions);
  void Shutdown(Context& ctx);
  /// The pipeline for a rendering of `targets`; its depth writes are set at binding
  /// (`BindLitPipeline`).
  VkPipeline Pipeline(SceneTargetSet targets) const { return variants_[targets][0]; }
  /// The variant leaving out `omissions` for `targets`: the first call that asks starts making
  /// it on a thread of its own, and until it is made (or when it failed) the full pipeline
  /// stands in, which draws the same picture.
  VkPipeline Variant(VkRenderer& renderer, SceneTargetSet targets, uint32_t omissions);
  /// Whether the instanced runs draw with the variants (on unless a test compares them with the
  /// full pipeline); `wait`: a frame waits for the variants it asks for (tests).
  void UseVariants(bool on, bool wait = false) {
    useVariants_ = on;
    waitForVariants_ = wait;
  }
  /// The variants the last Record drew with: bit `omissions` for each.
  uint32_t VariantsDrawn() const { return variantsDrawn_; }

 private:
  static VkPipeline Create(VkRenderer& renderer, SceneTargetSet targets, uint32_t omissions);

  // By set, then by omissions; [set][0] is the full pipeline.
  VkPipeline variants_[kSceneTargetSets][kLitOmissionCount] = {};
  std::future<VkPipeline> making_[kSceneTargetSets][kLitOmissionCount];
  bool useVariants_ = true;
  bool waitForVariants_ = false;
  uint32_t variantsDrawn_ = 0;
};

}  // namespace vk
}  // namespace qv
