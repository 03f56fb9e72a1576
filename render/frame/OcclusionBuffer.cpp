#include "render/frame/OcclusionBuffer.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "app/core/Simd.h"
#include "render/frame/OccluderChunks.h"
#include "render/frame/OcclusionRaster.h"

namespace qv {
namespace {

using simd::Floats4;
using simd::Ints4;

bool Finite(glm::vec4 v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w);
}

// The columns [first, last] of one row where an edge function K + cx G (cx the pixel centre's x)
// can have the triangle's sign; the rest of the row cannot pass the per-pixel test. `margin`
// pixels of slack cover the float rounding of that test.
void RestrictSpan(double k, double g, double sign, double margin, double& first, double& last) {
  if (g == 0.0) return;  // constant along the row: the per-pixel test decides
  const double boundary = -k / g;
  if (sign * g > 0.0) {
    first = std::max(first, std::ceil(boundary - 0.5) - margin);
  } else {
    last = std::min(last, std::floor(boundary - 0.5) + margin);
  }
}

// floor(v) for v in [0, 2^31) and ceil(v) for v in (-1, 2^31), without a library call: the
// conversion truncates towards zero.
int FloorIndex(float v) { return static_cast<int>(v); }
int CeilIndex(float v) {
  const int i = static_cast<int>(v);
  return static_cast<float>(i) < v ? i + 1 : i;
}

// Below this area a barycentric weight cannot underflow to zero: with pixel centres at half
// pixels (at least 0.5), a coordinate difference that is not zero is at least 2^-26, a product
// at least 2^-52, and an edge value that is not zero at least 2^-75. So the weight is >= 0
// exactly when its edge value is 0 or has the area's sign (NaN neither), and a pixel can be
// rejected before the divisions.
constexpr float kSignTestArea = 0x1p70f;

// The per-pixel rule in four lanes: dx and dy are the vertices minus the pixel centres. Every
// lane does the rule's own operations in the same order (SSE arithmetic rounds like scalar float
// arithmetic, and nothing is fused), so the depths are the same to the bit. Narrows `mask` to
// the lanes inside the triangle and returns their depths in `depth`; false when the sign test
// (exact below kSignTestArea; `areaSign` the area's sign bit) leaves no lane.
inline bool PixelRule(const Floats4 (&dx)[3], const Floats4 (&dy)[3], const Floats4 (&z)[3], Floats4 area,
                      Floats4 areaSign, bool signTest, Floats4& mask, Floats4& depth) {
  const Floats4 zero = Floats4::Zero();
  const Floats4 e0 = dx[1] * dy[2] - dx[2] * dy[1];
  const Floats4 e1 = dx[2] * dy[0] - dx[0] * dy[2];
  if (signTest) {
    mask = mask & ((e0 ^ areaSign).AtLeast(zero) & (e1 ^ areaSign).AtLeast(zero));
    if (mask.SignBits() == 0) return false;
  }
  const Floats4 w0 = e0 / area, w1 = e1 / area;
  const Floats4 w2 = Floats4::All(1.0f) - w0 - w1;
  // Ordered comparisons: a NaN weight fails.
  mask = mask & (w0.AtLeast(zero) & (w1.AtLeast(zero) & w2.AtLeast(zero)));
  depth = w0 * z[0] + w1 * z[1] + w2 * z[2];
  return true;
}

// One triangle's fill, four pixels of a row at a time. Every lane computes what the per-pixel
// rule writes, with the same operations in the same order (SSE arithmetic rounds like scalar
// float arithmetic, and nothing is fused), so the result is the same to the bit.
class TriangleFill {
 public:
  TriangleFill(float* depth, glm::vec3 p0, glm::vec3 p1, glm::vec3 p2, float area)
      : depth_(depth),
        x_{Floats4::All(p0.x), Floats4::All(p1.x), Floats4::All(p2.x)},
        z_{Floats4::All(p0.z), Floats4::All(p1.z), Floats4::All(p2.z)},
        area_(Floats4::All(area)),
        areaSign_(Floats4::All(area > 0.0f ? 0.0f : -0.0f)),
        y0_(p0.y),
        y1_(p1.y),
        y2_(p2.y),
        signTest_(std::fabs(area) < kSignTestArea) {}

  // Tests pixels first..last (within one row of kWidth, first <= last) of row y.
  void Row(int y, int first, int last) const {
    constexpr int kWidth = OcclusionBuffer::kWidth;
    const float cy = static_cast<float>(y) + 0.5f;
    const Floats4 dy[3] = {Floats4::All(y0_ - cy), Floats4::All(y1_ - cy), Floats4::All(y2_ - cy)};
    const Floats4 zero = Floats4::Zero();
    const Floats4 lanes = Floats4::Of(0.5f, 1.5f, 2.5f, 3.5f);
    const Floats4 lowest = Floats4::All(static_cast<float>(first));
    const Floats4 highest = Floats4::All(static_cast<float>(last + 1));
    float* row = depth_ + static_cast<size_t>(y) * kWidth;
    for (int x = first; x <= last; x += 4) {
      // The last four of a row are read as a whole; lanes before `first` are masked off.
      const int start = std::min(x, kWidth - 4);
      const Floats4 cx = Floats4::All(static_cast<float>(start)) + lanes;
      Floats4 mask = cx.Greater(lowest) & cx.Less(highest);
      const Floats4 dx[3] = {x_[0] - cx, x_[1] - cx, x_[2] - cx};
      Floats4 z;
      if (!PixelRule(dx, dy, z_, area_, areaSign_, signTest_, mask, z)) continue;
      const Floats4 stored = Floats4::Load(row + start);
      mask = mask & (z.AtLeast(zero) & z.Less(stored));
      ((mask & z) | stored.Without(mask)).Store(row + start);
    }
  }

