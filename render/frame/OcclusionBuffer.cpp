#include "render/frame/OcclusionBuffer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <emmintrin.h>  // SSE2, part of every x86-64 CPU

namespace qv {
namespace {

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

// One triangle's fill, four pixels of a row at a time. Every lane computes what the per-pixel
// rule writes, with the same operations in the same order (SSE arithmetic rounds like scalar
// float arithmetic, and nothing is fused), so the result is the same to the bit.
class TriangleFill {
 public:
  TriangleFill(float* depth, glm::vec3 p0, glm::vec3 p1, glm::vec3 p2, float area)
      : depth_(depth),
        x0_(_mm_set1_ps(p0.x)),
        x1_(_mm_set1_ps(p1.x)),
        x2_(_mm_set1_ps(p2.x)),
        z0_(_mm_set1_ps(p0.z)),
        z1_(_mm_set1_ps(p1.z)),
        z2_(_mm_set1_ps(p2.z)),
        area_(_mm_set1_ps(area)),
        sign_(_mm_set1_ps(area > 0.0f ? 1.0f : -1.0f)),
        y0_(p0.y),
        y1_(p1.y),
        y2_(p2.y),
        signTest_(std::fabs(area) < kSignTestArea) {}

  // Tests pixels first..last (within one row of kWidth, first <= last) of row y.
  void Row(int y, int first, int last) const {
    constexpr int kWidth = OcclusionBuffer::kWidth;
    const float cy = static_cast<float>(y) + 0.5f;
    const __m128 dy0 = _mm_set1_ps(y0_ - cy), dy1 = _mm_set1_ps(y1_ - cy), dy2 = _mm_set1_ps(y2_ - cy);
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128 lanes = _mm_set_ps(3.5f, 2.5f, 1.5f, 0.5f);
    const __m128 lowest = _mm_set1_ps(static_cast<float>(first)), highest = _mm_set1_ps(static_cast<float>(last + 1));
    float* row = depth_ + static_cast<size_t>(y) * kWidth;
    for (int x = first; x <= last; x += 4) {
      // The last four of a row are read as a whole; lanes before `first` are masked off.
      const int start = std::min(x, kWidth - 4);
      const __m128 cx = _mm_add_ps(_mm_set1_ps(static_cast<float>(start)), lanes);
      __m128 mask = _mm_and_ps(_mm_cmpgt_ps(cx, lowest), _mm_cmplt_ps(cx, highest));
      const __m128 dx0 = _mm_sub_ps(x0_, cx), dx1 = _mm_sub_ps(x1_, cx), dx2 = _mm_sub_ps(x2_, cx);
      const __m128 e0 = _mm_sub_ps(_mm_mul_ps(dx1, dy2), _mm_mul_ps(dx2, dy1));
      const __m128 e1 = _mm_sub_ps(_mm_mul_ps(dx2, dy0), _mm_mul_ps(dx0, dy2));
      if (signTest_) {
        mask = _mm_and_ps(
            mask, _mm_and_ps(_mm_cmpge_ps(_mm_mul_ps(e0, sign_), zero), _mm_cmpge_ps(_mm_mul_ps(e1, sign_), zero)));
        if (_mm_movemask_ps(mask) == 0) continue;
      }
      const __m128 w0 = _mm_div_ps(e0, area_), w1 = _mm_div_ps(e1, area_);
      const __m128 w2 = _mm_sub_ps(_mm_sub_ps(one, w0), w1);
      // Ordered comparisons: a NaN weight fails.
      mask = _mm_and_ps(mask,
                        _mm_and_ps(_mm_cmpge_ps(w0, zero), _mm_and_ps(_mm_cmpge_ps(w1, zero), _mm_cmpge_ps(w2, zero))));
      const __m128 z = _mm_add_ps(_mm_add_ps(_mm_mul_ps(w0, z0_), _mm_mul_ps(w1, z1_)), _mm_mul_ps(w2, z2_));
      const __m128 stored = _mm_loadu_ps(row + start);
      mask = _mm_and_ps(mask, _mm_and_ps(_mm_cmpge_ps(z, zero), _mm_cmplt_ps(z, stored)));
      _mm_storeu_ps(row + start, _mm_or_ps(_mm_and_ps(mask, z), _mm_andnot_ps(mask, stored)));
    }
  }

