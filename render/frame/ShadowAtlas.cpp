/*
 * Shares 64 shadow-map tiles among the lights that cast shadows and tells from a record per tile
 * whether an earlier drawing can be reused. Assign picks the lights, finds or allocates a run of
 * slots for each and turns every run into tile views. For such a tile, FindTileCasters collects
 * the casters, NeedsDraw compares them and the view with the cache entry, and StoreDrawn must
 * follow the drawing so that later frames compare with what the tile really holds. Owners and
 * cache entries are separate records joined by tile number: an owner reserves a run, an entry
 * describes one tile's picture.
 */
#include "render/frame/ShadowAtlas.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "render/frame/FrameGather.h"
#include "render/frame/FrameLights.h"

namespace qv {
namespace {

constexpr int kCubeFaces = 6;
// At most 170 degrees.
constexpr float kMaxSpotFov = 2.9670596f;
// A little over 90 degrees, so neighbouring cube faces overlap and filtering finds texels.
const float kCubeFaceFov = 2.0f * std::atan(1.0117188f);
// How far in front of an area light's plane a caster must lie to shadow it, metres.
constexpr float kAreaClipOffset = 0.02f;

struct CubeFace {
  glm::vec3 direction;
  glm::vec3 up;
};
constexpr CubeFace kCubeFacesViews[kCubeFaces] = {
    {{1, 0, 0}, {0, -1, 0}},  {{-1, 0, 0}, {0, -1, 0}}, {{0, 1, 0}, {0, 0, 1}},
    {{0, -1, 0}, {0, 0, -1}}, {{0, 0, 1}, {0, -1, 0}},  {{0, 0, -1}, {0, -1, 0}},
};

}  // namespace

glm::mat4 ShadowTileProjection(float fov, float range) {
  const float n = ShadowAtlas::kNear;
  const float f = range;
  glm::mat4 p(0.0f);
  p[0][0] = p[1][1] = 1.0f / std::tan(fov * 0.5f);
  // With the -1 below, w becomes -z, so a point at z = -n lands on depth -1 and one at z = -f on
  // 1. A range equal to the near plane would divide by zero here.
  p[2][2] = -(f + n) / (f - n);
  p[2][3] = -1.0f;
  p[3][2] = -(2.0f * f * n) / (f - n);
  return p;
}

std::vector<ShadowTile> LightShadowTiles(const GpuLight& light, float outerAngle, uint64_t key, int firstTile,
                                         const ShadowTileShape& shape) {
  const glm::vec3 position(light.posRange);
  const glm::vec3 direction(light.dir);
  const float range = std::max(shape.minRange, light.posRange.w);
  std::vector<ShadowTile> tiles;
  if (light.params.w == GpuLight::kSpot) {
    // lookAt crosses the view direction with up, which degenerates when the two are parallel, so a
    // nearly vertical spot takes the x axis instead.
    const glm::vec3 up = std::abs(direction.y) > 0.99f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0);
    // outerAngle is half the cone: 0.5 rad with the default margin gives 1.07 rad. The cap keeps
    // the tangent of half the angle finite and positive for very wide cones.
    const float fov = std::min(kMaxSpotFov, 2.0f * outerAngle + shape.spotFovMargin);
    const glm::mat4 view = glm::lookAt(position, position + direction, up);
    // The plane (0, 0, 0, 1) yields 1 for every point, so it clips nothing.
    tiles.push_back({firstTile, key, ShadowTileProjection(fov, range) * view, glm::vec4(0, 0, 0, 1)});
    return tiles;
  }
  const glm::mat4 projection = ShadowTileProjection(kCubeFaceFov, range);
  glm::vec4 plane(0.0f, 0.0f, 0.0f, 1.0f);
  if (light.params.w == GpuLight::kArea) plane = glm::vec4(direction, kAreaClipOffset - glm::dot(position, direction));
  for (int f = 0; f < kCubeFaces; ++f) {
    const glm::mat4 view = glm::lookAt(position, position + kCubeFacesViews[f].direction, kCubeFacesViews[f].up);
    // LightKey leaves the low three bits clear, so adding a face number up to 5 cannot reach the
    // next entity's keys.
    tiles.push_back({firstTile + f, key + static_cast<uint64_t>(f), projection * view, plane});
  }
  return tiles;
}

