#pragma once
// One process-wide pair of GPU buffers that holds every mesh's vertices and indices, so the
// OpenGL renderer draws all meshes through one vertex array with base-vertex and
// multi-draw-indirect calls. Ranges are handed out first fit and coalesce when freed; an arena
// that is too small grows by a GPU-side copy (at least doubling), keeping existing offsets.
//
// Main thread only, except `Instance`'s creation.
#include <cstdint>
#include <map>

namespace qv {

class MeshPool {
 public:
  /// First growth of each arena, in elements.
  static constexpr uint64_t kInitialVertices = 65536;
  static constexpr uint64_t kInitialIndices = 262144;

  /// One growable GL buffer with a free list of element ranges.
  struct Arena {
    uint32_t buffer = 0;                      // GL buffer name, 0 before the first growth
    uint64_t elementSize = 0;                 // bytes: 88 for vertices, 4 for indices
    uint64_t capacity = 0;                    // elements
    std::map<uint64_t, uint64_t> freeRanges;  // start slot -> length, ordered by start

    /// First free range (lowest start) that fits; grows to max(2 x capacity, capacity + count)
    /// and tries again when none does, setting `grew`. A count of 0 takes nothing and returns 0.
    uint64_t Alloc(uint64_t count, bool& grew);
    /// Makes room for `count` elements at the arena's end in one growth, counting the free
    /// range already there, so that a whole level's meshes allocate without growing mesh by
    /// mesh (every growth copies the arena). True when it grew; nothing for count 0.
    bool Reserve(uint64_t count);
    /// Returns a range, merging it with free neighbours on both sides. Nothing for count 0.
    void Free(uint64_t start, uint64_t count);
    /// Moves to a buffer of the new capacity (copying the old contents on the GPU when GL
    /// objects are enabled) and frees the added slots.
    void Grow(uint64_t newCapacity);
  };

  /// The pool, created on first use (thread-safe) and never destroyed.
  static MeshPool& Instance();

  /// Reserves room for this many more vertices and indices (see Arena::Reserve) and repoints
  /// the vertex array when an arena grew.
  void Reserve(uint64_t vertexCount, uint64_t indexCount);
  /// (Re)points the shared vertex array at the arenas' current buffers.
  void BuildVertexArray();
  void BindVertexArray() const;
  /// Feeds attribute 6 (aInstance, one uint per instance, divisor 1) from a buffer of instance
  /// ids; the pool's vertex array stays bound. Nothing before the vertex array exists.
  void BindInstanceIds(uint32_t buffer);

  Arena vertices{0, 88, 0, {}};
  Arena indices{0, 4, 0, {}};
  uint32_t vertexArray = 0;

 private:
  MeshPool() = default;
};

}  // namespace qv
