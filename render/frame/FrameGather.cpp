/*
 * Turns the scene's mesh entities into flat items and groups their opaque parts into instanced
 * batches or cluster instances. Gather collects the entries, lets GatherJob fill the per-entry
 * arrays in parallel and compares the new signatures with last frame's. Equal signatures keep the
 * batches and rewrite only matrices that changed; otherwise Rebuild regroups everything and
 * SortBatches lays the result out. The entry arrays outlive Gather so that Regroup can repeat
 * those last two steps with other options.
 */
#include "render/frame/FrameGather.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "app/core/WorkerPool.h"
#include "render/frame/FrameView.h"
#include "scene/Camera.h"
#include "scene/Scene.h"

namespace qv {
namespace {

constexpr uint64_t kMeshMix = 0x9e3779b97f4a7c15ull;
constexpr uint64_t kMaterialMix = 0xc2b2ae3d27d4eb4full;

uint64_t Address(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// Any element unequal or unordered (NaN) counts as a change.
bool MatrixChanged(const glm::mat4& a, const glm::mat4& b) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      if (!(a[c][r] == b[c][r])) return true;
    }
  }
  return false;
}

// Stands for the whole list when Gather looks for changes: the list only grows within a level, so
// an equal count means equal contents.
size_t WholeMeshCount(const GatherOptions& options) { return options.wholeMeshes ? options.wholeMeshes->size() : 0; }

bool DrawnWhole(const GatherOptions& options, const Mesh* mesh) {
  return options.wholeMeshes &&
         std::binary_search(options.wholeMeshes->begin(), options.wholeMeshes->end(), mesh, std::less<const Mesh*>());
}

}  // namespace

// Linear probing: returns the pair's slot, or the empty slot where it belongs, which the caller
// fills. The mask needs a power-of-two table size, and a search for a new pair ends only at an
// empty slot; Rebuild starts at 256 and doubles before the table passes half full.
FrameGather::BatchSlot& FrameGather::FindBatch(const Mesh* mesh, const Material* material) {
  const uint64_t h = (Address(mesh) * kMeshMix) ^ (Address(material) * kMaterialMix);
  const size_t mask = batchTable_.size() - 1;
  size_t slot = static_cast<size_t>(h ^ (h >> 31)) & mask;
  while (batchTable_[slot].batchPlusOne != 0 &&
         !(batchTable_[slot].mesh == mesh && batchTable_[slot].material == material)) {
    slot = (slot + 1) & mask;
  }
  return batchTable_[slot];
}

const MotionHistory& FrameGather::History(Entity e) const {
  static const MotionHistory kNone{};
  const uint32_t index = EntityIndex(e);
  return index < motionHistory_.size() ? motionHistory_[index] : kNone;
}

void FrameGather::ResetLevel() {
  ResetMeshCaches();
  // The motion history and last frame's signatures: the first frame of a level rebuilds.
  motionHistory_.clear();
  signatures_[1].clear();
}

void FrameGather::Clear() {
  frame_.items.clear();
  entries_.clear();
}