 private:
  float* depth_;
  Floats4 x_[3], z_[3], area_, areaSign_;
  float y0_, y1_, y2_;
  bool signTest_;
};

// ceil(v) and floor(v) for v in (-2^31, 2^31): truncation corrected by one where it went the
// wrong way (a true comparison is -1).
Ints4 CeilInt(Floats4 v) {
  const Ints4 i = v.Truncated();
  return i - i.Converted().Less(v).Bits();
}
Ints4 FloorInt(Floats4 v) {
  const Ints4 i = v.Truncated();
  return i + i.Converted().Greater(v).Bits();
}

// Pixel windows up to this many columns and rows are tested in lanes, one pixel of each of four
// triangles per step; bigger triangles are filled one by one.
constexpr int kLaneWindow = 4;

WidePathChoice<RasterLanes>& Lanes() {
  static WidePathChoice<RasterLanes> lanes{RasterLanes::kFour, RasterLanes::kSixteen};
  return lanes;
}

// The sixteen-lane path addresses vertices with 32-bit float offsets (4 per vertex) and numbers
// triangles in 32-bit lanes.
constexpr size_t kSixteenLaneVertices = size_t{1} << 29;
constexpr size_t kSixteenLaneTriangles = size_t{1} << 31;

constexpr int kTileSide = 1 << kOcclusionTileShift;
constexpr int kTilesAcross = OcclusionBuffer::kWidth / kTileSide, kTilesDown = OcclusionBuffer::kHeight / kTileSide;
static_assert(kTilesAcross * kTileSide == OcclusionBuffer::kWidth &&
              kTilesDown * kTileSide == OcclusionBuffer::kHeight);
static_assert(kTileSide % 4 == 0, "tiles are read four pixels at a time");

// The box around a mesh's positions, NaN coordinates left out (their vertices are unusable, so
// their triangles are skipped); an infinite coordinate makes the box infinite. False when no
// vertex has a coordinate in every axis.
bool PositionBox(const OccluderMesh& mesh, glm::vec3& low, glm::vec3& high) {
  const auto* bytes = static_cast<const unsigned char*>(mesh.positions);
  const float infinity = std::numeric_limits<float>::infinity();
  float lowest[3] = {infinity, infinity, infinity}, highest[3] = {-infinity, -infinity, -infinity};
  size_t v = 0;
  if (mesh.stride == 3 * sizeof(float)) {
    // Four packed positions are three vectors: x y z x, y z x y, z x y z. Minimum and maximum
    // keep the old value when the new one is NaN (they return their second operand then).
    // Named, not an array: in an array the compiler kept them in memory, a store and a load a step.
    Floats4 lo0 = Floats4::All(infinity), lo1 = lo0, lo2 = lo0;
    Floats4 hi0 = Floats4::All(-infinity), hi1 = hi0, hi2 = hi0;
    const auto* floats = reinterpret_cast<const float*>(bytes);
    for (; v + 4 <= mesh.vertexCount; v += 4) {
      const Floats4 p0 = Floats4::Load(floats + 3 * v), p1 = Floats4::Load(floats + 3 * v + 4);
      const Floats4 p2 = Floats4::Load(floats + 3 * v + 8);
      lo0 = Min(p0, lo0), lo1 = Min(p1, lo1), lo2 = Min(p2, lo2);
      hi0 = Max(p0, hi0), hi1 = Max(p1, hi1), hi2 = Max(p2, hi2);
    }
    alignas(16) float los[12], his[12];
    lo0.StoreAligned(los), lo1.StoreAligned(los + 4), lo2.StoreAligned(los + 8);
    hi0.StoreAligned(his), hi1.StoreAligned(his + 4), hi2.StoreAligned(his + 8);
    for (int i = 0; i < 12; ++i) {
      lowest[i % 3] = std::min(lowest[i % 3], los[i]);
      highest[i % 3] = std::max(highest[i % 3], his[i]);
    }
  }
  for (; v < mesh.vertexCount; ++v) {
    float p[3];
    std::memcpy(p, bytes + v * mesh.stride, sizeof(p));
    for (int k = 0; k < 3; ++k) {
      if (p[k] < lowest[k]) lowest[k] = p[k];
      if (p[k] > highest[k]) highest[k] = p[k];
    }
  }
  low = {lowest[0], lowest[1], lowest[2]};
  high = {highest[0], highest[1], highest[2]};
  return lowest[0] <= highest[0] && lowest[1] <= highest[1] && lowest[2] <= highest[2];
}

// A box's clip coordinates as the raster computes its vertices': ((c0 x + c1 y) + c2 z) + c3 in
// float, each step rounded. Every step is monotone in each coordinate (rising where the matrix
// entry is not negative, falling where it is), so the float values at the box's corners picked
// by the entries' signs bound the computed clip coordinates of every point in the box exactly,
// with no slack for rounding.
struct BoxTransform {
  Floats4 column[4];
  Floats4 takeLow[3];  // lanes (clip x, y, z, w) where axis j's low bound gives the least value

  explicit BoxTransform(const glm::mat4& m) {
    for (int j = 0; j < 4; ++j) column[j] = Floats4::Load(&m[j][0]);
    for (int j = 0; j < 3; ++j) takeLow[j] = column[j].AtLeast(Floats4::Zero());
  }

  // The least and greatest computed clip coordinates (x, y, z, w) of points in the box.
  void Bounds(const OccluderBox& box, Floats4& least, Floats4& most) const {
    Floats4 low[3], high[3];
    for (int j = 0; j < 3; ++j) {
      const Floats4 a = Floats4::All(box.low[j]), b = Floats4::All(box.high[j]);
      low[j] = (takeLow[j] & a) | b.Without(takeLow[j]);
      high[j] = (takeLow[j] & b) | a.Without(takeLow[j]);
    }
    least = column[0] * low[0] + column[1] * low[1] + column[2] * low[2] + column[3];
    most = column[0] * high[0] + column[1] * high[1] + column[2] * high[2] + column[3];
  }
};

// True when no triangle whose vertices lie in `box` can change level 0 (see
// OccluderChunks.h): every vertex is in front of the camera plane as computed (none is clipped),
// and the window positions they can have lie beside the buffer or behind the tiles they cover.
// The window position is monotone in the clip coordinates (x / w in x, and in w for either sign
// of x; then halved, offset and scaled), so the float steps of the projection applied to the
// clip bounds bound the vertices' window positions exactly. A NaN or infinite bound fails.
bool BoxBehindTiles(const BoxTransform& transform, const OccluderBox& box, const float* tileFar) {
  Floats4 least, most;
  transform.Bounds(box, least, most);
  const Floats4 zero = Floats4::Zero();
  const Floats4 finite = (least - least).Equal(zero) & (most - most).Equal(zero);
  const Floats4 nearestW = least.Lanes<3, 3, 3, 3>(least);
  const Floats4 farthestW = most.Lanes<3, 3, 3, 3>(most);
  if (finite.SignBits() != 0xf || !(nearestW.First() > OcclusionBuffer::kNearW)) return false;
  const Floats4 half = Floats4::All(0.5f);
  const Floats4 size = Floats4::Of(float(OcclusionBuffer::kWidth), float(OcclusionBuffer::kHeight), 1.0f, 1.0f);
  const Floats4 lowQuotient = Min(least / nearestW, least / farthestW);
  const Floats4 highQuotient = Max(most / nearestW, most / farthestW);
  alignas(16) float low[4], high[4];
  ((lowQuotient * half + half) * size).StoreAligned(low);
  ((highQuotient * half + half) * size).StoreAligned(high);
  constexpr int kWidth = OcclusionBuffer::kWidth, kHeight = OcclusionBuffer::kHeight;
  // Fill leaves a triangle wholly beside the buffer; the lanes' windows lie within Fill's range.
  if (!(low[0] < kWidth && high[0] > -1.0f && low[1] < kHeight && high[1] > -1.0f)) return true;
  // The bound of the depths a triangle writes, as the sixteen-lane group test takes it.
  const float nearest = std::max(0.0f, low[2] * kBelowNearestDepth);
  const int tx0 = FloorIndex(std::clamp(low[0], 0.0f, float(kWidth - 1))) / kTileSide;
  const int tx1 = CeilIndex(std::clamp(high[0], 0.0f, float(kWidth - 1))) / kTileSide;
  const int ty0 = FloorIndex(std::clamp(low[1], 0.0f, float(kHeight - 1))) / kTileSide;
  const int ty1 = CeilIndex(std::clamp(high[1], 0.0f, float(kHeight - 1))) / kTileSide;
  for (int ty = ty0; ty <= ty1; ++ty) {
    for (int tx = tx0; tx <= tx1; ++tx) {
      if (!(nearest >= tileFar[ty * kTilesAcross + tx])) return false;
    }
  }
  return true;
}

}  // namespace

