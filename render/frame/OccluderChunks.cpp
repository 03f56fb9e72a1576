/*
 * Walks an occluder's index list in runs of sixteen triangles, taking each run's box and the
 * vertices it names, then unites the boxes by blocks and lays them out again by component for the
 * wide test. A bad index or non-finite position turns a box to NaN, which carries up to its block.
 * The raster's comparisons fail on NaN, so such a run is drawn, not hidden. The vertex data lets
 * the raster project only what the drawn runs name.
 */
#include "render/frame/OccluderChunks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qv {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

OccluderBox EmptyBox() {
  const float infinity = std::numeric_limits<float>::infinity();
  // Inverted bounds: the first point or box taken in replaces them on every axis.
  return {{infinity, infinity, infinity}, {-infinity, -infinity, -infinity}};
}

OccluderBox UnusableBox() { return {{kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN}}; }

bool Usable(const OccluderBox& box) { return !std::isnan(box.low[0]); }

// Widens `into` by `box`; an unusable box makes it unusable.
void Widen(OccluderBox& into, const OccluderBox& box) {
  if (!Usable(into)) return;
  // Needs its own test: std::min and std::max keep their first argument when the second is NaN, so
  // the mark would be lost.
  if (!Usable(box)) {
    into = UnusableBox();
    return;
  }
  for (int k = 0; k < 3; ++k) {
    into.low[k] = std::min(into.low[k], box.low[k]);
    into.high[k] = std::max(into.high[k], box.high[k]);
  }
}

}  // namespace

OccluderChunks BuildOccluderChunks(const OccluderMesh& mesh) {
  OccluderChunks out;
  out.positions = mesh.positions;
  out.stride = mesh.stride;
  out.vertexCount = mesh.vertexCount;
  out.indices = mesh.indices;
  out.indexCount = mesh.indexCount;
  const size_t triangles = mesh.indexCount / 3;
  // Rounds up, so a short last chunk counts: 33 triangles make 3 chunks.
  const size_t chunkCount = (triangles + OccluderChunks::kChunkTriangles - 1) / OccluderChunks::kChunkTriangles;
  out.chunks.resize(chunkCount);
  out.firstVertex.resize(chunkCount);
  out.lastVertex.resize(chunkCount);
  out.vertexBlockWord.assign(chunkCount, 0);
  out.vertexBlockBits.assign(2 * chunkCount, 0);
  const auto* bytes = static_cast<const unsigned char*>(mesh.positions);
  for (size_t c = 0; c < chunkCount; ++c) {
    OccluderBox box = EmptyBox();
    size_t first = SIZE_MAX, last = 0;
    const size_t end = std::min(triangles, (c + 1) * OccluderChunks::kChunkTriangles);
    for (size_t i = 3 * c * OccluderChunks::kChunkTriangles; i < 3 * end; ++i) {
      const size_t v = mesh.indices[i];
      if (v >= mesh.vertexCount) {
        box = UnusableBox();
        // The scan goes on, as the vertex range must still cover the run's valid indices.
        continue;
      }
      first = std::min(first, v);
      last = std::max(last, v);
      float p[3];
      std::memcpy(p, bytes + v * mesh.stride, sizeof(p));
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) box = UnusableBox();
      if (!Usable(box)) continue;
      for (int k = 0; k < 3; ++k) {
        box.low[k] = std::min(box.low[k], p[k]);
        box.high[k] = std::max(box.high[k], p[k]);
      }
    }
    out.chunks[c] = box;
    out.firstVertex[c] = first == SIZE_MAX ? 1u : static_cast<uint32_t>(first);
    out.lastVertex[c] = first == SIZE_MAX ? 0u : static_cast<uint32_t>(last);
    if (first == SIZE_MAX) continue;
    const size_t word = first / OccluderChunks::kVertexBlock / 64;
    // Leaves both words zero, which VisibleChunks reads as the whole range from first to last
    // vertex.
    if (last / OccluderChunks::kVertexBlock / 64 > word + 1) continue;
    out.vertexBlockWord[c] = static_cast<uint32_t>(word);
    for (size_t i = 3 * c * OccluderChunks::kChunkTriangles; i < 3 * end; ++i) {
      const size_t v = mesh.indices[i];
      if (v >= mesh.vertexCount) continue;
      // Never negative, since v >= first. With first = 2000 (block 125, word 1), vertex 3000 is
      // block 187, bit 123: bit 59 of the second word.
      const size_t bit = v / OccluderChunks::kVertexBlock - 64 * word;
      out.vertexBlockBits[2 * c + bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }
  const size_t blockCount = (chunkCount + OccluderChunks::kBlockChunks - 1) / OccluderChunks::kBlockChunks;
  out.blocks.assign(blockCount, EmptyBox());
  for (size_t c = 0; c < chunkCount; ++c) Widen(out.blocks[c / OccluderChunks::kBlockChunks], out.chunks[c]);
  constexpr size_t kLanes = OccluderChunks::kBlockChunks;
  out.chunkLanes.assign(blockCount * 6 * kLanes, kNaN);
  for (size_t c = 0; c < chunkCount; ++c) {
    // Chunk 18 starts at float 98, with its low y at 114 and high x at 146.
    float* lanes = &out.chunkLanes[c / kLanes * 6 * kLanes + c % kLanes];
    for (int k = 0; k < 3; ++k) {
      lanes[k * kLanes] = out.chunks[c].low[k];
      lanes[(3 + k) * kLanes] = out.chunks[c].high[k];
    }
  }
  return out;
}

}  // namespace qv