const GatheredFrame& FrameGather::Gather(const Scene& scene, const Camera& camera, const GatherOptions& options,
                                         uint64_t frameCounter) {
  GatheredFrame& f = frame_;
  f.items.clear();
  f.lodReduced = 0;
  entries_.clear();
  uint32_t largestIndex = 0;
  const auto view = scene.registry.View<WorldTransform, MeshRenderer>();
  for (Entity e : view) {
    entries_.push_back({e, &view.Get<WorldTransform>(e), &view.Get<MeshRenderer>(e)});
    largestIndex = std::max(largestIndex, EntityIndex(e));
  }
  // Grown before the fan-out, since the jobs hold references into it. A size of 256 with index 300
  // becomes 512, with index 1000 it becomes 1001.
  if (!entries_.empty() && largestIndex >= motionHistory_.size()) {
    motionHistory_.resize(std::max<size_t>(2 * motionHistory_.size(), largestIndex + 1));
  }
  const size_t n = entries_.size();
  entryItems_.resize(n);
  entryPrevModels_.resize(n);
  entryChanged_.resize(n);
  signatures_[0].assign(n, DrawSignature{});
  lodFactor_ = 2.0f / std::max(0.01f, options.lodBias);

  // Each job writes only the array elements of its own entries and the history slots of its own
  // entities, so the jobs share no lock.
  WorkerPool::Instance().ParallelFor(
      n, kGatherGrain, [&](size_t begin, size_t end) { GatherJob(scene, camera, options, frameCounter, begin, end); });

  f.nonFinite.clear();
  for (size_t i = 0; i < n; ++i) {
    const Entry& entry = entries_[i];
    if (!entryItems_[i].drawn && entry.renderer->visible && !FiniteMatrix(entry.world->matrix) &&
        !scene.registry.TryGet<Template>(entry.entity))
      f.nonFinite.push_back(entry.entity);
  }

  // Switching virtual geometry moves parts between the batches and the instances.
  f.unchanged = signatures_[0] == signatures_[1] && options.virtualGeometry == builtVirtualGeometry_ &&
                WholeMeshCount(options) == builtWholeMeshes_;
  // From here [1] holds this frame's signatures for the next Gather to compare with.
  std::swap(signatures_[0], signatures_[1]);

  if (f.unchanged) {
    // Same parts everywhere: item indices, batches and lists stay; refresh moved matrices only.
    f.changedFirst = f.changedEnd = 0;
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      const DrawItem& item = entryItems_[i];
      if (!item.drawn) continue;
      const uint32_t index = static_cast<uint32_t>(f.items.size());
      f.items.push_back(item);
      if (item.lodIndex != 0) ++f.lodReduced;
      if (entryChanged_[i]) {
        f.modelMatrices[index] = *item.world;
        f.prevModelMatrices[index] = entryPrevModels_[i];
        // One range covers all changed items, untouched ones between them included: changes at 3
        // and 90 give [3, 91).
        f.changedFirst = any ? std::min(f.changedFirst, index) : index;
        f.changedEnd = index + 1;
        any = true;
      }
    }
  } else {
    Rebuild(options);
  }

  if (frameCounter % kHistorySweepFrames == 0) {
    for (MotionHistory& history : motionHistory_) {
      if (history.lastFrameSeen != frameCounter) history = MotionHistory{};
    }
  }

  if (!f.unchanged) SortBatches();
  return f;
}

// Works from the entry arrays of the last Gather, so the components they point to must still be in
// place. The frame counts as changed because parts may move between batches and cluster instances.
const GatheredFrame& FrameGather::Regroup(const GatherOptions& options) {
  frame_.items.clear();
  frame_.lodReduced = 0;
  frame_.unchanged = false;
  Rebuild(options);
  SortBatches();
  return frame_;
}

// Records the options the batches depend on, for the next Gather to compare. Needs `items` and
// `lodReduced` reset by the caller, and leaves every batch's `first` and `count` at 0 for
// SortBatches to fill.
void FrameGather::Rebuild(const GatherOptions& options) {
  builtVirtualGeometry_ = options.virtualGeometry;
  builtWholeMeshes_ = WholeMeshCount(options);
  GatheredFrame& f = frame_;
  f.vgOverflow = false;
  uint64_t vgSlots = 0;
  f.modelMatrices.clear();
  f.prevModelMatrices.clear();
  f.deformingItems.clear();
  f.batches.clear();
  f.batchSortedItems.clear();
  f.batchOrder.clear();
  f.vgInstances.clear();
  f.changedFirst = f.changedEnd = 0;
  itemBatchPairs_.clear();
  if (batchTable_.empty()) batchTable_.resize(256);
  std::fill(batchTable_.begin(), batchTable_.end(), BatchSlot{});
  for (size_t i = 0; i < entries_.size(); ++i) {
    const DrawItem& item = entryItems_[i];
    if (!item.drawn) continue;
    const uint32_t index = static_cast<uint32_t>(f.items.size());
    f.items.push_back(item);
    f.modelMatrices.push_back(*item.world);
    f.prevModelMatrices.push_back(entryPrevModels_[i]);
    if (item.lodIndex != 0) ++f.lodReduced;
    if (item.deforming) {
      f.deformingItems.push_back(index);
      continue;
    }
    for (const MeshPart& part : *item.parts) {
      const PartShape shape = describe_(part);
      if (!shape.hasMesh || shape.transparent) continue;
      if (options.virtualGeometry && shape.clusterCount > 0 && !DrawnWhole(options, part.mesh.get())) {
        // Counted in 64 bits and kept only when it fits: a part of 1000 clusters takes 6000 slots,
        // while a refused one leaves the total as it was, so a smaller part after it can still
        // fit.
        const uint64_t slots = vgSlots + uint64_t{shape.clusterCount} * 6;
        if (slots <= kMaxVgCommandSlots) {
          vgSlots = slots;
          f.vgInstances.push_back({part.mesh, part.material.get(), index});
          continue;
        }
        f.vgOverflow = true;  // drawn whole, as an ordinary batch
      }
      const Mesh* mesh = part.mesh.get();
      const Material* material = part.material.get();
      BatchSlot* slot = &FindBatch(mesh, material);
      if (slot->batchPlusOne == 0) {
        // Keeps the table at most half full: 128 batches fit in 256 slots, and the 129th makes it
        // 512. Slot positions depend on the size, so the existing batches are entered again and
        // the new pair's slot is looked up afresh.
        if (batchTable_.size() < 2 * f.batches.size() + 2) {
          batchTable_.assign(batchTable_.size() * 2, BatchSlot{});
          for (uint32_t b = 0; b < f.batches.size(); ++b) {
            FindBatch(f.batches[b].mesh, f.batches[b].material) = {f.batches[b].mesh, f.batches[b].material, b + 1};
          }
          slot = &FindBatch(mesh, material);
        }
        f.batches.push_back({mesh, material, 0, 0, shape});
        *slot = {mesh, material, static_cast<uint32_t>(f.batches.size())};
      }
      // An item with two parts of the same pair is entered twice and so becomes two instances.
      itemBatchPairs_.emplace_back(index, slot->batchPlusOne - 1);
    }
  }
}