RasterLanes WidestRasterLanes() { return Lanes().Widest(); }
RasterLanes ActiveRasterLanes() { return Lanes().Active(); }
void SetRasterLanes(RasterLanes lanes) { Lanes().Set(lanes); }

void OcclusionBuffer::Begin(const glm::mat4& viewProj) {
  viewProj_ = viewProj;
  if (levels_[0].empty()) {
    for (int k = 0; k < kLevels; ++k) levels_[k].assign(static_cast<size_t>(LevelWidth(k) * LevelHeight(k)), 0.0f);
  }
  // Sixteen or four floats a store: the compiler leaves std::fill over the vector at one float a
  // store, 36,864 stores a frame, which took a quarter as long as the occluders' vertex projections.
  float* const depth = levels_[0].data();
  if (ActiveRasterLanes() == RasterLanes::kSixteen) {
    ClearDepthSixteen(depth);
  } else {
    for (size_t i = 0; i < size_t{kWidth} * kHeight; i += 4) Floats4::All(1.0f).Store(depth + i);
  }
  tileFar_.assign(size_t(kTilesAcross * kTilesDown), 1.0f);
}

void OcclusionBuffer::TightenTiles(int x0, int y0, int x1, int y1, bool sixteen) {
  const int tx0 = std::max(0, x0) / kTileSide, tx1 = std::min(kWidth - 1, x1) / kTileSide;
  const int ty0 = std::max(0, y0) / kTileSide, ty1 = std::min(kHeight - 1, y1) / kTileSide;
  const float* depth = levels_[0].data();
  if (sixteen) {
    TightenTilesSixteen(depth, tileFar_.data(), tx0, ty0, tx1, ty1);
    return;
  }
  for (int ty = ty0; ty <= ty1; ++ty) {
    for (int tx = tx0; tx <= tx1; ++tx) {
      Floats4 farthest = Floats4::Zero();
      for (int y = ty * kTileSide; y < (ty + 1) * kTileSide; ++y) {
        for (int x = tx * kTileSide; x < (tx + 1) * kTileSide; x += 4) {
          farthest = Max(farthest, Floats4::Load(depth + size_t(y) * kWidth + size_t(x)));
        }
      }
      farthest = Max(farthest, farthest.Lanes<2, 3, 0, 1>(farthest));
      farthest = Max(farthest, farthest.Lanes<1, 0, 3, 2>(farthest));
      tileFar_[size_t(ty * kTilesAcross + tx)] = farthest.First();
    }
  }
}

inline bool OcclusionBuffer::Project(const glm::vec4& v, glm::vec3& p) {
  p = glm::vec3((v.x / v.w * 0.5f + 0.5f) * static_cast<float>(kWidth),
                (v.y / v.w * 0.5f + 0.5f) * static_cast<float>(kHeight), v.z / v.w * 0.5f + 0.5f);
  // Past this the edge functions overflow float; such a triangle is left out (it hides less).
  return std::fabs(p.x) <= kMaxPixelCoordinate && std::fabs(p.y) <= kMaxPixelCoordinate && std::isfinite(p.z);
}

bool OcclusionBuffer::MeshHidden(const OccluderMesh& mesh, const glm::mat4& m) const {
  glm::vec3 low, high;
  if (!PositionBox(mesh, low, high)) return false;
  // The box's corners in clip space, in double (the float transform's own error is bounded
  // below). Each clip coordinate is linear in the position, so over the box it lies between its
  // values at the corners; where w is positive throughout, so do x / w, y / w and z / w.
  double lowest[3] = {DBL_MAX, DBL_MAX, DBL_MAX}, highest[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
  double nearestW = DBL_MAX, largest[4] = {0.0, 0.0, 0.0, 0.0};
  for (int corner = 0; corner < 8; ++corner) {
    const double p[3] = {corner & 1 ? high.x : low.x, corner & 2 ? high.y : low.y, corner & 4 ? high.z : low.z};
    double c[4];
    for (int k = 0; k < 4; ++k) {
      c[k] = double(m[0][k]) * p[0] + double(m[1][k]) * p[1] + double(m[2][k]) * p[2] + double(m[3][k]);
      // A bound of the terms' magnitudes, for the float transform's rounding.
      largest[k] = std::max(largest[k], std::fabs(double(m[0][k]) * p[0]) + std::fabs(double(m[1][k]) * p[1]) +
                                            std::fabs(double(m[2][k]) * p[2]) + std::fabs(double(m[3][k])));
    }
    if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2]) || !std::isfinite(c[3])) return false;
    nearestW = std::min(nearestW, c[3]);
    if (!(c[3] > 0.0)) return false;
    for (int k = 0; k < 3; ++k) {
      lowest[k] = std::min(lowest[k], c[k] / c[3]);
      highest[k] = std::max(highest[k], c[k] / c[3]);
    }
  }
  // The float transform (three products and three sums) is within 8u of each term sum of its
  // exact value (u = 2^-24, doubled for safety); every vertex must be in front as computed, so
  // that none is clipped.
  constexpr double u = 0x1p-24;
  const double errorW = 8.0 * u * largest[3];
  if (!(nearestW - errorW > double(kNearW) * 2.0)) return false;
  // x / w as computed is within (E + |x / w| Ew) / (w - Ew) of the exact quotient, plus its own
  // rounding.
  double error[3];
  for (int k = 0; k < 3; ++k) {
    const double ratio = std::max(std::fabs(lowest[k]), std::fabs(highest[k]));
    error[k] = (8.0 * u * largest[k] + ratio * errorW) / (nearestW - errorW) + 2.0 * u * ratio;
  }
  // Window positions: (q / 2 + 1 / 2) times the size, each step rounded; a pixel of slack covers
  // those roundings in x and y, 2^-20 in depth (window depths near 1 or below).
  const double x0 = ((lowest[0] - error[0]) * 0.5 + 0.5) * kWidth - 1.0;
  const double x1 = ((highest[0] + error[0]) * 0.5 + 0.5) * kWidth + 1.0;
  const double y0 = ((lowest[1] - error[1]) * 0.5 + 0.5) * kHeight - 1.0;
  const double y1 = ((highest[1] + error[1]) * 0.5 + 0.5) * kHeight + 1.0;
  const double depth = (lowest[2] - error[2]) * 0.5 + 0.5 - 0x1p-20 * std::max(1.0, std::fabs(lowest[2]));
  // The fill writes only pixels from floor(x0) to ceil(x1), with depths no nearer than the
  // nearest vertex's (less a little rounding), never below 0; a mesh beside the buffer writes
  // nothing.
  if (!(x1 >= 0.0 && x0 <= kWidth - 1 && y1 >= 0.0 && y0 <= kHeight - 1)) return true;
  const float nearest = depth > 0.0 ? static_cast<float>(depth * (1.0 - 0x1p-19)) : 0.0f;
  // Clamped before the conversions: the bounds may lie far outside.
  const int tx0 = int(std::max(0.0, std::floor(x0))) / kTileSide;
  const int tx1 = int(std::min(double(kWidth - 1), std::ceil(x1))) / kTileSide;
  const int ty0 = int(std::max(0.0, std::floor(y0))) / kTileSide;
  const int ty1 = int(std::min(double(kHeight - 1), std::ceil(y1))) / kTileSide;
  for (int ty = ty0; ty <= ty1; ++ty) {
    for (int tx = tx0; tx <= tx1; ++tx) {
      if (!(nearest >= tileFar_[size_t(ty * kTilesAcross + tx)])) return false;
    }
  }
  return true;
}

