#pragma once
// A small software depth buffer for occlusion culling: occluders' triangles are rasterised on the
// CPU into 256 x 144 window depths, reduced into a pyramid of farthest depths, and boxes are tested
// against the pyramid level where their screen rectangle covers at most about 9 x 9 texels.
//
// Self-contained, so both renderers can use it with their own choice of occluders. Inputs follow
// OpenGL clip conventions: clip z from -w to w, y up; window depth 0 is near, 1 far; row 0 is the
// bottom of the screen.
//
// One thread rasterises and builds the levels; afterwards `TestBox` may be called from any number
// of threads at once (it only reads).
//
//   buffer.Begin(viewProj);
//   buffer.RasterizeMesh(mesh, model);  // for every occluder
//   buffer.BuildLevels();
//   if (!buffer.TestBox(centre, half)) { /* hidden */ }
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qv {

struct OccluderChunks;

/// A triangle list as the buffer reads it: object-space positions (three floats each, `stride`
/// bytes apart, so a full vertex format can be read in place) and three indices per triangle.
struct OccluderMesh {
  const void* positions = nullptr;
  size_t stride = 3 * sizeof(float);
  size_t vertexCount = 0;
  const uint32_t* indices = nullptr;
  size_t indexCount = 0;
  /// Optional boxes of these arrays' runs of triangles (OccluderChunks.h): runs behind what is
  /// drawn are then left before their vertices are projected. Ignored unless built from these
  /// very arrays.
  const OccluderChunks* chunks = nullptr;
};

class OcclusionBuffer {
 public:
  static constexpr int kWidth = 256;
  static constexpr int kHeight = 144;
  static constexpr int kLevels = 8;
  /// Triangles are clipped to w > kNearW; a box corner at or behind it makes the box visible.
  static constexpr float kNearW = 0.001f;
  /// Projected coordinates beyond this many pixels (or not finite) drop the triangle: its edge
  /// functions would overflow or lose all precision. Dropping only hides less.
  static constexpr float kMaxPixelCoordinate = 1e9f;

  /// Stores the frame's view-projection, creates the levels on first use and clears level 0 to
  /// far (1).
  void Begin(const glm::mat4& viewProj);
  /// Draws every triangle of the mesh transformed by viewProj * model, either winding. Triangles
  /// with an index past the vertex count, or non-finite positions, are skipped.
  void RasterizeMesh(const OccluderMesh& mesh, const glm::mat4& model);
  /// Rebuilds levels 1 to 7 from level 0: each texel is the farthest of the 2 x 2 texels below
  /// it; where a side below is odd, the last row or column also takes the left-over one.
  void BuildLevels();
  /// True when any part of the world-space box may be visible. A box reaching the camera plane,
  /// with a non-finite corner, or whose screen rectangle is empty after clamping counts as
  /// visible. Needs `BuildLevels` after the last rasterisation.
  bool TestBox(glm::vec3 centre, glm::vec3 halfExtents) const;

  /// Clips a clip-space triangle against w = kNearW and fills what remains.
  void DrawTriangle(glm::vec4 a, glm::vec4 b, glm::vec4 c);
  /// Fills a triangle in buffer space (x, y in pixels, z window depth); the nearest depth wins.
  /// Pixels whose centre lies inside or on an edge are written; z below 0 is not.
  void FillTriangle(glm::vec3 p0, glm::vec3 p1, glm::vec3 p2);

  /// Level k's size: 256 x 144 halved k times with truncation.
  static int LevelWidth(int level) { return kWidth >> level; }
  static int LevelHeight(int level) { return kHeight >> level; }
  /// Row-major window depths of a level, row 0 at the bottom; empty before the first Begin.
  const std::vector<float>& Level(int level) const { return levels_[level]; }
  float Depth(int level, int x, int y) const { return levels_[level][y * LevelWidth(level) + x]; }
  const glm::mat4& ViewProj() const { return viewProj_; }

 private:
  // Fills with a narrower pixel range are tested whole rather than row span by row span.
  static constexpr int kSpanMinWidth = 6;
  // What RasterizeMesh knows of a vertex: bits, so a triangle's three can be or-ed.
  static constexpr uint8_t kInFront = 0, kBehind = 1, kUnusable = 2;

  // Window position of a clip position with w > kNearW; false when it is too far out to fill.
  static bool Project(const glm::vec4& clip, glm::vec3& window);
  // FillTriangle into level 0's `depth`.
  static void Fill(float* depth, glm::vec3 p0, glm::vec3 p1, glm::vec3 p2);
  // Fills the first `count` (1 to 4) of four triangles of projected vertices side by side; the
  // other slots repeat a live triangle. Same result as Fill of each.
  static void FillFour(float* depth, const glm::vec4* projected, const uint32_t* const (&triangles)[4], int count);

  // True when no triangle of the mesh transformed by `m` (viewProj * model) can change level 0:
  // every vertex in front of the camera plane, and the box around them behind the tiles it covers.
  bool MeshHidden(const OccluderMesh& mesh, const glm::mat4& m) const;
  // Level 0's tiles (see OcclusionRaster.h) over a pixel rectangle: the farthest depth of each;
  // `sixteen`: four tiles at a time in AVX-512 lanes (the same bits).
  void TightenTiles(int x0, int y0, int x1, int y1, bool sixteen);
  // The runs of chunks of `chunks` (built for the mesh drawn with `m`) whose triangles may change
  // level 0, into chunkRuns_, and the runs of vertices they use, into vertexRuns_; `sixteen`: test
  // the chunks in sixteen lanes.
  void VisibleChunks(const OccluderChunks& chunks, const glm::mat4& m, bool sixteen);

  glm::mat4 viewProj_{1.0f};
  std::array<std::vector<float>, kLevels> levels_;
  // Per tile, row by row: a depth no nearer than any pixel of the tile. Writes only ever lower
  // pixels, so the tiles stay valid until tightened.
  std::vector<float> tileFar_;
  // Scratch of one mesh: its vertices in clip space, projected, and their states.
  std::vector<glm::vec4> clip_;
  std::vector<glm::vec4> projected_;  // w unused
  std::vector<uint8_t> vertexState_;
  // Triangles the sixteen-lane path leaves to the one-by-one path.
  std::vector<size_t> deferred_;
  // Half-open ranges of the mesh's chunks to draw and of its vertices to project; where the wide
  // projection left each vertex run to the one-vertex path; the blocks of sixteen vertices the
  // drawn chunks name, a bit each.
  std::vector<std::pair<size_t, size_t>> chunkRuns_, vertexRuns_;
  std::vector<size_t> wideEnds_;
  std::vector<uint64_t> vertexBlockUsed_;
};

}  // namespace qv