void FrameGather::SortBatches() {
  GatheredFrame& f = frame_;
  // Counting sort by batch: items keep their item order inside a batch.
  for (const auto& [item, batch] : itemBatchPairs_) ++f.batches[batch].count;
  // Turns the counts into start positions, 2, 3 and 1 giving 0, 2 and 5, then zeroes them to serve
  // as write cursors below, which bring them back to the full count.
  uint32_t first = 0;
  for (DrawBatch& batch : f.batches) {
    batch.first = first;
    first += batch.count;
    batch.count = 0;
  }
  f.batchSortedItems.resize(itemBatchPairs_.size());
  for (const auto& [item, batch] : itemBatchPairs_) {
    DrawBatch& b = f.batches[batch];
    f.batchSortedItems[b.first + b.count++] = item;
  }
  // Ids, not addresses: the order, and with it the picture where depths are equal, is the same
  // in every run that builds the same resources in the same order.
  f.batchOrder.resize(f.batches.size());
  for (uint32_t b = 0; b < f.batchOrder.size(); ++b) f.batchOrder[b] = b;
  std::sort(f.batchOrder.begin(), f.batchOrder.end(), [&f](uint32_t a, uint32_t b) {
    const PartShape& x = f.batches[a].shape;
    const PartShape& y = f.batches[b].shape;
    if (x.materialId != y.materialId) return x.materialId < y.materialId;
    return x.meshId < y.meshId;
  });
}

