#pragma once
// Which of the sun's four cascades must be drawn again this frame. A level where nothing moves
// keeps its cascade depth maps: a cascade is drawn again only when the sun or its shadow settings
// changed, its box left the one its map was drawn for, or its casters changed (one appeared, left,
// moved, or switched level of detail). A caster that moved this frame draws its cascade, and so
// does the frame after, which takes the caster's last picture out of the map; a caster counts as
// still from its first frame without a move.
//
// A box counts as the same while it has the same size and texel-snapped x and y and its depth
// centre moved by at most one texel: the frame then samples with the matrix the map was drawn
// with (BeginFrame puts it into the frame's cascades).
//
// Main thread. GPU-free, shared by both renderers.
#include <array>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/frame/FrameView.h"

namespace qv {

struct CascadeSet;
struct GatheredFrame;
class FrameGather;

/// What the cascades are drawn under besides their boxes: a change draws all four again.
struct CascadeKey {
  glm::vec3 direction{0.0f};  // the sun's, unit
  int resolution = 0;         // texels of one cascade
  float distance = 0.0f;      // the shadow distance in use, metres

  bool operator==(const CascadeKey&) const = default;
};

/// The casters of one cascade this frame.
struct CascadeCasters {
  uint64_t staticHash = 0;  // of the casters at rest, independent of their order
  bool dynamic = false;     // a caster is not at rest
};

class SunCascadeCache {
 public:
  /// Starts a frame whose cascades are `set`, drawn under `key`; with `cacheOn` false nothing is
  /// kept. Each cascade whose stored map stands for the same box takes the stored matrix.
  void BeginFrame(CascadeSet& set, const CascadeKey& key, bool cacheOn);
  /// True when cascade `k` must be drawn this frame (after BeginFrame).
  bool NeedsDraw(int k, const CascadeCasters& casters) const;
  /// Records what cascade `k` of `set` holds after it was drawn.
  void StoreDrawn(int k, const CascadeSet& set, const CascadeCasters& casters);
  /// Forgets every map (level start, a new or cleared sun texture, a lost device).
  void Reset();

 private:
  struct Entry {
    glm::mat4 viewProj{1.0f};
    glm::vec4 box{0.0f};
    FrustumPlaneSet planes{};
    uint64_t staticHash = 0;
    bool hadDynamicCasters = false;
    bool valid = false;
  };
  std::array<Entry, 4> entries_{};
  std::array<bool, 4> boxKept_{};
  CascadeKey key_{};
};

/// The casters of each cascade: the casting items carrying its culling bit in `flags` (as the
/// cascade lists take them). `clusterView` is folded into the hash of a cascade with
/// virtual-geometry casters (items in `frame.vgInstances`), whose clusters are chosen for the
/// camera: a hash of what that choice depends on, 0 when virtual geometry is off.
void FindCascadeCasters(const GatheredFrame& frame, const FrameGather& gather, const std::vector<uint32_t>& flags,
                        uint64_t clusterView, std::array<CascadeCasters, 4>& out);

}  // namespace qv
