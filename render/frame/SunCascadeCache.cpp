#include "render/frame/SunCascadeCache.h"

#include <cmath>

#include "render/frame/Culling.h"
#include "render/frame/FrameGather.h"
#include "render/frame/ShadowAtlas.h"
#include "render/frame/SunCascades.h"

namespace qv {
namespace {

// A caster's share of its cascade's hash: the entity, the place it stands at and its level of
// detail; 0 while it moves (its matrix changed this frame, or it has no history yet), which makes
// the cascade dynamic. Unlike the lamp tiles, which wait for thirty still frames, a caster counts
// as still from its first frame without a change: the frame it moves its cascade is drawn, and the
// frame after (the entry had dynamic casters), and the place in the hash catches a move the cache
// did not watch. So a level that stands still keeps its cascades from its third frame.
uint64_t CascadeCasterTerm(const DrawItem& item, const FrameGather& gather) {
  const MotionHistory& history = gather.History(item.entity);
  if (history.entity != item.entity || history.stableFrames == 0) return 0;
  uint32_t place = 2166136261u;  // FNV-1a over the matrix's bytes
  const auto* bytes = reinterpret_cast<const unsigned char*>(&history.lastWorld);
  for (size_t i = 0; i < sizeof(history.lastWorld); ++i) place = (place ^ bytes[i]) * 16777619u;
  return CasterHashTerm(item.entity, place) ^ (static_cast<uint64_t>(item.lodIndex) << 56);
}

}  // namespace

void SunCascadeCache::BeginFrame(CascadeSet& set, const CascadeKey& key, bool cacheOn) {
  if (!cacheOn || !(key == key_)) Reset();
  key_ = key;
  for (int k = 0; k < 4; ++k) {
    const Entry& entry = entries_[k];
    const glm::vec4 box = set.boxes[k];
    const float texel = 2.0f * box.w / static_cast<float>(key.resolution);
    boxKept_[k] = entry.valid && entry.box.w == box.w && entry.box.x == box.x && entry.box.y == box.y &&
                  std::abs(entry.box.z - box.z) <= texel;
    if (!boxKept_[k]) continue;
    set.viewProj[k] = entry.viewProj;
    set.planes[k] = entry.planes;
    set.boxes[k] = entry.box;
  }
}

bool SunCascadeCache::NeedsDraw(int k, const CascadeCasters& casters) const {
  const Entry& entry = entries_[k];
  return !boxKept_[k] || entry.staticHash != casters.staticHash || casters.dynamic || entry.hadDynamicCasters;
}

void SunCascadeCache::StoreDrawn(int k, const CascadeSet& set, const CascadeCasters& casters) {
  entries_[k] = {set.viewProj[k], set.boxes[k], set.planes[k], casters.staticHash, casters.dynamic, true};
}

void SunCascadeCache::Reset() {
  entries_ = {};
  boxKept_ = {};
}

void FindCascadeCasters(const GatheredFrame& frame, const FrameGather& gather, const std::vector<uint32_t>& flags,
                        uint64_t clusterView, std::array<CascadeCasters, 4>& out) {
  out = {};
  std::array<bool, 4> clustered{};
  for (const VgInstance& instance : frame.vgInstances) {
    for (int k = 0; k < 4; ++k) {
      clustered[k] = clustered[k] || (flags[instance.item] & Culling::CascadeBit(k)) != 0;
    }
  }
  for (size_t i = 0; i < frame.items.size(); ++i) {
    const DrawItem& item = frame.items[i];
    if (!item.castsShadows) continue;
    uint64_t term = ~0ull;  // computed once, for the first cascade that takes it
    for (int k = 0; k < 4; ++k) {
      if ((flags[i] & Culling::CascadeBit(k)) == 0) continue;
      if (term == ~0ull) term = CascadeCasterTerm(item, gather);
      out[k].dynamic = out[k].dynamic || term == 0;
      out[k].staticHash += term;
    }
  }
  for (int k = 0; k < 4; ++k) {
    if (clustered[k]) out[k].staticHash += clusterView;
  }
}

}  // namespace qv
