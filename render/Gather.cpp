// Gather: every entity with WorldTransform and MeshRenderer becomes a DrawItem, with its level
// of detail, motion history and draw signature. When the signatures equal last frame's, the
// batches built then are kept and only moved items' matrices are refreshed (the fast path);
// otherwise the drawn items, instanced batches and deforming list are rebuilt.
//
// Inputs: the scene, the camera, settings lods / lod_bias / virtual_geometry, the frame counter.
// Outputs: items_, model and previous model matrices, deforming items, batches (sorted items and
// batch order), virtual-geometry instances, the changed range and the unchanged flag.
#include <algorithm>
#include <cmath>

#include "app/Camera.h"
#include "app/WorkerPool.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/Renderer.h"
#include "scene/Scene.h"

namespace qv {
namespace {

constexpr uint64_t kMeshMix = 0x9e3779b97f4a7c15ull;
constexpr uint64_t kMaterialMix = 0xc2b2ae3d27d4eb4full;

uint64_t Address(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

bool IsTransparent(const Material* material) {
  return material && (material->alphaMode == Material::kBlend || material->transmission > 0.0f);
}

// Any element unequal or unordered (NaN) counts as a change.
bool MatrixChanged(const glm::mat4& a, const glm::mat4& b) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      if (!(a[c][r] == b[c][r])) return true;
    }
  }
  return false;
}

}  // namespace

Renderer::BatchSlot& Renderer::FindBatch(const Mesh* mesh, const Material* material) {
  const uint64_t h = (Address(mesh) * kMeshMix) ^ (Address(material) * kMaterialMix);
  const size_t mask = batchTable_.size() - 1;
  size_t slot = static_cast<size_t>(h ^ (h >> 31)) & mask;
  while (batchTable_[slot].batchPlusOne != 0 &&
         !(batchTable_[slot].mesh == mesh && batchTable_[slot].material == material)) {
    slot = (slot + 1) & mask;
  }
  return batchTable_[slot];
}

void Renderer::Gather(const Scene& scene, const Camera& camera) {
  items_.clear();
  entries_.clear();
  uint32_t largestIndex = 0;
  const auto view = scene.registry.View<WorldTransform, MeshRenderer>();
  for (Entity e : view) {
    entries_.push_back({e, &view.Get<WorldTransform>(e), &view.Get<MeshRenderer>(e)});
    largestIndex = std::max(largestIndex, EntityIndex(e));
  }
  if (!entries_.empty() && largestIndex >= motionHistory_.size()) {
    motionHistory_.resize(std::max<size_t>(2 * motionHistory_.size(), largestIndex + 1));
  }
  const size_t n = entries_.size();
  entryItems_.resize(n);
  entryPrevModels_.resize(n);
  entryChanged_.resize(n);
  signatures_[0].assign(n, DrawSignature{});
  lodFactor_ = 2.0f / std::max(0.01f, settings.lod_bias);

  WorkerPool::Instance().ParallelFor(n, kGatherGrain,
                                     [&](size_t begin, size_t end) { GatherJob(scene, camera, begin, end); });

  unchanged_ = signatures_[0] == signatures_[1];
  std::swap(signatures_[0], signatures_[1]);

  if (unchanged_) {
    // Same parts everywhere: item indices, batches and lists stay; refresh moved matrices only.
    changedFirst_ = changedEnd_ = 0;
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      const DrawItem& item = entryItems_[i];
      if (!item.drawn) continue;
      const uint32_t index = static_cast<uint32_t>(items_.size());
      items_.push_back(item);
      if (item.lodIndex != 0) ++stats_.lod_reduced;
      if (entryChanged_[i]) {
        modelMatrices_[index] = *item.world;
        prevModelMatrices_[index] = entryPrevModels_[i];
        changedFirst_ = any ? std::min(changedFirst_, index) : index;
        changedEnd_ = index + 1;
        any = true;
      }
    }
  } else {
    modelMatrices_.clear();
    prevModelMatrices_.clear();
    deformingItems_.clear();
    batches_.clear();
    itemBatchPairs_.clear();
    batchSortedItems_.clear();
    batchOrder_.clear();
    vgInstances_.clear();
    changedFirst_ = changedEnd_ = 0;
    if (batchTable_.empty()) batchTable_.resize(256);
    std::fill(batchTable_.begin(), batchTable_.end(), BatchSlot{});
    for (size_t i = 0; i < n; ++i) {
      const DrawItem& item = entryItems_[i];
      if (!item.drawn) continue;
      const uint32_t index = static_cast<uint32_t>(items_.size());
      items_.push_back(item);
      modelMatrices_.push_back(*item.world);
      prevModelMatrices_.push_back(entryPrevModels_[i]);
      if (item.lodIndex != 0) ++stats_.lod_reduced;
      if (item.deforming) {
        deformingItems_.push_back(index);
        continue;
      }
      for (const MeshPart& part : *item.parts) {
        if (!part.mesh || IsTransparent(part.material.get())) continue;
        // Meshes with clusters draw through their hierarchy once the virtual-geometry passes
        // exist; until then they are ordinary instanced batches, so nothing goes undrawn.
        BatchSlot* slot = &FindBatch(part.mesh.get(), part.material.get());
        if (slot->batchPlusOne == 0) {
          if (batchTable_.size() < 2 * batches_.size() + 2) {
            batchTable_.assign(batchTable_.size() * 2, BatchSlot{});
            for (uint32_t b = 0; b < batches_.size(); ++b) {
              FindBatch(batches_[b].mesh, batches_[b].material) = {batches_[b].mesh, batches_[b].material, b + 1};
            }
            slot = &FindBatch(part.mesh.get(), part.material.get());
          }
          batches_.push_back({part.mesh.get(), part.material.get(), 0, 0});
          *slot = {part.mesh.get(), part.material.get(), static_cast<uint32_t>(batches_.size())};
        }
        itemBatchPairs_.emplace_back(index, slot->batchPlusOne - 1);
      }
    }
  }

  if (frameCounter_ % kHistorySweepFrames == 0) {
    for (MotionHistory& history : motionHistory_) {
      if (history.lastFrameSeen != frameCounter_) history = MotionHistory{};
    }
  }

  if (!unchanged_) {
    // Counting sort by batch: items keep their item order inside a batch.
    for (const auto& [item, batch] : itemBatchPairs_) ++batches_[batch].count;
    uint32_t first = 0;
    for (DrawBatch& batch : batches_) {
      batch.first = first;
      first += batch.count;
      batch.count = 0;
    }
    batchSortedItems_.resize(itemBatchPairs_.size());
    for (const auto& [item, batch] : itemBatchPairs_) {
      DrawBatch& b = batches_[batch];
      batchSortedItems_[b.first + b.count++] = item;
    }
    batchOrder_.resize(batches_.size());
    for (uint32_t b = 0; b < batchOrder_.size(); ++b) batchOrder_[b] = b;
    std::sort(batchOrder_.begin(), batchOrder_.end(), [this](uint32_t a, uint32_t b) {
      const DrawBatch& x = batches_[a];
      const DrawBatch& y = batches_[b];
      if (x.material != y.material) return Address(x.material) < Address(y.material);
      return Address(x.mesh) < Address(y.mesh);
    });
  }
}