void OcclusionBuffer::VisibleChunks(const OccluderChunks& chunks, const glm::mat4& m, bool sixteen) {
  chunkRuns_.clear();
  vertexRuns_.clear();
  const BoxTransform transform(m);
  const float* tileFar = tileFar_.data();
  const size_t chunkCount = chunks.chunks.size();
  // Chunks [from, to) are drawn.
  const auto draw = [&](size_t from, size_t to) {
    if (!chunkRuns_.empty() && chunkRuns_.back().second == from) {
      chunkRuns_.back().second = to;
    } else {
      chunkRuns_.emplace_back(from, to);
    }
  };
  // A block's box first, then its chunks' (side by side where the processor has the lanes: the
  // blocks too, sixteen at a time, as the tiles do not change while the mesh is drawn). Where the
  // lanes also tell a block in front of all its tiles, none of its chunks can be found behind, so
  // they are drawn without their test.
  static_assert(OccluderChunks::kBlockChunks == 16);
  const size_t blockCount = chunks.blocks.size();
  unsigned hiddenBlocks = 0, blocksInFront = 0;
  for (size_t b = 0; b < blockCount; ++b) {
    if (sixteen) {
      if (b % 16 == 0) {
        hiddenBlocks = BoxesBehindTilesSixteen(&chunks.blocks[b], std::min<size_t>(16, blockCount - b), &m[0][0],
                                               tileFar, &blocksInFront);
      }
      if (hiddenBlocks >> (b % 16) & 1u) continue;
    } else if (BoxBehindTiles(transform, chunks.blocks[b], tileFar)) {
      continue;
    }
    const size_t first = b * OccluderChunks::kBlockChunks;
    const size_t end = std::min(chunkCount, first + OccluderChunks::kBlockChunks);
    if (sixteen && (blocksInFront >> (b % 16) & 1u)) {
      draw(first, end);
    } else if (sixteen) {
      // The runs of chunks not hidden, a run at a time.
      unsigned shown = ~BoxLanesBehindTilesSixteen(&chunks.chunkLanes[b * 6 * OccluderChunks::kBlockChunks],
                                                   end - first, &m[0][0], tileFar) &
                       ((1u << (end - first)) - 1u);
      while (shown != 0) {
        const int from = std::countr_zero(shown), count = std::countr_one(shown >> from);
        draw(first + size_t(from), first + size_t(from + count));
        shown &= ~(((1u << count) - 1u) << from);
      }
    } else {
      for (size_t c = first; c < end; ++c) {
        if (!BoxBehindTiles(transform, chunks.chunks[c], tileFar)) draw(c, c + 1);
      }
    }
  }
  if (chunkRuns_.empty()) return;
  // The blocks of vertices the drawn chunks name (sixteen vertices, the wide projection's step),
  // as a map of bits. Only those are projected: projecting every block from a chunk's first to
  // its last vertex took the whole row between its two rows of a grid. A mesh's chunks mostly name
  // rising blocks, so the two words a chunk touches are kept aside while the chunks stay on them.
  constexpr size_t kBlock = OccluderChunks::kVertexBlock;
  const size_t words = (chunks.vertexCount + 64 * kBlock - 1) / (64 * kBlock) + 1;
  vertexBlockUsed_.assign(words, 0);
  uint64_t* const used = vertexBlockUsed_.data();
  size_t at = 0;
  uint64_t atBits = 0, nextBits = 0;
  for (const auto& [first, end] : chunkRuns_) {
    for (size_t c = first; c < end; ++c) {
      const uint64_t low = chunks.vertexBlockBits[2 * c], high = chunks.vertexBlockBits[2 * c + 1];
      if ((low | high) == 0) {
        // Blocks too far apart for two words (or none): every block between its first and last.
        if (chunks.firstVertex[c] > chunks.lastVertex[c]) continue;
        for (size_t k = chunks.firstVertex[c] / kBlock; k <= chunks.lastVertex[c] / kBlock; ++k) {
          used[k / 64] |= uint64_t{1} << (k % 64);
        }
        continue;
      }
      const size_t word = chunks.vertexBlockWord[c];
      if (word != at) {
        used[at] |= atBits;
        if (word == at + 1) {
          atBits = nextBits;
        } else {
          used[at + 1] |= nextBits;
          atBits = 0;
        }
        nextBits = 0;
        at = word;
      }
      atBits |= low;
      nextBits |= high;
    }
  }
  used[at] |= atBits;
  used[at + 1] |= nextBits;
  // Runs of set bits to runs of vertices.
  for (size_t w = 0; w < words; ++w) {
    uint64_t bits = used[w];
    while (bits != 0) {
      const int from = std::countr_zero(bits), count = std::countr_one(bits >> from);
      const size_t begin = (64 * w + size_t(from)) * kBlock;
      const size_t end = std::min(chunks.vertexCount, (64 * w + size_t(from + count)) * kBlock);
      if (!vertexRuns_.empty() && vertexRuns_.back().second == begin) {
        vertexRuns_.back().second = end;
      } else {
        vertexRuns_.emplace_back(begin, end);
      }
      bits = from + count == 64 ? 0 : bits & (~uint64_t{0} << (from + count));
    }
  }
}

