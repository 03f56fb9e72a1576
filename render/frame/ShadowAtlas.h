#pragma once
// The local lights' shadow atlas on the CPU side: which shadow-casting lights get tiles this
// frame, which tiles (a spot light one, a point or area light six, one per cube face), each
// tile's light view-projection and clip plane, and whether a tile's content from an earlier frame
// still stands.
//
// A light keeps its tiles from frame to frame while it is chosen with the same face count; tiles
// of a light not chosen stay cached until another light needs them. A tile is drawn again only
// when its key, matrix, clip plane or casters changed, or while any of its casters moves.
//
// Main thread. GPU-free, shared by both renderers.
#include <array>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/frame/DrawLists.h"
#include "render/frame/FrameView.h"
#include "render/frame/GpuLight.h"
#include "scene/Entity.h"

namespace qv {

struct DrawItem;
struct ShadowCandidate;
struct GatheredFrame;
class FrameGather;

/// A light (or cube face) owning a run of tiles. Persistent.
struct ShadowSlotOwner {
  uint64_t key = 0;
  int32_t firstSlot = 0;
  int32_t slotCount = 0;  // 1 or 6
  uint64_t frameLastUsed = 0;
};

/// What a tile of the atlas holds. Persistent, one per tile.
struct ShadowCacheEntry {
  uint64_t key = 0;  // of the light, plus the face for cube faces
  glm::mat4 viewProj{1.0f};
  glm::vec4 clipPlane{0.0f, 0.0f, 0.0f, 1.0f};
  uint64_t staticHash = 0;
  uint8_t hadDynamicCasters = 0;
  uint8_t valid = 0;
};

/// A tile in use this frame.
struct ShadowTile {
  int32_t tile = 0;
  uint64_t key = 0;
  glm::mat4 viewProj{1.0f};
  glm::vec4 clipPlane{0.0f, 0.0f, 0.0f, 1.0f};  // only what lies on its positive side casts
};

/// A tile to draw this frame, with the list of its casters.
struct ShadowJob {
  ShadowTile tile;
  DrawList list;
  uint64_t staticHash = 0;
  uint8_t dynamic = 0;
};

/// The casters of one tile: the items inside its frustum that cast shadows.
struct TileCasters {
  std::vector<uint8_t> mask;  // one byte per gathered item
  uint64_t staticHash = 0;    // of the casters at rest, independent of their order
  bool dynamic = false;       // a caster moved in its last 30 frames (or has no history)
};

/// How a light's tiles are shaped: the widening of a spot's cone and the shortest far plane.
/// The defaults are the OpenGL renderer's.
struct ShadowTileShape {
  float spotFovMargin = 0.06981317f;  // radians added to twice the outer angle (4 degrees)
  float minRange = 0.0f;              // metres; a shorter light range is raised to it
};

class ShadowAtlas {
 public:
  static constexpr int kTiles = 64;
  static constexpr int kTilesPerRow = 8;
  static constexpr int kTileSize = 512;  // texels; the atlas is 4096 square
  static constexpr int kAtlasSize = kTileSize * kTilesPerRow;
  /// Near plane of every tile's projection, metres: a light must reach past it to cast.
  static constexpr float kNear = 0.05f;

  /// The entity id times 8; face f of a cube light is key + f.
  static uint64_t LightKey(Entity light) { return static_cast<uint64_t>(static_cast<uint32_t>(light)) * 8u; }

  /// Chooses the lights that get tiles (nearest first by distance minus range, while the 64
  /// tiles last; a light that does not fit does not stop a later smaller one), finds or
  /// allocates their tiles for frame `frame` (already advanced), writes each chosen light's first
  /// tile into its params.z, and builds the tiles in use in candidate order.
  void Assign(std::vector<GpuLight>& lights, const std::vector<ShadowCandidate>& candidates, uint64_t frame,
              const ShadowTileShape& shape = {});

  /// The first slot of the owner with that key and count (marked used this frame), or -1.
  int FindShadowSlots(uint64_t key, int count);
  /// A free run of `count` tiles, preferring tiles no cached light holds; the owners it overlaps
  /// are dropped and its cache entries invalidated. -1 when every run is taken this frame.
  int AllocShadowSlots(uint64_t key, int count);
  /// Empties the owners and invalidates every tile (level start, shadow resolution change).
  void Reset();

  const std::vector<ShadowTile>& TilesInUse() const { return tilesInUse_; }
  /// The 64 tile matrices of this frame, identity where no tile is assigned.
  const std::array<glm::mat4, kTiles>& TileMatrices() const { return tileMatrices_; }
  const std::vector<ShadowSlotOwner>& Owners() const { return owners_; }
  const ShadowCacheEntry& Entry(int tile) const { return cache_[tile]; }

  /// True when the tile must be drawn; false when the cache is on and its entry holds exactly
  /// this view of the same casters, all at rest, as they were when it was last drawn.
  bool NeedsDraw(const ShadowTile& tile, const TileCasters& casters, bool cacheOn) const;
  /// Records what the tile now holds after it was drawn.
  void StoreDrawn(const ShadowTile& tile, uint64_t staticHash, bool dynamic);

 private:
  uint64_t frame_ = 0;
  std::vector<ShadowSlotOwner> owners_;
  std::array<ShadowCacheEntry, kTiles> cache_{};
  std::vector<ShadowTile> tilesInUse_;
  std::array<glm::mat4, kTiles> tileMatrices_{};
};

/// Perspective for a shadow tile: aspect 1, near ShadowAtlas::kNear, far the light's range,
/// clip depth -1..1. The range must exceed the near plane.
glm::mat4 ShadowTileProjection(float fovRadians, float range);

/// The tile views of one light: one for a spot (its cone plus the shape's margin, at most 170
/// degrees), six cube faces (+X, -X, +Y, -Y, +Z, -Z, each a little over 90 degrees) for a point
/// or area light; an area light's faces get a clip plane that keeps only what lies in front of
/// its emitting side.
std::vector<ShadowTile> LightShadowTiles(const GpuLight& light, float outerAngle, uint64_t key, int firstTile,
                                         const ShadowTileShape& shape = {});

/// One caster's share of a tile's static hash: summed over the casters, so their order does
/// not matter. The entity is widened before it moves to the upper half.
uint64_t CasterHashTerm(Entity entity, uint32_t staticId);

/// One caster's share of a shadow view's static hash, with the level of detail it draws with
/// folded in; 0 while it is not at rest (it moved in its last MotionHistory::kStableFrames frames,
/// or has no history), which makes the view dynamic.
uint64_t CasterRestTerm(const DrawItem& item, const FrameGather& gather);

/// The casters of a tile among the frame's drawn items: casting items without a usable box, or
/// whose box is not outside the tile's planes. The static hash folds in each caster that has
/// been still for MotionHistory::kStableFrames; any other caster makes the tile dynamic.
void FindTileCasters(const GatheredFrame& frame, const FrameGather& gather, const FrustumPlaneSet& planes,
                     TileCasters& out);

}  // namespace qv