 private:
  float* depth_;
  __m128 x0_, x1_, x2_, z0_, z1_, z2_, area_, sign_;
  float y0_, y1_, y2_;
  bool signTest_;
};

}  // namespace

void OcclusionBuffer::Begin(const glm::mat4& viewProj) {
  viewProj_ = viewProj;
  if (levels_[0].empty()) {
    for (int k = 0; k < kLevels; ++k) levels_[k].assign(static_cast<size_t>(LevelWidth(k) * LevelHeight(k)), 0.0f);
  }
  std::fill(levels_[0].begin(), levels_[0].end(), 1.0f);
}

inline bool OcclusionBuffer::Project(const glm::vec4& v, glm::vec3& p) {
  p = glm::vec3((v.x / v.w * 0.5f + 0.5f) * static_cast<float>(kWidth),
                (v.y / v.w * 0.5f + 0.5f) * static_cast<float>(kHeight), v.z / v.w * 0.5f + 0.5f);
  // Past this the edge functions overflow float; such a triangle is left out (it hides less).
  return std::fabs(p.x) <= kMaxPixelCoordinate && std::fabs(p.y) <= kMaxPixelCoordinate && std::isfinite(p.z);
}

void OcclusionBuffer::RasterizeMesh(const OccluderMesh& mesh, const glm::mat4& model) {
  if (levels_[0].empty()) return;
  const glm::mat4 m = viewProj_ * model;
  clip_.resize(mesh.vertexCount);
  projected_.resize(mesh.vertexCount);
  vertexState_.resize(mesh.vertexCount);
  const auto* bytes = static_cast<const unsigned char*>(mesh.positions);
  // Each vertex is projected once; a triangle wholly in front of the camera plane then needs no
  // clipping (DrawTriangle would give the very same three points). The four components go
  // through the same sums, products and divisions as in Project, side by side.
  const __m128 column0 = _mm_loadu_ps(&m[0][0]), column1 = _mm_loadu_ps(&m[1][0]);
  const __m128 column2 = _mm_loadu_ps(&m[2][0]), column3 = _mm_loadu_ps(&m[3][0]);
  const __m128 half = _mm_set1_ps(0.5f), size = _mm_set_ps(1.0f, 1.0f, float(kHeight), float(kWidth));
  const __m128 limit = _mm_set_ps(FLT_MAX, FLT_MAX, kMaxPixelCoordinate, kMaxPixelCoordinate);
  const __m128 absolute = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  for (size_t v = 0; v < mesh.vertexCount; ++v) {
    float p[3];
    std::memcpy(p, bytes + v * mesh.stride, sizeof(p));
    const __m128 c = _mm_add_ps(
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(column0, _mm_set1_ps(p[0])), _mm_mul_ps(column1, _mm_set1_ps(p[1]))),
                   _mm_mul_ps(column2, _mm_set1_ps(p[2]))),
        column3);
    _mm_storeu_ps(&clip_[v].x, c);
    // Not finite: c - c is NaN; ordered comparisons with NaN fail.
    if (_mm_movemask_ps(_mm_cmpeq_ps(_mm_sub_ps(c, c), _mm_setzero_ps())) != 0xf) {
      vertexState_[v] = kUnusable;
    } else if (!(clip_[v].w > kNearW)) {
      vertexState_[v] = kBehind;
    } else {
      const __m128 window = _mm_mul_ps(
          _mm_add_ps(_mm_mul_ps(_mm_div_ps(c, _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 3, 3))), half), half), size);
      _mm_storeu_ps(&projected_[v].x, window);
      // Past this the edge functions overflow float; such a triangle is left out (it hides less).
      vertexState_[v] =
          _mm_movemask_ps(_mm_cmple_ps(_mm_and_ps(window, absolute), limit)) == 0xf ? kInFront : kUnusable;
    }
  }
  float* const depth = levels_[0].data();
  const size_t triangles = mesh.indexCount / 3;
  for (size_t t = 0; t < triangles; ++t) {
    const uint32_t* tri = mesh.indices + 3 * t;
    if (tri[0] >= mesh.vertexCount || tri[1] >= mesh.vertexCount || tri[2] >= mesh.vertexCount) continue;
    const uint8_t states = vertexState_[tri[0]] | vertexState_[tri[1]] | vertexState_[tri[2]];
    if (states & kUnusable) continue;
    if (states & kBehind) {
      DrawTriangle(clip_[tri[0]], clip_[tri[1]], clip_[tri[2]]);
    } else {
      Fill(depth, glm::vec3(projected_[tri[0]]), glm::vec3(projected_[tri[1]]), glm::vec3(projected_[tri[2]]));
    }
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

void OcclusionBuffer::BuildLevels() {
  if (levels_[0].empty()) return;
  for (int k = 1; k < kLevels; ++k) {
    const std::vector<float>& below = levels_[k - 1];
    const int belowWidth = LevelWidth(k - 1), belowHeight = LevelHeight(k - 1);
    const int width = LevelWidth(k), height = LevelHeight(k);
    std::vector<float>& level = levels_[k];
    for (int y = 0; y < height; ++y) {
      // The last row also covers a left-over row below (9 rows halve to 4): without it the top
      // of the screen would reach no coarser level.
      const int yEnd = y == height - 1 ? belowHeight : 2 * y + 2;
      for (int x = 0; x < width; ++x) {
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
  const __m128 signX = _mm_set_ps(1.0f, -1.0f, 1.0f, -1.0f), signY = _mm_set_ps(1.0f, 1.0f, -1.0f, -1.0f);
  const auto corners = [&](int k, __m128& low, __m128& high) {
    const __m128 xy = _mm_add_ps(_mm_add_ps(_mm_set1_ps(base[k]), _mm_mul_ps(_mm_set1_ps(ex[k]), signX)),
                                 _mm_mul_ps(_mm_set1_ps(ey[k]), signY));
    low = _mm_sub_ps(xy, _mm_set1_ps(ez[k]));
    high = _mm_add_ps(xy, _mm_set1_ps(ez[k]));
  };
  __m128 xLow, xHigh, yLow, yHigh, zLow, zHigh, wLow, wHigh;
  corners(0, xLow, xHigh);
  corners(1, yLow, yHigh);
  corners(2, zLow, zHigh);
  corners(3, wLow, wHigh);
  // A corner that is not finite or reaches the camera plane leaves the box visible.
  const __m128 zero = _mm_setzero_ps(), nearW = _mm_set1_ps(kNearW);
  __m128 usable = _mm_and_ps(_mm_cmpgt_ps(wLow, nearW), _mm_cmpgt_ps(wHigh, nearW));
  for (__m128 v : {xLow, xHigh, yLow, yHigh, zLow, zHigh, wLow, wHigh}) {
    usable = _mm_and_ps(usable, _mm_cmpeq_ps(_mm_sub_ps(v, v), zero));
  }
  if (_mm_movemask_ps(usable) != 0xf) return true;
  const __m128 one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
  const __m128 inverseLow = _mm_div_ps(one, wLow), inverseHigh = _mm_div_ps(one, wHigh);
  xLow = _mm_mul_ps(xLow, inverseLow);
  xHigh = _mm_mul_ps(xHigh, inverseHigh);
  yLow = _mm_mul_ps(yLow, inverseLow);
  yHigh = _mm_mul_ps(yHigh, inverseHigh);
  zLow = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(zLow, inverseLow), half), half);
  zHigh = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(zHigh, inverseHigh), half), half);
  // Lanes: min x, min y, min z, -max x ... reduced across the eight corners at once.
  const auto smallest = [](__m128 v) {
    v = _mm_min_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm_cvtss_f32(_mm_min_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1))));
  };
  const auto largest = [](__m128 v) {
    v = _mm_max_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm_cvtss_f32(_mm_max_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1))));
  };
  const float minZ = std::min(1.0f, smallest(_mm_min_ps(zLow, zHigh)));
  const float minX = smallest(_mm_min_ps(xLow, xHigh)), maxX = largest(_mm_max_ps(xLow, xHigh));
  const float minY = smallest(_mm_min_ps(yLow, yHigh)), maxY = largest(_mm_max_ps(yLow, yHigh));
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
  const __m128 nearest = _mm_set1_ps(minZ);
  for (int y = std::min(height - 1, y0 >> k); y <= std::min(height - 1, y1 >> k); ++y) {
    const float* row = level + y * width;
    int x = left;
    for (; x + 3 <= right; x += 4) {
      if (_mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(row + x), nearest)) != 0) return true;
    }
    for (; x <= right; ++x) {
      if (row[x] >= minZ) return true;
    }
  }
  return false;
}

}  // namespace qv
