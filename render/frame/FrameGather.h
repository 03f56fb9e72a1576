#pragma once
// Gather: every entity with WorldTransform and MeshRenderer becomes a DrawItem, with its level
// of detail, motion history and draw signature. When the signatures equal last frame's, the
// batches built then are kept and only moved items' matrices are refreshed (the fast path);
// otherwise the drawn items, instanced batches and deforming list are rebuilt. The result is a
// `GatheredFrame` every later step reads and none changes.
//
// Main thread; the per-entity work fans out to the worker pool. GPU-free, shared by both
// renderers: a renderer describes its mesh parts through the `DescribePart` it constructs this
// with.
#include <array>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>

#include "render/frame/DrawItems.h"

namespace qv {

class Scene;
struct Camera;

/// Gather's output for one frame. Item indices are positions in `items`; the model matrix
/// arrays run parallel to it.
struct GatheredFrame {
  std::vector<DrawItem> items;
  std::vector<glm::mat4> modelMatrices, prevModelMatrices;
  /// Items with a Skin or MorphWeights, drawn one by one.
  std::vector<uint32_t> deformingItems;
  /// Instanced batches; `batchSortedItems` holds each batch's items in item order, and
  /// `batchOrder` the batches by material id, then mesh id.
  std::vector<DrawBatch> batches;
  std::vector<uint32_t> batchSortedItems;
  std::vector<uint32_t> batchOrder;
  /// Opaque parts of meshes with clusters, when virtual geometry is on.
  std::vector<VgInstance> vgInstances;
  /// Virtual-geometry parts that went to the batches instead: their command slots would have
  /// passed kMaxVgCommandSlots.
  bool vgOverflow = false;
  /// True when every entity drew what it drew last frame: items, batches and lists are last
  /// frame's, and only matrices in [changedFirst, changedEnd) were rewritten.
  bool unchanged = false;
  uint32_t changedFirst = 0, changedEnd = 0;
  /// Items drawn with a coarser level of detail.
  uint32_t lodReduced = 0;
  /// Visible entities left out for a non-finite world matrix (NaN or infinite: one would put NaN
  /// into every pixel it covers), for the renderer to warn about.
  std::vector<Entity> nonFinite;
};

/// The gather settings of a frame (from the render settings).
struct GatherOptions {
  bool lods = true;
  float lodBias = 1.0f;         // larger moves to coarser levels sooner; at least 0.01 is used
  bool virtualGeometry = true;  // parts of meshes with clusters become VgInstances
  /// Meshes whose clusters the renderer cannot draw, sorted by address with std::less (none when null): their
  /// parts go to the batches and are drawn whole. The list only grows during a level.
  const std::vector<const Mesh*>* wholeMeshes = nullptr;
};

class FrameGather {
 public:
  /// Frames between sweeps of stale motion-history slots.
  static constexpr uint64_t kHistorySweepFrames = 120;
  /// Entries per parallel gather chunk.
  static constexpr size_t kGatherGrain = 256;
  /// Command slots (20 bytes each) the virtual-geometry instances of a frame may need at most:
  /// 1 GiB of commands. Every instance counts its clusters once per view set (6).
  static constexpr uint64_t kMaxVgCommandSlots = (uint64_t{1} << 30) / 20;

  explicit FrameGather(DescribePart describe) : describe_(describe) {}
  FrameGather(const FrameGather&) = delete;
  FrameGather& operator=(const FrameGather&) = delete;

  /// Gathers the scene for frame `frameCounter`, which must grow by one each frame for the
  /// motion history to see a previous frame.
  const GatheredFrame& Gather(const Scene& scene, const Camera& camera, const GatherOptions& options,
                              uint64_t frameCounter);
  const GatheredFrame& Frame() const { return frame_; }
  /// Sorts this frame's gathered items into batches and virtual-geometry instances again with
  /// other options (a mesh's clusters were refused after the gather), the motion history as the
  /// gather left it.
  const GatheredFrame& Regroup(const GatherOptions& options);

  /// Drops the mesh-derived items (streaming changed the scene, virtual geometry switched): the
  /// next frame rebuilds its batches.
  void ResetMeshCaches() {
    // Everything built from the items goes with them: a next frame without entities has the
    // same (empty) signatures as the cleared ones and would keep these otherwise.
    frame_ = GatheredFrame{};
    signatures_[1].clear();
  }
  /// Drops everything of the previous level: the next frame rebuilds and has no motion.
  void ResetLevel();
  /// Releases the references into the scene (renderer shutdown).
  void Clear();

  /// The history slot of an entity; a default slot when the entity was never gathered.
  const MotionHistory& History(Entity e) const;

 private:
  struct Entry {
    Entity entity;
    const WorldTransform* world;
    const MeshRenderer* renderer;
  };
  struct BatchSlot {
    const Mesh* mesh = nullptr;
    const Material* material = nullptr;
    uint32_t batchPlusOne = 0;  // 0 = empty
  };

  void GatherJob(const Scene& scene, const Camera& camera, const GatherOptions& options, uint64_t frameCounter,
                 size_t begin, size_t end);
  BatchSlot& FindBatch(const Mesh* mesh, const Material* material);
  void Rebuild(const GatherOptions& options);
  void SortBatches();

  DescribePart describe_;
  GatheredFrame frame_;
  // Per entity of this frame, in view order: the entry, its item, its previous model matrix and
  // whether its matrices must be uploaded.
  std::vector<Entry> entries_;
  std::vector<DrawItem> entryItems_;
  std::vector<glm::mat4> entryPrevModels_;
  std::vector<uint8_t> entryChanged_;
  std::vector<MotionHistory> motionHistory_;
  std::array<std::vector<DrawSignature>, 2> signatures_;  // [0] this frame, [1] the previous one
  // Open-addressed (mesh, material) -> batch table of the last rebuild, at most half full.
  std::vector<BatchSlot> batchTable_;
  std::vector<std::pair<uint32_t, uint32_t>> itemBatchPairs_;
  // Counts entities coming to rest; each period of rest gets the next value as its static id.
  std::atomic<uint32_t> staticCounter_{0};
  float lodFactor_ = 2.0f;
  bool builtVirtualGeometry_ = true;  // the setting the batches were last rebuilt with
  size_t builtWholeMeshes_ = 0;       // and the number of meshes drawn whole
};

}  // namespace qv
