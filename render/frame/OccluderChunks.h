#pragma once
// Object-space boxes of an occluder's runs of triangles, so that the occlusion raster can leave
// runs lying behind what is already drawn before it loads or projects their vertices.
//
// Built once from arrays that do not change afterwards (a Mesh's are immutable once built and
// die with it, and so do the boxes it keeps); the raster uses them only for the very arrays they
// were built from, so boxes of other or since-changed arrays are never taken for them.
//
//   OccluderChunks boxes = BuildOccluderChunks(mesh);
//   mesh.chunks = &boxes;  // then buffer.RasterizeMesh(mesh, model)
#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/frame/OcclusionBuffer.h"

namespace qv {

/// A box in object space; NaN bounds for a run that may not be left on its box (an index past
/// the vertex count or a position that is not finite).
struct OccluderBox {
  float low[3];
  float high[3];
};

struct OccluderChunks {
  /// Triangles in a chunk (the raster's groups of sixteen) and chunks in a block.
  static constexpr size_t kChunkTriangles = 16;
  static constexpr size_t kBlockChunks = 16;

  /// The arrays the boxes were built from.
  const void* positions = nullptr;
  size_t stride = 0;
  size_t vertexCount = 0;
  const uint32_t* indices = nullptr;
  size_t indexCount = 0;

  /// Per chunk (triangles 16 c to 16 c + 15): its box, and the first and last vertex it names
  /// (clamped to the vertices; 1 and 0 when it names none).
  std::vector<OccluderBox> chunks;
  std::vector<uint32_t> firstVertex, lastVertex;
  /// Vertices are projected in blocks of this many (block k: vertices 16 k to 16 k + 15).
  static constexpr size_t kVertexBlock = 16;
  /// Per chunk, the blocks of the vertices it names, as bits of a map of blocks (block k is bit
  /// k % 64 of word k / 64): vertexBlockWord[c] is the word of its first vertex's block, and
  /// vertexBlockBits[2 c] and [2 c + 1] its bits in that word and the next. A chunk of a grid
  /// names a few vertices of two rows: far fewer blocks than lie between its first and last
  /// vertex. Both words are zero where its blocks reach past the next word, or it names none:
  /// every block from its first to its last vertex's then counts.
  std::vector<uint32_t> vertexBlockWord;
  std::vector<uint64_t> vertexBlockBits;
  /// Per block (chunks 16 b to 16 b + 15): the union of its chunks' boxes.
  std::vector<OccluderBox> blocks;
  /// Per block, its chunks' boxes a component at a time (as the sixteen-lane test reads them):
  /// floats 96 b + 16 j + i are component j (low x, y, z, high x, y, z) of chunk 16 b + i, NaN
  /// past the last chunk.
  std::vector<float> chunkLanes;

  /// True when these are the boxes of `mesh`'s arrays.
  bool Describe(const OccluderMesh& mesh) const {
    return positions == mesh.positions && stride == mesh.stride && vertexCount == mesh.vertexCount &&
           indices == mesh.indices && indexCount == mesh.indexCount;
  }
};

/// The boxes of `mesh`'s chunks and blocks (its arrays must outlive their use).
OccluderChunks BuildOccluderChunks(const OccluderMesh& mesh);

}  // namespace qv