int ShadowAtlas::FindShadowSlots(uint64_t key, int count) {
  for (ShadowSlotOwner& owner : owners_) {
    // The count must match too: a light that turned from spot to point keeps its key, but its
    // single tile cannot hold six faces. The new stamp is what stops AllocShadowSlots from
    // evicting this run later in the frame.
    if (owner.key == key && owner.slotCount == count) {
      owner.frameLastUsed = frame_;
      return owner.firstSlot;
    }
  }
  return -1;
}

int ShadowAtlas::AllocShadowSlots(uint64_t key, int count) {
  enum : uint8_t { kFree, kCached, kTaken };
  std::array<uint8_t, kTiles> state{};
  for (const ShadowSlotOwner& owner : owners_) {
    for (int s = owner.firstSlot; s < owner.firstSlot + owner.slotCount; ++s) {
      state[s] = std::max<uint8_t>(state[s], owner.frameLastUsed == frame_ ? kTaken : kCached);
    }
  }
  // First a run nobody holds, so cached lights keep their tiles; then one taking cached tiles.
  auto findRun = [&](uint8_t worstAllowed) {
    // The tiles must be adjacent because only the first one is handed on. The lowest fitting start
    // wins; for six tiles the last possible start is 58.
    for (int i = 0; i + count <= kTiles; ++i) {
      bool fits = true;
      for (int s = i; s < i + count && fits; ++s) fits = state[s] <= worstAllowed;
      if (fits) return i;
    }
    return -1;
  };
  int first = findRun(kFree);
  if (first < 0) first = findRun(kCached);
  if (first < 0) return -1;
  // Two half-open ranges overlap when each starts before the other ends. An owner touched in even
  // one tile is dropped whole, so a six-tile light can go to make room for a spot, and its other
  // five tiles become free.
  std::erase_if(owners_, [&](const ShadowSlotOwner& o) {
    return o.firstSlot < first + count && first < o.firstSlot + o.slotCount;
  });
  for (int s = first; s < first + count; ++s) cache_[s].valid = 0;
  owners_.push_back({key, first, count, frame_});
  return first;
}

void ShadowAtlas::Reset() {
  owners_.clear();
  for (ShadowCacheEntry& entry : cache_) entry.valid = 0;
}

void ShadowAtlas::Assign(std::vector<GpuLight>& lights, const std::vector<ShadowCandidate>& candidates, uint64_t frame,
                         const ShadowTileShape& shape) {
  // Set before any slot is looked up or allocated, since both stamp owners with it and the
  // allocator tells taken tiles from cached ones by it.
  frame_ = frame;
  tilesInUse_.clear();
  tileMatrices_.fill(glm::mat4(1.0f));

  std::vector<const ShadowCandidate*> order;
  order.reserve(candidates.size());
  for (const ShadowCandidate& c : candidates) order.push_back(&c);
  std::sort(order.begin(), order.end(), [](const ShadowCandidate* a, const ShadowCandidate* b) {
    return a->distanceMinusRange < b->distanceMinusRange;
  });
  std::vector<const ShadowCandidate*> accepted;
  int used = 0;
  for (const ShadowCandidate* c : order) {
    const int faces = c->spot ? 1 : kCubeFaces;
    // Ten point lights use 60 tiles; an eleventh would need 66 and is skipped, while four spots
    // can still fill the rest.
    if (used + faces > kTiles) continue;  // a later spot light may still fit
    used += faces;
    accepted.push_back(c);
  }

  std::vector<int> first(accepted.size());
  bool failed = false;
  for (size_t i = 0; i < accepted.size(); ++i) {
    // All lookups run before the first allocation. Otherwise a new light could evict the cached
    // tiles of a light further down the list that is about to reclaim them.
    first[i] = FindShadowSlots(LightKey(accepted[i]->entity), accepted[i]->spot ? 1 : kCubeFaces);
  }
  for (size_t i = 0; i < accepted.size(); ++i) {
    if (first[i] < 0) first[i] = AllocShadowSlots(LightKey(accepted[i]->entity), accepted[i]->spot ? 1 : kCubeFaces);
    failed = failed || first[i] < 0;
  }
  if (failed) {
    // The tiles are fragmented: start over from an empty atlas, where everything fits.
    Reset();
    // From an empty atlas the runs are packed from slot 0 without gaps, and their total was held
    // to 64 above, so none can fail. The price is that every tile must be drawn again.
    for (size_t i = 0; i < accepted.size(); ++i) {
      first[i] = AllocShadowSlots(LightKey(accepted[i]->entity), accepted[i]->spot ? 1 : kCubeFaces);
    }
  }

  for (size_t i = 0; i < accepted.size(); ++i) {
    GpuLight& light = lights[accepted[i]->lightIndex];
    light.params.z = static_cast<float>(first[i]);
    for (const ShadowTile& tile :
         LightShadowTiles(light, accepted[i]->outerAngle, LightKey(accepted[i]->entity), first[i], shape)) {
      tileMatrices_[tile.tile] = tile.viewProj;
      tilesInUse_.push_back(tile);
    }
  }
}

