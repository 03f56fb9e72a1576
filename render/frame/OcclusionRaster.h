#pragma once
// The occlusion buffer's triangle loop in wide lanes, chosen at run time: the buffer itself
// (OcclusionBuffer) keeps the portable four-lane path and calls the sixteen-lane one where the
// processor runs it. Both write the same depths, to the bit.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <glm/vec4.hpp>

namespace qv {

struct OccluderBox;

/// How many triangles the occlusion raster sets up side by side.
enum class RasterLanes { kFour, kSixteen };

/// The widest the processor runs (checked once).
RasterLanes WidestRasterLanes();
/// The lanes RasterizeMesh uses: the widest by default. Tests pin the narrower path to compare
/// the two; a request the processor cannot run falls back to four lanes.
RasterLanes ActiveRasterLanes();
void SetRasterLanes(RasterLanes lanes);

/// What the raster knows of a projected vertex.
enum VertexState : uint8_t { kVertexInFront = 0, kVertexBehind = 1, kVertexUnusable = 2 };

/// OcclusionBuffer::Begin's reset of level 0 (`depth`, the whole level) to the far depth, 1,
/// sixteen floats a store.
void ClearDepthSixteen(float* depth);

/// The vertex projection of RasterizeMesh (`matrix` the 16 floats of viewProj * model, column
/// by column), four vertices per AVX-512 vector, for a prefix of each of the `runCount` `runs`
/// (half-open ranges of the positions, three floats at the start of each `stride` bytes): window
/// positions (x NaN where the state is not kVertexInFront) and states, with the same operations as
/// the four-component path. Clip positions are not kept (only clipping needs them). Widens `low[0]`,
/// `low[1]`, `high[0]` and `high[1]` (x and y of the window positions in front; the other two
/// entries are not kept up to date) and sets `anyBehind`. `wideEnds[r]` gets where it left run r;
/// the caller does the rest (it never reads past a run's last position).
void ProjectVerticesSixteen(const unsigned char* positions, size_t stride, const std::pair<size_t, size_t>* runs,
                            size_t runCount, const float* matrix, glm::vec4* projected, uint8_t* state,
                            size_t* wideEnds, float (&low)[4], float (&high)[4], bool& anyBehind);

/// Level 0 is kept in square tiles of 2^kOcclusionTileShift pixels a side for the early tests.
constexpr int kOcclusionTileShift = 3;
/// A triangle's depths are weighted sums of its vertex depths with weights of sum 1 to within a
/// few units in the last place; for vertex depths of 0 or more none is below the nearest times
/// this (the rounding of this product included). The early tests compare it with the tiles.
constexpr float kBelowNearestDepth = 1.0f - 0x1p-20f;

/// OcclusionBuffer's tightening of level 0's tiles (`depth`, the whole level) for tile columns
/// tx0 to tx1 and rows ty0 to ty1 (within the buffer): the farthest depth of each into `tileFar`
/// (row by row), four tiles at a time, with the same operations in the same order as the
/// four-lane path, so the same bits.
void TightenTilesSixteen(const float* depth, float* tileFar, int tx0, int ty0, int tx1, int ty1);

/// The sixteen-lane triangle loop (needs AVX-512F; see WidestRasterLanes). `projected` holds each
/// vertex's window x, y and depth, with x NaN for a vertex that is not in front of the camera
/// plane or not usable; `vertexCount` must be below 2^29 and `triangleCount` below 2^31.
/// `tileFar` holds, for each tile (row by row), a depth no nearer than any pixel of it, or is null
/// where the caller has just tested the groups' boxes against these very tiles. Fills every triangle
/// of `indices` whose three vertices are in range and whose lanes the pixel windows fit, the
/// nearest depth winning, and appends the numbers of the others that may draw something (a vertex
/// not in front, slivers, big windows) to `deferred`, for the one-by-one path. Indices past the
/// vertex count drop their triangle; groups of triangles the tiles show to lie behind are left out.
void FillTrianglesSixteen(float* depth, const float* tileFar, const glm::vec4* projected, size_t vertexCount,
                          const uint32_t* indices, size_t triangleCount, std::vector<size_t>& deferred);

/// The chunk test of the raster (OcclusionBuffer's portable BoxBehindTiles, with the same
/// operations) for `count` (1 to 16) boxes side by side: bit i set where no triangle with
/// vertices in boxes[i], drawn with `matrix` (viewProj * model, column by column), can change the
/// buffer whose tiles `tileFar` holds. Where `inFront` is not null, it gets bit i set where no box
/// within boxes[i] can be found behind by this test: boxes[i] lies inside the buffer, and its
/// farthest depth is nearer than every tile it covers.
unsigned BoxesBehindTilesSixteen(const OccluderBox* boxes, size_t count, const float* matrix, const float* tileFar,
                                 unsigned* inFront = nullptr);
/// The same test of `count` (1 to 16) boxes laid out a component at a time (OccluderChunks'
/// chunkLanes: sixteen low x, then low y, low z, high x, high y and high z; 96 floats are read).
unsigned BoxLanesBehindTilesSixteen(const float* lanes, size_t count, const float* matrix, const float* tileFar);

}  // namespace qv