void Renderer::GatherJob(const Scene& scene, const Camera& camera, size_t begin, size_t end) {
  const Registry& registry = scene.registry;
  for (size_t i = begin; i < end; ++i) {
    const GatherEntry& entry = entries_[i];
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
    const glm::mat4 previous = !fresh && h.lastFrameSeen + 1 == frameCounter_ ? h.lastWorld : m;
    h.lastFrameSeen = frameCounter_;
    if (deforming || MatrixChanged(m, h.lastWorld)) {
      h.lastWorld = m;
      h.stableFrames = 0;
    } else if (h.stableFrames < MotionHistory::kStableFrames) {
      if (++h.stableFrames == MotionHistory::kStableFrames) {
        h.staticId = static_cast<int32_t>(staticCounter_.fetch_add(1) + 1);
      }
    }
    entryPrevModels_[i] = previous;
    // An entity that stops moving still uploads its matrices for one more frame.
    entryChanged_[i] = deforming || h.stableFrames < 2;

    DrawItem& item = entryItems_[i];
    item = DrawItem{};
    item.entity = e;
    item.drawn = renderer.visible && registry.TryGet<Template>(e) == nullptr;
    signatures_[0][i] = {e, nullptr, 0, 0};
    if (!item.drawn) continue;

    item.world = &m;
    item.renderer = &renderer;
    item.parts = &renderer.parts;
    item.deforming = deforming;
    item.castsShadows = renderer.castShadows;
    const glm::vec3 origin(m[3]);
    item.cameraDistance2 = glm::dot(origin - camera.position, origin - camera.position);
    glm::vec3 lo(1e30f), hi(-1e30f);
    for (const MeshPart& part : renderer.parts) {
      if (IsTransparent(part.material.get())) item.hasTransparent = 1;
      if (part.material && part.material->cameraCutout > 0.0f) item.hasCameraCutout = 1;
      if (part.mesh) {
        lo = glm::min(lo, part.mesh->BoundsMin());
        hi = glm::max(hi, part.mesh->BoundsMax());
      }
    }
    item.boxValid = !skinned && hi.x >= lo.x;
    if (item.boxValid) {
      const glm::vec3 center = (lo + hi) * 0.5f;
      const glm::vec3 half = (hi - lo) * 0.5f;
      item.boxCenter = glm::vec3(m * glm::vec4(center, 1.0f));
      const glm::mat3 absolute(glm::abs(glm::vec3(m[0])), glm::abs(glm::vec3(m[1])), glm::abs(glm::vec3(m[2])));
      item.boxHalfExtents = absolute * half;
      if (settings.lods && !deforming && !renderer.lods.empty()) {
        const float distance = glm::length(camera.position - item.boxCenter);
        const float halfHeight = camera.orthographic
                                     ? camera.orthoSize * 0.5f
                                     : std::tan(camera.fov * 0.01745329f * 0.5f) * std::max(0.001f, distance);
        const float screen = glm::length(item.boxHalfExtents) * lodFactor_ / (2.0f * halfHeight);
        for (size_t lod = 0; lod < renderer.lods.size(); ++lod) {
          if (!(renderer.lods[lod].screenThreshold > screen)) break;
          item.parts = &renderer.lods[lod].parts;
          item.lodIndex = static_cast<uint8_t>(lod + 1);
        }
      }
    }

    uint64_t hash = 0;
    for (const MeshPart& part : *item.parts) {
      const uint64_t w = (Address(part.material.get()) * kMaterialMix) ^ (Address(part.mesh.get()) * kMeshMix) ^
                         (IsTransparent(part.material.get()) ? 1u : 0u);
      hash = (hash ^ (w >> 31) ^ w) * 0x100000001b3ull;
    }
    signatures_[0][i] = {e, item.parts, hash,
                         static_cast<uint8_t>(1 + (deforming ? 2 : 0) + (item.hasTransparent ? 4 : 0))};
  }
}

}  // namespace qv
