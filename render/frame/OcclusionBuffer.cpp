#include "render/frame/OcclusionBuffer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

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
  // clipping (DrawTriangle would give the very same three points).
  for (size_t v = 0; v < mesh.vertexCount; ++v) {
    float p[3];
    std::memcpy(p, bytes + v * mesh.stride, sizeof(p));
    glm::vec4 c;
    for (int k = 0; k < 4; ++k) c[k] = m[0][k] * p[0] + m[1][k] * p[1] + m[2][k] * p[2] + m[3][k];
    clip_[v] = c;
    if (!Finite(c)) {
      vertexState_[v] = kUnusable;
    } else if (!(c.w > kNearW)) {
      vertexState_[v] = kBehind;
    } else {
      vertexState_[v] = Project(c, projected_[v]) ? kInFront : kUnusable;
    }
  }
  const size_t triangles = mesh.indexCount / 3;
  for (size_t t = 0; t < triangles; ++t) {
    const uint32_t* tri = mesh.indices + 3 * t;
    if (tri[0] >= mesh.vertexCount || tri[1] >= mesh.vertexCount || tri[2] >= mesh.vertexCount) continue;
    const uint8_t states = vertexState_[tri[0]] | vertexState_[tri[1]] | vertexState_[tri[2]];
    if (states & kUnusable) continue;
    if (states & kBehind) {
      DrawTriangle(clip_[tri[0]], clip_[tri[1]], clip_[tri[2]]);
    } else {
      FillTriangle(projected_[tri[0]], projected_[tri[1]], projected_[tri[2]]);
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
  if (levels_[0].empty()) return;
  const float area = (p2.y - p0.y) * (p1.x - p0.x) - (p2.x - p0.x) * (p1.y - p0.y);
  if (!(std::fabs(area) >= 1e-6f) || !std::isfinite(area)) return;
  // The pixel range, clamped while still floating point: no out-of-range conversion to int.
  const float minX = std::max(0.0f, std::floor(std::min({p0.x, p1.x, p2.x})));
  const float maxX = std::min(static_cast<float>(kWidth - 1), std::ceil(std::max({p0.x, p1.x, p2.x})));
  const float minY = std::max(0.0f, std::floor(std::min({p0.y, p1.y, p2.y})));
  const float maxY = std::min(static_cast<float>(kHeight - 1), std::ceil(std::max({p0.y, p1.y, p2.y})));
  if (!(minX <= maxX && minY <= maxY)) return;
  const int x0 = static_cast<int>(minX), x1 = static_cast<int>(maxX);
  const int y0 = static_cast<int>(minY), y1 = static_cast<int>(maxY);

  float* const depth = levels_[0].data();
  // Copies, so the stores into the buffer cannot be taken to change them.
  const float x0f = p0.x, y0f = p0.y, z0f = p0.z, x1f = p1.x, y1f = p1.y, z1f = p1.z, x2f = p2.x, y2f = p2.y,
              z2f = p2.z;
  const auto fillRow = [=](int y, int first, int last) {
    const float cy = static_cast<float>(y) + 0.5f;
    float* row = depth + static_cast<size_t>(y) * kWidth;
    for (int x = first; x <= last; ++x) {
      const float cx = static_cast<float>(x) + 0.5f;
      const float w0 = ((x1f - cx) * (y2f - cy) - (x2f - cx) * (y1f - cy)) / area;
      const float w1 = ((x2f - cx) * (y0f - cy) - (x0f - cx) * (y2f - cy)) / area;
      const float w2 = 1.0f - w0 - w1;
      if (!(w0 >= 0.0f && w1 >= 0.0f && w2 >= 0.0f)) continue;  // NaN fails too
      const float z = w0 * z0f + w1 * z1f + w2 * z2f;
      if (z >= 0.0f && z < row[x]) row[x] = z;
    }
  };
  // Narrow ranges (most occluder triangles are a few pixels) cost less tested whole.
  if (x1 - x0 < kSpanMinWidth) {
    for (int y = y0; y <= y1; ++y) fillRow(y, x0, x1);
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
    if (first <= last) fillRow(y, static_cast<int>(std::floor(first)), static_cast<int>(std::ceil(last)));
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
  float minZ = 1.0f;
  float minX = FLT_MAX, maxX = -FLT_MAX, minY = FLT_MAX, maxY = -FLT_MAX;
  // The corners' clip positions as the centre's plus or minus the matrix's scaled columns.
  const glm::vec4 base = viewProj_ * glm::vec4(centre, 1.0f);
  const glm::vec4 ex = viewProj_[0] * halfExtents.x, ey = viewProj_[1] * halfExtents.y,
                  ez = viewProj_[2] * halfExtents.z;
  for (int i = 0; i < 8; ++i) {
    const glm::vec4 clip = base + (i & 1 ? ex : -ex) + (i & 2 ? ey : -ey) + (i & 4 ? ez : -ez);
    if (!Finite(clip) || !(clip.w > kNearW)) return true;  // reaches the camera plane, or unknowable
    const float inverseW = 1.0f / clip.w;
    const float x = clip.x * inverseW, y = clip.y * inverseW;
    minZ = std::min(minZ, clip.z * inverseW * 0.5f + 0.5f);
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
  }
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
  const std::vector<float>& level = levels_[k];
  // Both ends clamp into the level: a rectangle in the top rows of level 0 may start past the
  // last row of a coarse level, whose last row covers those rows too.
  for (int y = std::min(height - 1, y0 >> k); y <= std::min(height - 1, y1 >> k); ++y) {
    for (int x = std::min(width - 1, x0 >> k); x <= std::min(width - 1, x1 >> k); ++x) {
      if (level[y * width + x] >= minZ) return true;
    }
  }
  return false;
}

}  // namespace qv