bool ShadowAtlas::NeedsDraw(const ShadowTile& tile, const TileCasters& casters, bool cacheOn) const {
  const ShadowCacheEntry& entry = cache_[tile.tile];
  // Matrices and planes are compared exactly, so the smallest change redraws. A tile last drawn
  // with a moving caster is drawn once more after that caster rests or leaves, which removes its
  // old picture.
  const bool kept = cacheOn && entry.valid && entry.key == tile.key && entry.viewProj == tile.viewProj &&
                    entry.clipPlane == tile.clipPlane && entry.staticHash == casters.staticHash && !casters.dynamic &&
                    !entry.hadDynamicCasters;
  return !kept;
}

void ShadowAtlas::StoreDrawn(const ShadowTile& tile, uint64_t staticHash, bool dynamic) {
  cache_[tile.tile] = {tile.key, tile.viewProj, tile.clipPlane, staticHash, static_cast<uint8_t>(dynamic ? 1 : 0), 1};
}

uint64_t CasterHashTerm(Entity entity, uint32_t staticId) {
  // An odd multiplier modulo 2^64 and the xor with the shifted value are both reversible, so
  // different pairs never give the same term; only sums of terms can collide.
  const uint64_t h = ((static_cast<uint64_t>(static_cast<uint32_t>(entity)) << 32) | staticId) * 0x9e3779b97f4a7c15ull;
  return h ^ (h >> 29);
}

void FindTileCasters(const GatheredFrame& frame, const FrameGather& gather, const FrustumPlaneSet& planes,
                     TileCasters& out) {
  out.mask.assign(frame.items.size(), 0);
  out.staticHash = 0;
  out.dynamic = false;
  for (size_t i = 0; i < frame.items.size(); ++i) {
    const DrawItem& item = frame.items[i];
    if (!item.castsShadows) continue;
    if (item.boxValid && !BoxIntersectsPlanes(planes, item.boxCenter, item.boxHalfExtents)) continue;
    out.mask[i] = 1;
    const uint64_t term = CasterRestTerm(item, gather);
    // A term of 0 marks a caster that is not at rest; it adds nothing to the sum, so the flag
    // alone has to report it.
    out.dynamic = out.dynamic || term == 0;
    out.staticHash += term;
  }
}

uint64_t CasterRestTerm(const DrawItem& item, const FrameGather& gather) {
  const MotionHistory& history = gather.History(item.entity);
  // The record handed back may belong to another entity, so its entity is checked before its frame
  // count is believed.
  if (history.entity != item.entity || history.stableFrames < MotionHistory::kStableFrames) return 0;
  // The level of detail follows the camera, and a kept view shows the one it was drawn with.
  return CasterHashTerm(item.entity, static_cast<uint32_t>(history.staticId)) ^
         (static_cast<uint64_t>(item.lodIndex) << 56);
}

}  // namespace qv