void OcclusionBuffer::RasterizeMesh(const OccluderMesh& mesh, const glm::mat4& model) {
  if (levels_[0].empty()) return;
  const glm::mat4 m = viewProj_ * model;
  const size_t triangles = mesh.indexCount / 3;
  const bool sixteen = ActiveRasterLanes() == RasterLanes::kSixteen && mesh.vertexCount < kSixteenLaneVertices &&
                       triangles < kSixteenLaneTriangles;
  // Runs of triangles wholly behind what is drawn are left before their vertices are projected:
  // where the mesh comes with their boxes, run by run (the whole mesh when every run is left);
  // otherwise only the whole mesh, on the box of its positions.
  const bool boxed = mesh.chunks && mesh.chunks->Describe(mesh);
  if (boxed) {
    VisibleChunks(*mesh.chunks, m, sixteen);
    if (chunkRuns_.empty()) return;
  } else {
    if (MeshHidden(mesh, m)) return;
    chunkRuns_.assign(1, {0, (triangles + OccluderChunks::kChunkTriangles - 1) / OccluderChunks::kChunkTriangles});
    vertexRuns_.assign(1, {0, mesh.vertexCount});
  }
  clip_.resize(mesh.vertexCount);
  projected_.resize(mesh.vertexCount);
  vertexState_.resize(mesh.vertexCount);
  const auto* bytes = static_cast<const unsigned char*>(mesh.positions);
  // Each vertex is projected once; a triangle wholly in front of the camera plane then needs no
  // clipping (DrawTriangle would give the very same three points). The four components go
  // through the same sums, products and divisions as in Project, side by side.
  const Floats4 column0 = Floats4::Load(&m[0][0]), column1 = Floats4::Load(&m[1][0]);
  const Floats4 column2 = Floats4::Load(&m[2][0]), column3 = Floats4::Load(&m[3][0]);
  const Floats4 half = Floats4::All(0.5f), size = Floats4::Of(float(kWidth), float(kHeight), 1.0f, 1.0f);
  const Floats4 limit = Floats4::Of(kMaxPixelCoordinate, kMaxPixelCoordinate, FLT_MAX, FLT_MAX);
  const Floats4 absolute = Ints4::All(0x7fffffff).AsFloats();
  // The window bounds of the vertices in front, and whether any is behind: a mesh wholly in
  // front and beside the buffer has no triangle to fill.
  Floats4 low = Floats4::All(FLT_MAX), high = Floats4::All(-FLT_MAX);
  bool anyBehind = false;
  // Raw pointers: the stores through them would otherwise make the compiler reload the vectors.
  glm::vec4* const clip = clip_.data();
  glm::vec4* const projected = projected_.data();
  uint8_t* const state = vertexState_.data();
  const Floats4 nearW = Floats4::All(kNearW);
  static_assert(kInFront == kVertexInFront && kBehind == kVertexBehind && kUnusable == kVertexUnusable);
  const auto transform = [&](size_t vertex) {
    float p[3];
    std::memcpy(p, bytes + vertex * mesh.stride, sizeof(p));
    return column0 * Floats4::All(p[0]) + column1 * Floats4::All(p[1]) + column2 * Floats4::All(p[2]) + column3;
  };
  // The wide projection first, for every run at once; it leaves the end of each run here.
  wideEnds_.resize(vertexRuns_.size());
  if (sixteen) {
    float lowest[4], highest[4];
    low.Store(lowest);
    high.Store(highest);
    ProjectVerticesSixteen(bytes, mesh.stride, vertexRuns_.data(), vertexRuns_.size(), &m[0][0], projected, state,
                           wideEnds_.data(), lowest, highest, anyBehind);
    low = Floats4::Load(lowest);
    high = Floats4::Load(highest);
  } else {
    for (size_t r = 0; r < vertexRuns_.size(); ++r) wideEnds_[r] = vertexRuns_[r].first;
  }
  // Whether the wide projection did any vertex (it keeps no clip positions).
  bool anyWide = false;
  for (size_t r = 0; r < vertexRuns_.size(); ++r) {
    anyWide |= wideEnds_[r] != vertexRuns_[r].first;
    for (size_t v = wideEnds_[r]; v < vertexRuns_[r].second; ++v) {
      const Floats4 c = transform(v);
      c.Store(&clip[v].x);
      // Projected whatever w is (without branches); only vertices in front use it.
      const Floats4 w = c.Lanes<3, 3, 3, 3>(c);
      const Floats4 window = ((c / w) * half + half) * size;
      window.Store(&projected[v].x);
      // Not finite: c - c is NaN; ordered comparisons with NaN fail. Past the limit the edge
      // functions overflow float; such a triangle is left out (it hides less).
      const bool finite = (c - c).Equal(Floats4::Zero()).SignBits() == 0xf;
      const bool inFront = (w.Greater(nearW).SignBits() & 1) != 0;
      const bool withinLimit = (window & absolute).AtMost(limit).SignBits() == 0xf;
      const uint8_t s = !finite ? kUnusable : !inFront ? kBehind : withinLimit ? kInFront : kUnusable;
      state[v] = s;
      anyBehind |= s == kBehind;
      if (s == kInFront) {
        low = Min(low, window);
        high = Max(high, window);
      } else {
        // The sixteen-lane path knows such a vertex by its NaN x (its triangle's area is NaN).
        projected[v].x = std::numeric_limits<float>::quiet_NaN();
      }
    }
  }
  // Clipping needs the clip positions the wide projection does not keep (the same bits).
  if (anyBehind && anyWide) {
    for (size_t r = 0; r < vertexRuns_.size(); ++r) {
      for (size_t u = vertexRuns_[r].first; u < wideEnds_[r]; ++u) transform(u).Store(&clip[u].x);
    }
  }
  // Every drawn triangle's own bounds lie within these, so FillTriangle's bounds test would drop
  // each.
  float lowest[4], highest[4];
  low.Store(lowest);
  high.Store(highest);
  if (!anyBehind && !(lowest[0] < kWidth && highest[0] > -1.0f && lowest[1] < kHeight && highest[1] > -1.0f)) return;

  float* const depth = levels_[0].data();
  // A triangle with a vertex behind the camera plane is clipped; one with an unusable vertex is
  // skipped. Returns true for a triangle wholly in front, which the caller fills.
  const auto drawnElsewhere = [&](const uint32_t* tri) {
    const uint8_t states = state[tri[0]] | state[tri[1]] | state[tri[2]];
    if (states & kUnusable) return true;
    if (states & kBehind) {
      DrawTriangle(clip[tri[0]], clip[tri[1]], clip[tri[2]]);
      return true;
    }
    return false;
  };
  constexpr size_t kChunk = OccluderChunks::kChunkTriangles;
  if (sixteen) {
    deferred_.clear();
    // Runs start at a chunk, so the sixteen-lane groups are the chunks. The tiles change only
    // after the mesh: a boxed chunk drawn here has just failed the same test on its box, and its
    // own triangles' bounds seldom lie much tighter, so the groups skip the look-up.
    const float* const tileFar = boxed ? nullptr : tileFar_.data();
    for (const auto& [first, end] : chunkRuns_) {
      const size_t from = first * kChunk, to = std::min(triangles, end * kChunk), before = deferred_.size();
      FillTrianglesSixteen(depth, tileFar, projected, mesh.vertexCount, mesh.indices + 3 * from, to - from, deferred_);
      for (size_t i = before; i < deferred_.size(); ++i) deferred_[i] += from;
    }
    // Its indices are in range.
    for (size_t t : deferred_) {
      const uint32_t* tri = mesh.indices + 3 * t;
      if (!drawnElsewhere(tri)) {
        Fill(depth, glm::vec3(projected[tri[0]]), glm::vec3(projected[tri[1]]), glm::vec3(projected[tri[2]]));
      }
    }
  } else {
    const uint32_t* batch[4];
    int count = 0;
    for (const auto& [first, end] : chunkRuns_) {
      for (size_t t = first * kChunk; t < std::min(triangles, end * kChunk); ++t) {
        const uint32_t* tri = mesh.indices + 3 * t;
        if (tri[0] >= mesh.vertexCount || tri[1] >= mesh.vertexCount || tri[2] >= mesh.vertexCount) continue;
        if (drawnElsewhere(tri)) continue;
        // The order of fills does not change the result: each pixel ends at the nearest depth written.
        batch[count++] = tri;
        if (count == 4) {
          FillFour(depth, projected, batch, 4);
          count = 0;
        }
      }
    }
    if (count > 0) {
      for (int i = count; i < 4; ++i) batch[i] = batch[0];
      FillFour(depth, projected, batch, count);
    }
  }
  // Triangles wholly in front write within their vertices' pixel ranges; clipped ones anywhere.
  if (anyBehind) {
    TightenTiles(0, 0, kWidth - 1, kHeight - 1, sixteen);
  } else {
    TightenTiles(int(std::max(-1.0f, std::floor(lowest[0]))), int(std::max(-1.0f, std::floor(lowest[1]))),
                 int(std::min(float(kWidth), std::ceil(highest[0]))),
                 int(std::min(float(kHeight), std::ceil(highest[1]))), sixteen);
  }
}