// Fills item, signature, previous matrix and upload flag for the entries [begin, end). The history
// advances for undrawn entities too, so one that is shown again still has its motion.
void FrameGather::GatherJob(const Scene& scene, const Camera& camera, const GatherOptions& options,
                            uint64_t frameCounter, size_t begin, size_t end) {
  const Registry& registry = scene.registry;
  for (size_t i = begin; i < end; ++i) {
    const Entry& entry = entries_[i];
    const Entity e = entry.entity;
    const glm::mat4& m = entry.world->matrix;
    const MeshRenderer& renderer = *entry.renderer;

    const bool skinned = registry.TryGet<Skin>(e) != nullptr;
    const bool deforming = skinned || registry.TryGet<MorphWeights>(e) != nullptr;

    MotionHistory& h = motionHistory_[EntityIndex(e)];
    // A slot taken over by this entity has no last frame, whatever the frame counter is (on the
    // process's first frame a "last seen 0" would otherwise pass for the previous frame).
    const bool fresh = h.entity != e;
    if (fresh) h = MotionHistory{e, glm::mat4(0.0f), 0, 0, 0};
    // Read before AdvanceRest can overwrite lastWorld. Without a record from the frame just
    // before, the current matrix stands in, which means no motion.
    const glm::mat4 previous = !fresh && h.lastFrameSeen + 1 == frameCounter ? h.lastWorld : m;
    h.lastFrameSeen = frameCounter;
    AdvanceRest(h.lastWorld, h.stableFrames, h.staticId, m, deforming || MatrixChanged(m, h.lastWorld),
                [this] { return static_cast<int32_t>(staticCounter_.fetch_add(1) + 1); });
    entryPrevModels_[i] = previous;
    // An entity that stops moving still uploads its matrices for one more frame.
    entryChanged_[i] = deforming || h.stableFrames < 2;

    DrawItem& item = entryItems_[i];
    item = DrawItem{};
    item.entity = e;
    item.drawn = renderer.visible && registry.TryGet<Template>(e) == nullptr && FiniteMatrix(m);
    // Kind 0 without parts: a hidden entity compares equal from frame to frame, and showing it
    // changes the signature.
    signatures_[0][i] = {e, nullptr, 0, 0};
    if (!item.drawn) continue;

    item.world = &m;
    item.renderer = &renderer;
    item.parts = &renderer.parts;
    item.deforming = deforming;
    item.castsShadows = renderer.castShadows;
    const glm::vec3 origin(m[3]);
    item.cameraDistance2 = glm::dot(origin - camera.position, origin - camera.position);
    // Starts inverted, so an item without any mesh ends with hi below lo and gets no valid box.
    glm::vec3 lo(1e30f), hi(-1e30f);
    for (const MeshPart& part : renderer.parts) {
      const PartShape shape = describe_(part);
      if (shape.transparent) item.hasTransparent = 1;
      if (shape.cameraCutout) item.hasCameraCutout = 1;
      if (shape.hasMesh) {
        lo = glm::min(lo, shape.boundsMin);
        hi = glm::max(hi, shape.boundsMax);
      }
    }
    item.boxValid = !skinned && hi.x >= lo.x;
    if (item.boxValid) {
      const glm::vec3 center = (lo + hi) * 0.5f;
      const glm::vec3 half = (hi - lo) * 0.5f;
      item.boxCenter = glm::vec3(m * glm::vec4(center, 1.0f));
      // The half size of the world-aligned box is the absolute matrix times the object's half
      // size: turned 90 degrees about Z, (2, 1, 0) becomes (1, 2, 0), where signed columns would
      // give a negative extent.
      const glm::mat3 absolute(glm::abs(glm::vec3(m[0])), glm::abs(glm::vec3(m[1])), glm::abs(glm::vec3(m[2])));
      item.boxHalfExtents = absolute * half;
      if (options.lods && !deforming && !renderer.lods.empty()) {
        const float distance = glm::length(camera.position - item.boxCenter);
        const float halfHeight = camera.orthographic
                                     ? camera.orthoSize * 0.5f
                                     : std::tan(camera.fov * 0.01745329f * 0.5f) * std::max(0.001f, distance);
        // The box's diagonal over the view height, divided by the LOD bias. Half extents of length
        // 1 at distance 10, with a 90 degree field of view and bias 1, give 1 * 2 / (2 * 10) =
        // 0.1; bias 2 gives 0.05.
        const float screen = glm::length(item.boxHalfExtents) * lodFactor_ / (2.0f * halfHeight);
        // Thresholds have to fall from level to level, as the first that does not exceed `screen`
        // ends the search: 0.5, 0.2 and 0.05 at a screen size of 0.1 select the second level,
        // lodIndex 2.
        for (size_t lod = 0; lod < renderer.lods.size(); ++lod) {
          if (!(renderer.lods[lod].screenThreshold > screen)) break;
          item.parts = &renderer.lods[lod].parts;
          item.lodIndex = static_cast<uint8_t>(lod + 1);
        }
      }
    }

    // The parts' addresses: the batches hold pointers, so another resource must rebuild them.
    uint64_t hash = 0;
    for (const MeshPart& part : *item.parts) {
      const bool transparent = describe_(part).transparent;
      const uint64_t w = (Address(part.material.get()) * kMaterialMix) ^ (Address(part.mesh.get()) * kMeshMix) ^
                         (transparent ? 1u : 0u);
      // Multiplying after each part makes the order of the parts count.
      hash = (hash ^ (w >> 31) ^ w) * 0x100000001b3ull;
    }
    signatures_[0][i] = {e, item.parts, hash,
                         static_cast<uint8_t>(1 + (deforming ? 2 : 0) + (item.hasTransparent ? 4 : 0))};
  }
}

}  // namespace qv
