#pragma once
// Reaches the renderer's private frame steps so tests can run one step on a scene.
#include "render/Renderer.h"

namespace qv {

struct RendererTestAccess {
  /// Advances the frame counter and gathers, as a rasterised frame does.
  static void GatherFrame(Renderer& r, const Scene& scene, const Camera& camera) {
    r.stats_ = RenderStats{};
    ++r.frameCounter_;
    r.Gather(scene, camera);
  }
  static const std::vector<DrawItem>& Items(const Renderer& r) { return r.items_; }
  static const std::vector<DrawBatch>& Batches(const Renderer& r) { return r.batches_; }
  static const std::vector<uint32_t>& Deforming(const Renderer& r) { return r.deformingItems_; }
  static const std::vector<uint32_t>& BatchSortedItems(const Renderer& r) { return r.batchSortedItems_; }
  static const std::vector<glm::mat4>& Models(const Renderer& r) { return r.modelMatrices_; }
  static const std::vector<glm::mat4>& PreviousModels(const Renderer& r) { return r.prevModelMatrices_; }
  static bool Unchanged(const Renderer& r) { return r.unchanged_; }
  static std::pair<uint32_t, uint32_t> ChangedRange(const Renderer& r) { return {r.changedFirst_, r.changedEnd_}; }
  static const MotionHistory& History(const Renderer& r, Entity e) { return r.motionHistory_[EntityIndex(e)]; }
  static const RenderStats& Stats(const Renderer& r) { return r.stats_; }
  static size_t BloomLevels(const Renderer& r) { return r.targets_.bloomColor.size(); }
  static uint32_t MsaaFramebuffer(const Renderer& r) { return r.targets_.msaaFbo; }
  static uint32_t SceneFramebuffer(const Renderer& r) { return r.targets_.sceneFbo; }
};

}  // namespace qv