void OcclusionBuffer::DrawTriangle(glm::vec4 a, glm::vec4 b, glm::vec4 c) {
  if (levels_[0].empty() || !Finite(a) || !Finite(b) || !Finite(c)) return;
  // Clip to w > kNearW: a triangle cut by one plane keeps 0, 3 or 4 vertices.
  const glm::vec4 in[3] = {a, b, c};
  glm::vec4 out[4];
  int count = 0;
  for (int i = 0; i < 3; ++i) {
    const glm::vec4& s = in[i];
    const glm::vec4& e = in[(i + 1) % 3];
    const bool sInside = s.w > kNearW;
    const bool eInside = e.w > kNearW;
    if (sInside) out[count++] = s;
    if (sInside != eInside) {
      const float t = (kNearW - s.w) / (e.w - s.w);
      out[count++] = s + (e - s) * t;
    }
  }
  if (count < 3) return;
  glm::vec3 p[4];
  for (int i = 0; i < count; ++i) {
    if (!Project(out[i], p[i])) return;
  }
  FillTriangle(p[0], p[1], p[2]);
  if (count == 4) FillTriangle(p[0], p[2], p[3]);
}

void OcclusionBuffer::FillTriangle(glm::vec3 p0, glm::vec3 p1, glm::vec3 p2) {
  if (!levels_[0].empty()) Fill(levels_[0].data(), p0, p1, p2);
}

void OcclusionBuffer::Fill(float* depth, glm::vec3 p0, glm::vec3 p1, glm::vec3 p2) {
  const float area = (p2.y - p0.y) * (p1.x - p0.x) - (p2.x - p0.x) * (p1.y - p0.y);
  // A finite area also means finite x and y: each of them reaches it through a product.
  if (!(std::fabs(area) >= 1e-6f) || !std::isfinite(area)) return;
  // The pixel range max(0, floor(min x)) .. min(kWidth - 1, ceil(max x)), and likewise in y;
  // whole triangles beside the buffer are left before any conversion.
  const float lowX = std::min({p0.x, p1.x, p2.x}), highX = std::max({p0.x, p1.x, p2.x});
  const float lowY = std::min({p0.y, p1.y, p2.y}), highY = std::max({p0.y, p1.y, p2.y});
  if (!(lowX < kWidth && highX > -1.0f && lowY < kHeight && highY > -1.0f)) return;
  const int x0 = FloorIndex(std::max(0.0f, lowX)), x1 = CeilIndex(std::min(static_cast<float>(kWidth - 1), highX));
  const int y0 = FloorIndex(std::max(0.0f, lowY)), y1 = CeilIndex(std::min(static_cast<float>(kHeight - 1), highY));

  const TriangleFill fill(depth, p0, p1, p2, area);
  // Narrow ranges (most occluder triangles are a few pixels) cost less tested whole.
  if (x1 - x0 < kSpanMinWidth) {
    for (int y = y0; y <= y1; ++y) fill.Row(y, x0, x1);
    return;
  }

  // Slack for the span of a row: the float test may misjudge a pixel whose exact edge value lies
  // within its rounding error, which scales with the squared distances from the pixel centres to
  // the vertices (R^2) and the area. 64 eps is a generous bound for the few operations it takes.
  double r = 0.0;
  for (const glm::vec3& p : {p0, p1, p2}) {
    r = std::max({r, std::fabs(double(p.x) - (x0 + 0.5)), std::fabs(double(p.x) - (x1 + 0.5)),
                  std::fabs(double(p.y) - (y0 + 0.5)), std::fabs(double(p.y) - (y1 + 0.5))});
  }
  const double slack = 64.0 * FLT_EPSILON * (r * r + std::fabs(double(area)));
  const double sign = area > 0.0f ? 1.0 : -1.0;
  // Edge i's function along a row is K_i + cx G_i; G_i does not depend on the row.
  const double g0 = double(p1.y) - p2.y, g1 = double(p2.y) - p0.y, g2 = double(p0.y) - p1.y;
  const double m0 = g0 != 0.0 ? 1.0 + slack / std::fabs(g0) : 0.0;
  const double m1 = g1 != 0.0 ? 1.0 + slack / std::fabs(g1) : 0.0;
  const double m2 = g2 != 0.0 ? 1.0 + slack / std::fabs(g2) : 0.0;
  for (int y = y0; y <= y1; ++y) {
    const double dy = static_cast<double>(static_cast<float>(y) + 0.5f);
    double first = x0, last = x1;
    RestrictSpan(double(p1.x) * (p2.y - dy) - double(p2.x) * (p1.y - dy), g0, sign, m0, first, last);
    RestrictSpan(double(p2.x) * (p0.y - dy) - double(p0.x) * (p2.y - dy), g1, sign, m1, first, last);
    RestrictSpan(double(p0.x) * (p1.y - dy) - double(p1.x) * (p0.y - dy), g2, sign, m2, first, last);
    // Outward to whole pixels: the slack is fractional.
    if (first <= last) fill.Row(y, static_cast<int>(std::floor(first)), static_cast<int>(std::ceil(last)));
  }
}

