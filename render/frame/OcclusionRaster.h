#pragma once
// The occlusion buffer's triangle loop in wide lanes, chosen at run time: the buffer itself
// (OcclusionBuffer) keeps the portable four-lane path and calls the sixteen-lane one where the
// processor runs it. Both write the same depths, to the bit.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/vec4.hpp>

namespace qv {

/// How many triangles the occlusion raster sets up side by side.
enum class RasterLanes { kFour, kSixteen };

/// The widest the processor runs (checked once).
RasterLanes WidestRasterLanes();
/// The lanes RasterizeMesh uses: the widest by default. Tests pin the narrower path to compare
/// the two; a request the processor cannot run falls back to four lanes.
RasterLanes ActiveRasterLanes();
void SetRasterLanes(RasterLanes lanes);

/// The sixteen-lane triangle loop (needs AVX-512F; see WidestRasterLanes). `projected` holds each
/// vertex's window x, y and depth, with x NaN for a vertex that is not in front of the camera
/// plane or not usable; `vertexCount` must be below 2^29. Fills every triangle of `indices`
/// whose three vertices are in range and whose lanes the pixel windows fit, the nearest depth
/// winning, and appends the numbers of the others that may draw something (a vertex not in front,
/// slivers, big windows) to `deferred`, for the one-by-one path. Indices past the vertex count
/// drop their triangle.
void FillTrianglesSixteen(float* depth, const glm::vec4* projected, size_t vertexCount, const uint32_t* indices,
                          size_t triangleCount, std::vector<size_t>& deferred);

}  // namespace qv