void OcclusionBuffer::FillFour(float* depth, const glm::vec4* projected, const uint32_t* const (&triangles)[4],
                               int count) {
  // Vertex k of the four triangles: x, y and z in lanes.
  Floats4 x[3], y[3], z[3];
  for (int k = 0; k < 3; ++k) {
    Floats4 r0 = Floats4::Load(&projected[triangles[0][k]].x), r1 = Floats4::Load(&projected[triangles[1][k]].x);
    Floats4 r2 = Floats4::Load(&projected[triangles[2][k]].x), r3 = Floats4::Load(&projected[triangles[3][k]].x);
    simd::Transpose(r0, r1, r2, r3);
    x[k] = r0;
    y[k] = r1;
    z[k] = r2;
  }
  // Fill's own area reject, lane by lane with its operations.
  const Floats4 area = (y[2] - y[0]) * (x[1] - x[0]) - (x[2] - x[0]) * (y[1] - y[0]);
  const Floats4 signBit = Ints4::All(INT32_MIN).AsFloats();
  const Floats4 absArea = area.Without(signBit);
  Floats4 live = Ints4::Of(0, 1, 2, 3).Less(Ints4::All(count)).AsFloats();
  live = live & (absArea.AtLeast(Floats4::All(1e-6f)) & absArea.AtMost(Floats4::All(FLT_MAX)));
  const Floats4 lowX = Min(Min(x[0], x[1]), x[2]), highX = Max(Max(x[0], x[1]), x[2]);
  const Floats4 lowY = Min(Min(y[0], y[1]), y[2]), highY = Max(Max(y[0], y[1]), y[2]);

  // Only pixels whose centre lies in the triangle's bounds widened by `reach` can pass the
  // per-pixel test. With u = 2^-24, R = the bounds' longer side + 1.5 (no vertex lies farther
  // from a centre of Fill's pixel range along an axis) and S = R^2: the computed area is within
  // 7uS of the exact one and each computed edge value within 8.1uS of its exact value, so a
  // passing pixel has exact barycentric weights of at least -26uS / (|area| - 7uS) each, and its
  // centre lies at most 3 times that times the side outside the bounds. For |area| >= 128uS that
  // is under 84uS side / |area|; `reach` takes 400uS side / |area| (the approximate reciprocal
  // is within 0.04 %) plus 2^-8 for the rounding of the window's own arithmetic.
  const Floats4 side = Max(highX - lowX, highY - lowY);
  const Floats4 r = side + Floats4::All(1.5f);
  const Floats4 s = r * r;
  const Floats4 reach = s * side * Floats4::All(400.0f * 0x1p-24f) * absArea.RoughReciprocal() + Floats4::All(0x1p-8f);
  // Under half a pixel of reach the window lies within Fill's range (a centre within reach of
  // the bounds is within floor(low) .. ceil(high)), so it is clamped to the buffer only. Other
  // triangles (slivers, huge ones) are filled one by one.
  const Floats4 narrow = absArea.AtLeast(s * Floats4::All(128.0f * 0x1p-24f)) & reach.Less(Floats4::All(0.5f));
  const Floats4 half = Floats4::All(0.5f), zero = Floats4::Zero();
  const Ints4 xs = CeilInt(Max(lowX - reach - half, zero));
  const Ints4 xe = FloorInt(Min(highX + reach - half, Floats4::All(float(kWidth - 1))));
  const Ints4 ys = CeilInt(Max(lowY - reach - half, zero));
  const Ints4 ye = FloorInt(Min(highY + reach - half, Floats4::All(float(kHeight - 1))));
  const Ints4 columns = xe - xs, rows = ye - ys;  // one less than the counts
  const Ints4 widest = Ints4::All(kLaneWindow - 1);
  // No pixel centre in the window (this also drops triangles beside the buffer): nothing to fill.
  const Floats4 empty = (xs.Greater(xe) | ys.Greater(ye)).AsFloats();
  const Floats4 small = narrow.Without((columns.Greater(widest) | rows.Greater(widest)).AsFloats());
  const int liveBits = live.SignBits();
  const int skipBits = liveBits & (narrow & empty).SignBits();
  live = live & small.Without(empty);
  const int laneBits = live.SignBits();
  // The rest one by one: slivers, huge triangles and windows too big for the lanes.
  for (int bits = liveBits & ~skipBits & ~laneBits; bits != 0; bits &= bits - 1) {
    const uint32_t* tri = triangles[std::countr_zero(static_cast<unsigned>(bits))];
    Fill(depth, glm::vec3(projected[tri[0]]), glm::vec3(projected[tri[1]]), glm::vec3(projected[tri[2]]));
  }
  if (laneBits == 0) return;

  alignas(16) int32_t firstX[4], firstY[4], columnCount[4], rowCount[4];
  xs.StoreAligned(firstX);
  ys.StoreAligned(firstY);
  columns.StoreAligned(columnCount);
  rows.StoreAligned(rowCount);
  int lastColumn = 0, lastRow = 0;
  for (int bits = laneBits; bits != 0; bits &= bits - 1) {
    const int lane = std::countr_zero(static_cast<unsigned>(bits));
    lastColumn = std::max(lastColumn, columnCount[lane]);
    lastRow = std::max(lastRow, rowCount[lane]);
  }

  // One pixel of each triangle per step, with the per-pixel rule's operations in lanes (see
  // PixelRule): the centres are whole pixels plus one half, exact in float.
  const Floats4 firstCentreX = xs.Converted() + half;
  const Floats4 firstCentreY = ys.Converted() + half;
  const Floats4 areaSign = area & signBit;
  for (int row = 0; row <= lastRow; ++row) {
    const Floats4 rowLive = live.Without(rows.Less(Ints4::All(row)).AsFloats());
    if (rowLive.SignBits() == 0) continue;
    const Floats4 cy = firstCentreY + Floats4::All(float(row));
    const Floats4 dy[3] = {y[0] - cy, y[1] - cy, y[2] - cy};
    for (int column = 0; column <= lastColumn; ++column) {
      Floats4 mask = rowLive.Without(columns.Less(Ints4::All(column)).AsFloats());
      const Floats4 cx = firstCentreX + Floats4::All(float(column));
      const Floats4 dx[3] = {x[0] - cx, x[1] - cx, x[2] - cx};
      // The sign test is exact here: projected coordinates stay within 1e9 pixels, so |area| < 2^70.
      Floats4 d;
      if (!PixelRule(dx, dy, z, area, areaSign, true, mask, d)) continue;
      int bits = (mask & d.AtLeast(zero)).SignBits();
      if (bits == 0) continue;
      alignas(16) float written[4];
      d.StoreAligned(written);
      for (; bits != 0; bits &= bits - 1) {
        const int lane = std::countr_zero(static_cast<unsigned>(bits));
        float& stored = depth[size_t(firstY[lane] + row) * kWidth + size_t(firstX[lane] + column)];
        if (written[lane] < stored) stored = written[lane];
      }
    }
  }
}

void OcclusionBuffer::BuildLevels() {
  if (levels_[0].empty()) return;
  const Floats4 zero = Floats4::Zero();
  for (int k = 1; k < kLevels; ++k) {
    const std::vector<float>& below = levels_[k - 1];
    const int belowWidth = LevelWidth(k - 1), belowHeight = LevelHeight(k - 1);
    const int width = LevelWidth(k), height = LevelHeight(k);
    std::vector<float>& level = levels_[k];
    for (int y = 0; y < height; ++y) {
      // The last row also covers a left-over row below (9 rows halve to 4): without it the top
      // of the screen would reach no coarser level.
      const int yEnd = y == height - 1 ? belowHeight : 2 * y + 2;
      int x = 0;
      // Four texels at a time where the row below is even and wide enough (every level but the
      // 2 x 1). Max with 0 last: depths are never negative, and a texel over zeros only is +0
      // whatever their signs, as below.
      if (belowWidth % 2 == 0) {
        for (; x + 4 <= width; x += 4) {
          Floats4 low = Floats4::Load(&below[size_t(2 * y) * belowWidth + 2 * x]);
          Floats4 high = Floats4::Load(&below[size_t(2 * y) * belowWidth + 2 * x + 4]);
          for (int sy = 2 * y + 1; sy < yEnd; ++sy) {
            low = Max(low, Floats4::Load(&below[size_t(sy) * belowWidth + 2 * x]));
            high = Max(high, Floats4::Load(&below[size_t(sy) * belowWidth + 2 * x + 4]));
          }
          const Floats4 pairs = Max(low.Lanes<0, 2, 0, 2>(high), low.Lanes<1, 3, 1, 3>(high));
          Max(pairs, zero).Store(&level[size_t(y) * width + x]);
        }
      }
      for (; x < width; ++x) {
        const int xEnd = x == width - 1 ? belowWidth : 2 * x + 2;
        float farthest = 0.0f;
        for (int sy = 2 * y; sy < yEnd; ++sy) {
          for (int sx = 2 * x; sx < xEnd; ++sx) farthest = std::max(farthest, below[sy * belowWidth + sx]);
        }
        level[y * width + x] = farthest;
      }
    }
  }
}

bool OcclusionBuffer::TestBox(glm::vec3 centre, glm::vec3 halfExtents) const {
  if (levels_[0].empty()) return true;
  // The corners' clip positions as the centre's plus or minus the matrix's scaled columns: x, y,
  // z and w of corners 0-3 (low) and 4-7 (high), corner i taking +column where its bit is set.
  const glm::vec4 base = viewProj_ * glm::vec4(centre, 1.0f);
  const glm::vec4 ex = viewProj_[0] * halfExtents.x, ey = viewProj_[1] * halfExtents.y,
                  ez = viewProj_[2] * halfExtents.z;
  const Floats4 signX = Floats4::Of(-1.0f, 1.0f, -1.0f, 1.0f), signY = Floats4::Of(-1.0f, -1.0f, 1.0f, 1.0f);
  const auto corners = [&](int k, Floats4& low, Floats4& high) {
    const Floats4 xy = Floats4::All(base[k]) + Floats4::All(ex[k]) * signX + Floats4::All(ey[k]) * signY;
    low = xy - Floats4::All(ez[k]);
    high = xy + Floats4::All(ez[k]);
  };
  Floats4 xLow, xHigh, yLow, yHigh, zLow, zHigh, wLow, wHigh;
  corners(0, xLow, xHigh);
  corners(1, yLow, yHigh);
  corners(2, zLow, zHigh);
  corners(3, wLow, wHigh);
  // A corner that is not finite or reaches the camera plane leaves the box visible.
  const Floats4 zero = Floats4::Zero(), nearW = Floats4::All(kNearW);
  Floats4 usable = wLow.Greater(nearW) & wHigh.Greater(nearW);
  for (Floats4 v : {xLow, xHigh, yLow, yHigh, zLow, zHigh, wLow, wHigh}) usable = usable & (v - v).Equal(zero);
  if (usable.SignBits() != 0xf) return true;
  const Floats4 one = Floats4::All(1.0f), half = Floats4::All(0.5f);
  const Floats4 inverseLow = one / wLow, inverseHigh = one / wHigh;
  xLow = xLow * inverseLow;
  xHigh = xHigh * inverseHigh;
  yLow = yLow * inverseLow;
  yHigh = yHigh * inverseHigh;
  zLow = zLow * inverseLow * half + half;
  zHigh = zHigh * inverseHigh * half + half;
  // Lanes: min x, min y, min z, -max x ... reduced across the eight corners at once.
  const auto smallest = [](Floats4 v) {
    v = Min(v, v.Lanes<2, 3, 0, 1>(v));
    return Min(v, v.Lanes<1, 0, 3, 2>(v)).First();
  };
  const auto largest = [](Floats4 v) {
    v = Max(v, v.Lanes<2, 3, 0, 1>(v));
    return Max(v, v.Lanes<1, 0, 3, 2>(v)).First();
  };
  const float minZ = std::min(1.0f, smallest(Min(zLow, zHigh)));
  const float minX = smallest(Min(xLow, xHigh)), maxX = largest(Max(xLow, xHigh));
  const float minY = smallest(Min(yLow, yHigh)), maxY = largest(Max(yLow, yHigh));
  // The rectangle, clamped while still floating point (corners may project far off screen).
  const float fx0 = std::max(0.0f, std::floor((minX * 0.5f + 0.5f) * kWidth) - 1.0f);
  const float fx1 = std::min(static_cast<float>(kWidth - 1), std::ceil((maxX * 0.5f + 0.5f) * kWidth) + 1.0f);
  const float fy0 = std::max(0.0f, std::floor((minY * 0.5f + 0.5f) * kHeight) - 1.0f);
  const float fy1 = std::min(static_cast<float>(kHeight - 1), std::ceil((maxY * 0.5f + 0.5f) * kHeight) + 1.0f);
  if (!(fx1 >= fx0) || !(fy1 >= fy0)) return true;
  const int x0 = static_cast<int>(fx0), x1 = static_cast<int>(fx1);
  const int y0 = static_cast<int>(fy0), y1 = static_cast<int>(fy1);

  // The level where the rectangle spans fewer than 9 texels.
  const int span = std::max(x1 - x0, y1 - y0);
  int k = 0;
  while (k < kLevels - 1 && (span >> k) >= 9) ++k;
  const int width = LevelWidth(k), height = LevelHeight(k);
  const float* level = levels_[k].data();
  // Both ends clamp into the level: a rectangle in the top rows of level 0 may start past the
  // last row of a coarse level, whose last row covers those rows too.
  const int left = std::min(width - 1, x0 >> k), right = std::min(width - 1, x1 >> k);
  const Floats4 nearest = Floats4::All(minZ);
  for (int y = std::min(height - 1, y0 >> k); y <= std::min(height - 1, y1 >> k); ++y) {
    const float* row = level + y * width;
    int x = left;
    for (; x + 3 <= right; x += 4) {
      if (Floats4::Load(row + x).AtLeast(nearest).SignBits() != 0) return true;
    }
    for (; x <= right; ++x) {
      if (row[x] >= minZ) return true;
    }
  }
  return false;
}

}  // namespace qv
