// The software depth buffer: the row-span fill against a plain every-pixel fill, clipping at the
// camera plane, both windings, the pyramid of farthest depths (its top rows included) and the box
// test's answers for boxes it cannot judge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "render/frame/OccluderChunks.h"
#include "render/frame/OcclusionBuffer.h"
#include "render/frame/OcclusionRaster.h"

namespace qv {
namespace {

constexpr int kW = OcclusionBuffer::kWidth;
constexpr int kH = OcclusionBuffer::kHeight;

// The fill as first written: every pixel of the clamped bounding range tested on its own.
void FillEveryPixel(std::vector<float>& depth, glm::vec3 p0, glm::vec3 p1, glm::vec3 p2) {
  const float area = (p2.y - p0.y) * (p1.x - p0.x) - (p2.x - p0.x) * (p1.y - p0.y);
  if (!(std::fabs(area) >= 1e-6f) || !std::isfinite(area)) return;
  const float minX = std::max(0.0f, std::floor(std::min({p0.x, p1.x, p2.x})));
  const float maxX = std::min(float(kW - 1), std::ceil(std::max({p0.x, p1.x, p2.x})));
  const float minY = std::max(0.0f, std::floor(std::min({p0.y, p1.y, p2.y})));
  const float maxY = std::min(float(kH - 1), std::ceil(std::max({p0.y, p1.y, p2.y})));
  for (int y = int(minY); float(y) <= maxY; ++y) {
    for (int x = int(minX); float(x) <= maxX; ++x) {
      const float cx = float(x) + 0.5f, cy = float(y) + 0.5f;
      const float w0 = ((p1.x - cx) * (p2.y - cy) - (p2.x - cx) * (p1.y - cy)) / area;
      const float w1 = ((p2.x - cx) * (p0.y - cy) - (p0.x - cx) * (p2.y - cy)) / area;
      const float w2 = 1.0f - w0 - w1;
      if (!(w0 >= 0.0f && w1 >= 0.0f && w2 >= 0.0f)) continue;
      const float z = w0 * p0.z + w1 * p1.z + w2 * p2.z;
      float& stored = depth[size_t(y) * kW + size_t(x)];
      if (z >= 0.0f && z < stored) stored = z;
    }
  }
}

// The box test as first written: corner by corner, texel by texel.
bool TestBoxCornerByCorner(const OcclusionBuffer& buffer, glm::vec3 centre, glm::vec3 half) {
  const glm::mat4& viewProj = buffer.ViewProj();
  float minZ = 1.0f, minX = FLT_MAX, maxX = -FLT_MAX, minY = FLT_MAX, maxY = -FLT_MAX;
  const glm::vec4 base = viewProj * glm::vec4(centre, 1.0f);
  const glm::vec4 ex = viewProj[0] * half.x, ey = viewProj[1] * half.y, ez = viewProj[2] * half.z;
  for (int i = 0; i < 8; ++i) {
    const glm::vec4 clip = base + (i & 1 ? ex : -ex) + (i & 2 ? ey : -ey) + (i & 4 ? ez : -ez);
    const bool finite =
        std::isfinite(clip.x) && std::isfinite(clip.y) && std::isfinite(clip.z) && std::isfinite(clip.w);
    if (!finite || !(clip.w > OcclusionBuffer::kNearW)) return true;
    const float inverseW = 1.0f / clip.w;
    minZ = std::min(minZ, clip.z * inverseW * 0.5f + 0.5f);
    minX = std::min(minX, clip.x * inverseW);
    maxX = std::max(maxX, clip.x * inverseW);
    minY = std::min(minY, clip.y * inverseW);
    maxY = std::max(maxY, clip.y * inverseW);
  }
  const float fx0 = std::max(0.0f, std::floor((minX * 0.5f + 0.5f) * kW) - 1.0f);
  const float fx1 = std::min(float(kW - 1), std::ceil((maxX * 0.5f + 0.5f) * kW) + 1.0f);
  const float fy0 = std::max(0.0f, std::floor((minY * 0.5f + 0.5f) * kH) - 1.0f);
  const float fy1 = std::min(float(kH - 1), std::ceil((maxY * 0.5f + 0.5f) * kH) + 1.0f);
  if (!(fx1 >= fx0) || !(fy1 >= fy0)) return true;
  const int x0 = int(fx0), x1 = int(fx1), y0 = int(fy0), y1 = int(fy1);
  int k = 0;
  while (k < OcclusionBuffer::kLevels - 1 && (std::max(x1 - x0, y1 - y0) >> k) >= 9) ++k;
  const int width = OcclusionBuffer::LevelWidth(k), height = OcclusionBuffer::LevelHeight(k);
  for (int y = std::min(height - 1, y0 >> k); y <= std::min(height - 1, y1 >> k); ++y) {
    for (int x = std::min(width - 1, x0 >> k); x <= std::min(width - 1, x1 >> k); ++x) {
      if (buffer.Depth(k, x, y) >= minZ) return true;
    }
  }
  return false;
}

// The raster's lane widths this processor runs, narrowest first.
std::vector<RasterLanes> AvailableLanes() {
  std::vector<RasterLanes> lanes = {RasterLanes::kFour};
  if (WidestRasterLanes() == RasterLanes::kSixteen) lanes.push_back(RasterLanes::kSixteen);
  return lanes;
}

// Pins RasterizeMesh to one lane width while in scope.
class PinnedLanes {
 public:
  explicit PinnedLanes(RasterLanes lanes) { SetRasterLanes(lanes); }
  ~PinnedLanes() { SetRasterLanes(WidestRasterLanes()); }
  PinnedLanes(const PinnedLanes&) = delete;
  PinnedLanes& operator=(const PinnedLanes&) = delete;
};

const char* LanesName(RasterLanes lanes) { return lanes == RasterLanes::kFour ? "four lanes" : "sixteen lanes"; }

// Fills level 0 rows [0, rows) with `depth` (two triangles over the full width).
void FillRows(OcclusionBuffer& buffer, int rows, float depth) {
  const float top = float(rows);
  buffer.FillTriangle({0, 0, depth}, {kW, 0, depth}, {kW, top, depth});
  buffer.FillTriangle({0, 0, depth}, {kW, top, depth}, {0, top, depth});
}

// With the identity as view-projection, clip space is world space: x and y in [-1, 1] across the
// screen, window depth = z / 2 + 1 / 2.
glm::vec3 WorldAtPixel(float px, float py, float depth) {
  return {px / kW * 2.0f - 1.0f, py / kH * 2.0f - 1.0f, depth * 2.0f - 1.0f};
}

TEST(OcclusionBufferTest, RowSpanFillEqualsTestingEveryPixel) {
  struct Case {
    const char* name;
    float spread;  // how far vertices lie from a centre on screen, pixels
    float far;     // how far that centre may lie outside the screen, pixels
  };
  const Case cases[] = {
      {"small", 3.0f, 10.0f}, {"screen-sized", 200.0f, 60.0f}, {"slivers", 0.05f, 5.0f},
      {"huge", 1e5f, 1e4f},   {"far outside", 50.0f, 2e3f},    {"half-pixel steps", 1.5f, 0.0f},
  };
  std::mt19937 random(12345);
  for (const Case& c : cases) {
    std::uniform_real_distribution<float> centre(-c.far, float(kW) + c.far);
    std::uniform_real_distribution<float> offset(-c.spread, c.spread);
    std::uniform_real_distribution<float> depth(-0.2f, 1.2f);
    OcclusionBuffer buffer;
    buffer.Begin(glm::mat4(1.0f));
    std::vector<float> expected(size_t(kW) * kH, 1.0f);
    for (int t = 0; t < 1500; ++t) {
      const float cx = centre(random), cy = centre(random) * kH / kW;
      glm::vec3 p[3];
      for (glm::vec3& v : p) v = {cx + offset(random), cy + offset(random), depth(random)};
      if (c.spread == 1.5f) {
        for (glm::vec3& v : p) v = {std::round(v.x * 2.0f) * 0.5f, std::round(v.y * 2.0f) * 0.5f, v.z};
      }
      if (t % 3 == 0) p[1] = p[0] + (p[1] - p[0]) * 1e-3f;  // a needle
      buffer.FillTriangle(p[0], p[1], p[2]);
      FillEveryPixel(expected, p[0], p[1], p[2]);
      if (t % 100 == 0 || t == 1499) {
        ASSERT_EQ(buffer.Level(0), expected) << c.name << ", after triangle " << t;
      }
    }
  }
}

TEST(OcclusionBufferTest, BothWindingsFillAndTheNearestDepthWins) {
  OcclusionBuffer buffer;
  buffer.Begin(glm::mat4(1.0f));
  // Counter-clockwise at 0.6, then clockwise over it at 0.3, then counter-clockwise at 0.8.
  buffer.FillTriangle({10, 10, 0.6f}, {100, 10, 0.6f}, {10, 100, 0.6f});
  buffer.FillTriangle({10, 10, 0.3f}, {10, 100, 0.3f}, {100, 10, 0.3f});
  buffer.FillTriangle({10, 10, 0.8f}, {100, 10, 0.8f}, {10, 100, 0.8f});
  EXPECT_FLOAT_EQ(buffer.Depth(0, 20, 20), 0.3f);
  EXPECT_FLOAT_EQ(buffer.Depth(0, 200, 120), 1.0f);  // outside stays far
  // Depths below 0 (in front of the near plane) are not written.
  buffer.FillTriangle({150, 10, -0.5f}, {250, 10, -0.5f}, {150, 100, -0.5f});
  EXPECT_FLOAT_EQ(buffer.Depth(0, 160, 20), 1.0f);
}

TEST(OcclusionBufferTest, TrianglesCrossingTheCameraPlaneAreClippedNotDropped) {
  // A ground plane under a perspective camera reaches behind it: what lies in front still fills.
  const glm::mat4 viewProj = glm::perspective(glm::radians(70.0f), 16.0f / 9.0f, 0.1f, 100.0f) *
                             glm::lookAt(glm::vec3(0, 1, 0), glm::vec3(0, 1, -1), glm::vec3(0, 1, 0));
  OcclusionBuffer buffer;
  buffer.Begin(viewProj);
  const std::vector<glm::vec3> ground = {{-50, 0, 20}, {50, 0, 20}, {50, 0, -50}, {-50, 0, -50}};
  const std::vector<uint32_t> indices = {0, 1, 2, 0, 2, 3};
  buffer.RasterizeMesh({ground.data(), sizeof(glm::vec3), ground.size(), indices.data(), indices.size()},
                       glm::mat4(1.0f));
  EXPECT_LT(buffer.Depth(0, kW / 2, 2), 1.0f);             // the ground just below the view's centre line
  EXPECT_FLOAT_EQ(buffer.Depth(0, kW / 2, kH - 2), 1.0f);  // the sky above it
}

TEST(OcclusionBufferTest, BadInputIsSkippedAndUnjudgeableBoxesCountAsVisible) {
  OcclusionBuffer buffer;
  buffer.Begin(glm::mat4(1.0f));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  buffer.DrawTriangle({nan, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1});
  buffer.DrawTriangle({-1, -1, 0, 1}, {inf, -1, 0, 1}, {-1, 1, 0, 1});
  buffer.DrawTriangle({-1, -1, 0, 1}, {1e30f, -1, 0, 1}, {-1, 1, 0, 1});  // past the pixel limit
  buffer.FillTriangle({0, 0, 0.5f}, {nan, 0, 0.5f}, {0, 100, 0.5f});
  buffer.FillTriangle({0, 0, 0.5f}, {3e38f, 0, 0.5f}, {0, 3e38f, 0.5f});  // area overflows
  // Indices past the vertex count: that triangle is skipped, the valid one drawn.
  const std::vector<glm::vec3> quad = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}};
  const std::vector<uint32_t> indices = {0, 1, 7, 0, 1, 2, 5};  // the trailing index is no triangle
  buffer.RasterizeMesh({quad.data(), sizeof(glm::vec3), quad.size(), indices.data(), indices.size()}, glm::mat4(1.0f));
  int written = 0;
  for (float d : buffer.Level(0)) written += d < 1.0f ? 1 : 0;
  EXPECT_GT(written, kW * kH / 3);  // the one valid triangle, half the screen
  EXPECT_LT(written, kW * kH * 2 / 3);
  EXPECT_FLOAT_EQ(buffer.Depth(0, 10, kH - 10), 1.0f);  // the upper-left half stays far

  // A near wall over the whole screen: the usual box behind it is hidden, the others cannot be.
  FillRows(buffer, kH, 0.1f);
  buffer.BuildLevels();
  EXPECT_FALSE(buffer.TestBox(WorldAtPixel(128, 72, 0.8f), glm::vec3(0.1f, 0.1f, 0.01f)));
  EXPECT_TRUE(buffer.TestBox(glm::vec3(nan, 0, 0), glm::vec3(0.1f)));
  EXPECT_TRUE(buffer.TestBox(glm::vec3(0), glm::vec3(inf)));
  // A box entirely off screen to the right: its rectangle is empty after clamping.
  EXPECT_TRUE(buffer.TestBox(WorldAtPixel(600, 72, 0.8f), glm::vec3(0.1f, 0.1f, 0.01f)));
}

TEST(OcclusionBufferTest, BoxesReachingTheCameraPlaneStayVisible) {
  const glm::mat4 viewProj = glm::perspective(glm::radians(70.0f), 16.0f / 9.0f, 0.1f, 100.0f);
  OcclusionBuffer buffer;
  buffer.Begin(viewProj);
  // A wall 2 m ahead covering the whole view.
  const std::vector<glm::vec3> wall = {{-20, -20, -2}, {20, -20, -2}, {20, 20, -2}, {-20, 20, -2}};
  const std::vector<uint32_t> indices = {0, 1, 2, 0, 2, 3};
  buffer.RasterizeMesh({wall.data(), sizeof(glm::vec3), wall.size(), indices.data(), indices.size()}, glm::mat4(1.0f));
  buffer.BuildLevels();
  EXPECT_FALSE(buffer.TestBox({0, 0, -10}, glm::vec3(1.0f)));  // behind the wall
  EXPECT_TRUE(buffer.TestBox({0, 0, -1}, glm::vec3(0.5f)));    // in front of it
  EXPECT_TRUE(buffer.TestBox({0, 0, -6}, {1, 1, 6}));          // reaches behind the camera
  EXPECT_TRUE(buffer.TestBox({0, 0, -1.5f}, {1, 1, 1.5f}));    // touches the camera plane
  // The wall is tested too and stays visible: its box's nearest depth is its own surface.
  EXPECT_TRUE(buffer.TestBox({0, 0, -2}, {20, 20, 0}));
}

TEST(OcclusionBufferTest, PyramidKeepsTheFarthestDepthAtEveryBoxSize) {
  // A near wall over the whole screen, and the same wall with a one-pixel hole at (130, 70).
  OcclusionBuffer wall;
  wall.Begin(glm::mat4(1.0f));
  FillRows(wall, kH, 0.1f);
  OcclusionBuffer withHole;
  withHole.Begin(glm::mat4(1.0f));
  const auto rect = [&](float x0, float y0, float x1, float y1) {
    withHole.FillTriangle({x0, y0, 0.1f}, {x1, y0, 0.1f}, {x1, y1, 0.1f});
    withHole.FillTriangle({x0, y0, 0.1f}, {x1, y1, 0.1f}, {x0, y1, 0.1f});
  };
  rect(0, 0, kW, 70);
  rect(0, 71, kW, kH);
  rect(0, 70, 130, 71);
  rect(131, 70, kW, 71);
  ASSERT_FLOAT_EQ(withHole.Depth(0, 130, 70), 1.0f);
  ASSERT_FLOAT_EQ(withHole.Depth(0, 129, 70), 0.1f);
  wall.BuildLevels();
  withHole.BuildLevels();
  for (int k = 1; k < OcclusionBuffer::kLevels; ++k) {
    EXPECT_FLOAT_EQ(withHole.Depth(k, 130 >> k, std::min(70 >> k, OcclusionBuffer::LevelHeight(k) - 1)), 1.0f)
        << "level " << k;
  }
  // Boxes around the hole from 2 to 240 pixels wide, each tested at a coarser level: all see the
  // hole, and behind the whole wall all are hidden.
  for (float width : {2.0f, 10.0f, 20.0f, 40.0f, 80.0f, 160.0f, 240.0f}) {
    const glm::vec3 half(width / kW, 3.0f / kH, 0.01f);
    EXPECT_TRUE(withHole.TestBox(WorldAtPixel(130.5f, 70.5f, 0.8f), half)) << width;
    EXPECT_FALSE(wall.TestBox(WorldAtPixel(130.5f, 70.5f, 0.8f), half)) << width;
  }
}

TEST(OcclusionBufferTest, TopRowsReachTheCoarseLevels) {
  // 144 rows halve to 9 and then to 4: the ninth row (the top 16 screen rows) must reach levels 5
  // to 7, or a box seen only through the top strip is hidden by the near wall below it.
  OcclusionBuffer buffer;
  buffer.Begin(glm::mat4(1.0f));
  FillRows(buffer, 128, 0.1f);
  buffer.BuildLevels();
  ASSERT_FLOAT_EQ(buffer.Depth(4, 3, 8), 1.0f);
  ASSERT_FLOAT_EQ(buffer.Depth(4, 3, 7), 0.1f);
  for (int k = 5; k < OcclusionBuffer::kLevels; ++k) {
    EXPECT_FLOAT_EQ(buffer.Depth(k, 0, OcclusionBuffer::LevelHeight(k) - 1), 1.0f) << "level " << k;
  }
  // 180 pixels wide, 6 high, in rows 133 to 139: tested at level 5.
  EXPECT_TRUE(buffer.TestBox(WorldAtPixel(128, 136, 0.75f), glm::vec3(0.7f, 0.02f, 0.01f)));
  // The same box lower down, over the wall, is hidden.
  EXPECT_FALSE(buffer.TestBox(WorldAtPixel(128, 60, 0.75f), glm::vec3(0.7f, 0.02f, 0.01f)));
}

TEST(OcclusionBufferTest, MeshesFillAsTheirTrianglesDrawnOneByOne) {
  // A crumpled sheet around and behind the camera: triangles in front, crossing the camera plane,
  // behind it, far off screen, degenerate, and some touching a NaN or huge vertex.
  const glm::mat4 viewProj = glm::perspective(glm::radians(60.0f), 16.0f / 9.0f, 0.1f, 100.0f);
  const glm::mat4 model = glm::rotate(glm::translate(glm::mat4(1.0f), {0.3f, -0.2f, -4.0f}), 0.4f, {0.2f, 1.0f, 0.1f});
  std::mt19937 random(777);
  std::uniform_real_distribution<float> coordinate(-6.0f, 6.0f);
  std::vector<glm::vec3> positions(3000);
  for (glm::vec3& p : positions) p = {coordinate(random), coordinate(random), coordinate(random)};
  for (size_t v = 0; v < 400; ++v) positions[v] = positions[v + 400] + glm::vec3(coordinate(random)) * 0.01f;
  positions[7] = {std::numeric_limits<float>::quiet_NaN(), 0, 0};
  positions[8] = {1e35f, 0, -1};
  std::vector<uint32_t> indices;
  std::uniform_int_distribution<uint32_t> vertex(0, uint32_t(positions.size() - 1));
  for (int t = 0; t < 6000; ++t) {
    const uint32_t a = vertex(random);
    // Mostly neighbours, so that many triangles are small.
    const uint32_t b = t % 2 ? (a + 400) % 3000 : vertex(random), c = t % 3 ? (a + 1) % 3000 : vertex(random);
    indices.insert(indices.end(), {a, b, c});
  }
  OcclusionBuffer oneByOne;
  oneByOne.Begin(viewProj);
  const glm::mat4 m = viewProj * model;
  // Summed column by column, left to right, as the buffer transforms (glm pairs the terms).
  const auto clip = [&](uint32_t v) {
    const glm::vec3 p = positions[v];
    return ((m[0] * p.x + m[1] * p.y) + m[2] * p.z) + m[3];
  };
  for (size_t i = 0; i < indices.size(); i += 3) {
    oneByOne.DrawTriangle(clip(indices[i]), clip(indices[i + 1]), clip(indices[i + 2]));
  }
  int written = 0;
  for (float d : oneByOne.Level(0)) written += d < 1.0f ? 1 : 0;
  EXPECT_GT(written, kW * kH / 4);
  for (RasterLanes lanes : AvailableLanes()) {
    const PinnedLanes pinned(lanes);
    OcclusionBuffer mesh;
    mesh.Begin(viewProj);
    mesh.RasterizeMesh({positions.data(), sizeof(glm::vec3), positions.size(), indices.data(), indices.size()}, model);
    EXPECT_EQ(mesh.Level(0), oneByOne.Level(0)) << LanesName(lanes);
  }
}

// Level k from level k - 1 as first written: each texel the farthest of the texels it covers, the
// last row also taking a left-over row below.
std::vector<float> ReduceTexelByTexel(const std::vector<float>& below, int k) {
  const int belowWidth = OcclusionBuffer::LevelWidth(k - 1), belowHeight = OcclusionBuffer::LevelHeight(k - 1);
  const int width = OcclusionBuffer::LevelWidth(k), height = OcclusionBuffer::LevelHeight(k);
  std::vector<float> level(size_t(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float farthest = 0.0f;
      for (int sy = 2 * y; sy < (y == height - 1 ? belowHeight : 2 * y + 2); ++sy) {
        for (int sx = 2 * x; sx < (x == width - 1 ? belowWidth : 2 * x + 2); ++sx) {
          farthest = std::max(farthest, below[size_t(sy) * belowWidth + sx]);
        }
      }
      level[size_t(y) * width + x] = farthest;
    }
  }
  return level;
}

TEST(OcclusionBufferTest, DenseMeshesOfTinyTrianglesFillAsThePerPixelRule) {
  // Jittered, rotated grids whose cells range from a fraction of a pixel to a few pixels (as an
  // occluder's triangles are on the small buffer), both windings, depths reaching below 0 and
  // beyond 1, some grids half off screen. The mesh path sets triangles up four at a time and
  // tests only pixels near each one; the result must be the every-pixel rule's, to the bit, and
  // so must the pyramid built from it.
  struct Case {
    const char* name;
    float cellX, cellY;  // pixels
    float jitter;        // pixels
    bool halfPixels;     // vertices snapped to half pixels, unrotated: centres on edges and corners
  };
  const Case cases[] = {
      {"sub-pixel", 0.3f, 0.4f, 0.12f, false},     {"one pixel", 1.0f, 1.0f, 0.45f, false},
      {"wall-like", 1.6f, 1.8f, 0.0f, false},      {"two to four pixels", 2.7f, 3.3f, 0.6f, false},
      {"slivers", 0.02f, 3.0f, 0.008f, false},     {"half-pixel vertices", 1.5f, 1.0f, 0.5f, true},
      {"mixed with big", 5.5f, 4.0f, 2.5f, false}, {"needles", 40.0f, 0.05f, 0.02f, false},
  };
  for (RasterLanes lanes : AvailableLanes()) {
    const PinnedLanes pinned(lanes);
    SCOPED_TRACE(LanesName(lanes));
    std::mt19937 random(9001);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (const Case& c : cases) {
      std::vector<float> expected(size_t(kW) * kH, 1.0f);
      OcclusionBuffer buffer;
      buffer.Begin(glm::mat4(1.0f));
      for (int grid = 0; grid < 3; ++grid) {
        const int columns = std::min(200, int(180.0f / c.cellX) + 2), rows = std::min(120, int(100.0f / c.cellY) + 2);
        const float angle = c.halfPixels ? 0.0f : unit(random) * 6.283f;
        const float ox = unit(random) * 300.0f - 80.0f, oy = unit(random) * 170.0f - 40.0f;
        std::vector<glm::vec3> positions;  // clip space = world space under the identity
        for (int j = 0; j < rows; ++j) {
          for (int i = 0; i < columns; ++i) {
            float u = (float(i) - columns * 0.5f) * c.cellX + (unit(random) - 0.5f) * 2.0f * c.jitter;
            float v = (float(j) - rows * 0.5f) * c.cellY + (unit(random) - 0.5f) * 2.0f * c.jitter;
            float px = ox + u * std::cos(angle) - v * std::sin(angle),
                  py = oy + u * std::sin(angle) + v * std::cos(angle);
            if (c.halfPixels) px = std::round(px * 2.0f) * 0.5f, py = std::round(py * 2.0f) * 0.5f;
            positions.push_back({px / kW * 2.0f - 1.0f, py / kH * 2.0f - 1.0f, unit(random) * 2.8f - 1.4f});
          }
        }
        std::vector<uint32_t> indices;
        for (int j = 0; j + 1 < rows; ++j) {
          for (int i = 0; i + 1 < columns; ++i) {
            const uint32_t a = uint32_t(j * columns + i), b = a + 1, d = a + uint32_t(columns), e = d + 1;
            if ((i + j) % 3 == 0) {
              indices.insert(indices.end(), {a, e, b, a, d, e});  // clockwise
            } else {
              indices.insert(indices.end(), {a, b, d, b, e, d});
            }
          }
        }
        buffer.RasterizeMesh({positions.data(), sizeof(glm::vec3), positions.size(), indices.data(), indices.size()},
                             glm::mat4(1.0f));
        // The window position as the buffer projects it (w = 1).
        const auto window = [&](uint32_t v) {
          const glm::vec3 p = positions[v];
          return glm::vec3((p.x * 0.5f + 0.5f) * float(kW), (p.y * 0.5f + 0.5f) * float(kH), p.z * 0.5f + 0.5f);
        };
        for (size_t i = 0; i < indices.size(); i += 3) {
          FillEveryPixel(expected, window(indices[i]), window(indices[i + 1]), window(indices[i + 2]));
        }
      }
      int written = 0;
      for (float d : expected) written += d < 1.0f ? 1 : 0;
      EXPECT_GT(written, 200) << c.name;
      ASSERT_EQ(buffer.Level(0), expected) << c.name;
      buffer.BuildLevels();
      for (int k = 1; k < OcclusionBuffer::kLevels; ++k) {
        ASSERT_EQ(buffer.Level(k), ReduceTexelByTexel(buffer.Level(k - 1), k)) << c.name << ", level " << k;
      }
    }
  }
}

TEST(OcclusionBufferTest, SixteenLanesFillAsFourLanes) {
  // The wide path's own edges: group tails, indices past the vertex count (also ones that are
  // negative as signed numbers), vertices behind the camera plane, NaN and huge ones, triangles
  // it hands back to the one-by-one fill (slivers, big ones), degenerate ones, index counts
  // that are no multiple of 3, and positions read from a wider vertex format.
  if (WidestRasterLanes() != RasterLanes::kSixteen) GTEST_SKIP() << "the processor has no sixteen-lane path";
  const glm::mat4 viewProj = glm::perspective(glm::radians(70.0f), 16.0f / 9.0f, 0.1f, 100.0f);
  const glm::mat4 model = glm::translate(glm::mat4(1.0f), {0.0f, 0.0f, -5.0f});
  struct Case {
    const char* name;
    int triangles;
    float size;  // world units of a triangle's sides; the view is about 7 x 4 at the model
    std::vector<uint32_t> extraIndices;
    float behind;  // share of vertices moved behind the camera
    bool badVertices;
  };
  constexpr uint32_t kPast = 5000;  // the meshes have 3000 vertices
  const Case cases[] = {
      {"empty", 0, 0.05f, {}, 0.0f, false},
      {"one triangle", 1, 0.5f, {}, 0.0f, false},
      {"fifteen", 15, 0.05f, {}, 0.0f, false},
      {"seventeen", 17, 0.05f, {}, 0.0f, false},
      {"pixel-sized", 999, 0.03f, {}, 0.0f, false},
      {"indices past the end", 200, 0.05f, {kPast, 1, 2, 3, 3000, 4, 0x80000000u, 0xffffffffu, 5}, 0.0f, false},
      {"behind the camera", 500, 0.5f, {}, 0.2f, false},
      {"NaN and huge vertices", 500, 0.05f, {}, 0.0f, true},
      {"big and slivers", 300, 3.0f, {}, 0.0f, false},
      {"one stray index", 40, 0.05f, {7}, 0.0f, false},
      {"two stray indices", 41, 0.05f, {7, 8}, 0.0f, false},
  };
  std::mt19937 random(31337);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const Case& c : cases) {
    std::vector<glm::vec3> positions(3000);
    for (glm::vec3& p : positions) p = {unit(random) * 8.0f - 4.0f, unit(random) * 5.0f - 2.5f, unit(random) - 0.5f};
    std::vector<uint32_t> indices;
    for (int t = 0; t < c.triangles; ++t) {
      // A vertex and two near it (or, every seventh triangle, two anywhere: a big one or a sliver).
      const uint32_t a = uint32_t(random() % 1000), b = a + 1000, d = a + 2000;
      const bool far = t % 7 == 6;
      positions[b] = far ? positions[b] : positions[a] + glm::vec3(unit(random), unit(random), 0.1f) * c.size;
      positions[d] = far ? positions[d] : positions[a] + glm::vec3(-unit(random), unit(random), 0.0f) * c.size;
      indices.insert(indices.end(), {a, t % 2 ? b : d, t % 2 ? d : b});
      if (t % 11 == 5) indices.insert(indices.end(), {a, a, b});  // degenerate
    }
    // Spread through the list, so that they fall into different groups.
    for (size_t i = 0; i < c.extraIndices.size(); ++i) {
      const size_t at = std::min(indices.size(), i * 37);
      indices.insert(indices.begin() + std::ptrdiff_t(at), c.extraIndices[i]);
    }
    for (glm::vec3& p : positions) {
      if (unit(random) < c.behind) p.z = 5.0f + unit(random);
    }
    if (c.badVertices) {
      for (size_t v = 0; v < positions.size(); v += 97) {
        positions[v].x = v % 2 ? std::numeric_limits<float>::quiet_NaN() : 1e30f;
      }
    }
    // Every third case reads its positions in place from a 36-byte vertex format.
    constexpr size_t kStride = 9;
    std::vector<float> interleaved(positions.size() * kStride, -7.0f);
    for (size_t v = 0; v < positions.size(); ++v)
      std::memcpy(&interleaved[v * kStride], &positions[v], sizeof(glm::vec3));
    const bool inPlace = (&c - cases) % 3 == 2;
    const OccluderMesh mesh =
        inPlace ? OccluderMesh{interleaved.data(), kStride * sizeof(float), positions.size(), indices.data(),
                               indices.size()}
                : OccluderMesh{positions.data(), sizeof(glm::vec3), positions.size(), indices.data(), indices.size()};
    std::vector<float> result[2];
    for (RasterLanes lanes : {RasterLanes::kFour, RasterLanes::kSixteen}) {
      const PinnedLanes pinned(lanes);
      OcclusionBuffer buffer;
      buffer.Begin(viewProj);
      buffer.RasterizeMesh(mesh, model);
      result[lanes == RasterLanes::kSixteen] = buffer.Level(0);
    }
    int written = 0;
    for (float d : result[0]) written += d < 1.0f ? 1 : 0;
    if (c.triangles > 0) {
      EXPECT_GT(written, 0) << c.name;
    }
    EXPECT_EQ(result[1], result[0]) << c.name;
  }
}

TEST(OcclusionBufferTest, WideProjectionTellsVerticesAsTheRuleDoes) {
  // The wide projection's states and window positions against the rule, vertex by vertex: in
  // front when every clip component is finite, w is past the camera plane and the window position
  // within its limits; behind when finite and not past the plane; unusable otherwise. The matrix
  // passes x and y through and takes w = 2 z, so that a w that overflows has finite x and y.
  if (WidestRasterLanes() != RasterLanes::kSixteen) GTEST_SKIP() << "the processor has no sixteen lanes";
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0.5f, 0};
  struct Case {
    const char* name;
    glm::vec3 position;
  };
  const Case cases[] = {
      {"in front", {0.1f, -0.2f, 1.0f}},
      {"w overflows", {0.1f, -0.2f, 3e38f}},
      {"w overflows below", {0.1f, -0.2f, -3e38f}},
      {"w NaN", {0.1f, -0.2f, nan}},
      {"behind", {0.1f, -0.2f, -1.0f}},
      {"on the camera plane", {0.1f, -0.2f, OcclusionBuffer::kNearW / 2.0f}},
      {"x infinite", {inf, -0.2f, 1.0f}},
      {"x infinite, behind", {inf, -0.2f, -1.0f}},
      {"x NaN, behind", {nan, -0.2f, -1.0f}},
      {"past the pixel limit", {1e12f, -0.2f, 1.0f}},
      {"y past the pixel limit", {0.1f, -1e12f, 1.0f}},
      {"near the pixel limit", {1.0e7f, -0.2f, 1.0f}},
  };
  constexpr size_t kCount = std::size(cases);
  // Block 0 all in front (every vertex usable); in block 1, each case in a lane of its own.
  for (size_t lane = 0; lane < 16; ++lane) {
    SCOPED_TRACE("lane " + std::to_string(lane));
    std::vector<glm::vec3> positions(32, cases[0].position);
    for (size_t i = 0; i < kCount; ++i) positions[16 + (lane + i) % 16] = cases[i].position;
    std::vector<glm::vec4> projected(32);
    std::vector<uint8_t> state(32);
    float low[4] = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX}, high[4] = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
    bool anyBehind = false;
    const std::pair<size_t, size_t> run(0, 32);
    size_t wideEnd = 0;
    ProjectVerticesSixteen(reinterpret_cast<const unsigned char*>(positions.data()), sizeof(glm::vec3), &run, 1, matrix,
                           projected.data(), state.data(), &wideEnd, low, high, anyBehind);
    ASSERT_EQ(wideEnd, 32u);
    bool expectBehind = false;
    // The raster reads the x and y bounds of the vertices in front (beside the buffer, tiles to tighten).
    glm::vec2 expectLow(FLT_MAX), expectHigh(-FLT_MAX);
    for (size_t v = 0; v < 32; ++v) {
      const glm::vec3 p = positions[v];
      const glm::vec4 clip(p.x, p.y, 0.5f, 2.0f * p.z);
      const glm::vec3 window((clip.x / clip.w * 0.5f + 0.5f) * float(kW), (clip.y / clip.w * 0.5f + 0.5f) * float(kH),
                             clip.z / clip.w * 0.5f + 0.5f);
      const bool finite =
          std::isfinite(clip.x) && std::isfinite(clip.y) && std::isfinite(clip.z) && std::isfinite(clip.w);
      const bool within = std::fabs(window.x) <= OcclusionBuffer::kMaxPixelCoordinate &&
                          std::fabs(window.y) <= OcclusionBuffer::kMaxPixelCoordinate && std::fabs(window.z) <= FLT_MAX;
      const uint8_t expected = !finite                               ? kVertexUnusable
                               : !(clip.w > OcclusionBuffer::kNearW) ? kVertexBehind
                               : within                              ? kVertexInFront
                                                                     : kVertexUnusable;
      expectBehind |= expected == kVertexBehind;
      const size_t i = (v - lane) % 16;
      const char* name = v < 16 || i >= kCount ? cases[0].name : cases[i].name;
      EXPECT_EQ(state[v], expected) << name;
      if (expected == kVertexInFront) {
        EXPECT_EQ(glm::vec3(projected[v]), window) << name;
        expectLow = glm::min(expectLow, glm::vec2(window));
        expectHigh = glm::max(expectHigh, glm::vec2(window));
      } else {
        EXPECT_TRUE(std::isnan(projected[v].x)) << name;
      }
    }
    EXPECT_EQ(anyBehind, expectBehind);
    EXPECT_EQ(glm::vec2(low[0], low[1]), expectLow);
    EXPECT_EQ(glm::vec2(high[0], high[1]), expectHigh);
  }
}

TEST(OcclusionBufferTest, WideTileTighteningKeepsTheFourLaneOrderOfMaxima) {
  // The farthest depth of each tile, four tiles a vector, against the four-lane rule written out:
  // four maxima, lane j taking pixels j and 4 + j of each row in turn from 0, then lanes 0 and 2,
  // 1 and 3, and those two. maxps keeps its first operand only where it is greater, so NaNs and
  // zeros of either sign come out as the order leaves them: the depths hold some of each.
  if (WidestRasterLanes() != RasterLanes::kSixteen) GTEST_SKIP() << "the processor has no sixteen lanes";
  constexpr int kTileSide = 1 << kOcclusionTileShift;
  constexpr int kTilesAcross = kW >> kOcclusionTileShift, kTilesDown = kH >> kOcclusionTileShift;
  const auto maxps = [](float a, float b) { return a > b ? a : b; };
  std::mt19937 random(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> depth(size_t(kW) * kH);
  for (float& d : depth) {
    const float r = unit(random);
    d = r < 0.01f ? std::numeric_limits<float>::quiet_NaN() : r < 0.02f ? -0.0f : r < 0.03f ? 0.0f : unit(random);
  }
  // A tile of only zeros of both signs, and one whose last pixel alone is NaN.
  for (int y = 0; y < kTileSide; ++y) {
    for (int x = 0; x < kTileSide; ++x) depth[size_t(16 + y) * kW + size_t(8 + x)] = (x + y) % 3 ? 0.0f : -0.0f;
  }
  for (int y = 0; y < kTileSide; ++y) {
    for (int x = 0; x < kTileSide; ++x) depth[size_t(16 + y) * kW + size_t(16 + x)] = 0.25f;
  }
  depth[size_t(23) * kW + 23] = std::numeric_limits<float>::quiet_NaN();
  const auto ruleTile = [&](int tx, int ty) {
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int y = ty * kTileSide; y < (ty + 1) * kTileSide; ++y) {
      for (int x = tx * kTileSide; x < (tx + 1) * kTileSide; ++x) {
        lane[x % 4] = maxps(lane[x % 4], depth[size_t(y) * kW + size_t(x)]);
      }
    }
    return maxps(maxps(lane[0], lane[2]), maxps(lane[1], lane[3]));
  };
  struct Case {
    const char* name;
    int tx0, ty0, tx1, ty1;
  };
  const Case cases[] = {
      {"one tile", 3, 2, 3, 2},
      {"the zeros and the last NaN", 1, 2, 2, 2},
      {"the whole buffer", 0, 0, kTilesAcross - 1, kTilesDown - 1},
      {"two at the right edge, last row", kTilesAcross - 2, kTilesDown - 1, kTilesAcross - 1, kTilesDown - 1},
      {"three at the right edge, last row", kTilesAcross - 3, kTilesDown - 1, kTilesAcross - 1, kTilesDown - 1},
      {"five, a column", 7, 4, 11, 9},
      {"six", 0, 5, 5, 5},
      {"seven at the right edge", kTilesAcross - 7, 0, kTilesAcross - 1, 3},
      {"three rows of five", 1, 1, 5, 3},
      {"five rows of one, to the last row", 30, kTilesDown - 5, 30, kTilesDown - 1},
      {"empty", 4, 3, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float untouched = 2.0f;
    std::vector<float> tileFar(size_t(kTilesAcross * kTilesDown), untouched);
    TightenTilesSixteen(depth.data(), tileFar.data(), c.tx0, c.ty0, c.tx1, c.ty1);
    for (int ty = 0; ty < kTilesDown; ++ty) {
      for (int tx = 0; tx < kTilesAcross; ++tx) {
        const bool inside = tx >= c.tx0 && tx <= c.tx1 && ty >= c.ty0 && ty <= c.ty1;
        const float expected = inside ? ruleTile(tx, ty) : untouched;
        uint32_t got, want;
        std::memcpy(&got, &tileFar[size_t(ty * kTilesAcross + tx)], sizeof(got));
        std::memcpy(&want, &expected, sizeof(want));
        EXPECT_EQ(got, want) << "tile " << tx << ", " << ty;
      }
    }
  }
}

TEST(OcclusionBufferTest, AnIndexPastTheVertexCountDropsItsTriangleAnywhereInAGroup) {
  // One group of sixteen small triangles over vertices 0 to 31, with one of its 48 indices past
  // the count (32) at each place in turn, or cut short by the index count. Before it, the same
  // buffer draws all 64 vertices, the last 32 near and at the screen's corners: whatever reads
  // a vertex past the count finds one of those left over and fills a large near triangle.
  std::vector<glm::vec3> positions;
  for (int i = 0; i < 32; ++i)
    positions.push_back(
        WorldAtPixel(20.0f + 12.0f * float(i / 2) + 6.0f * float(i % 2), 40.0f + 20.0f * float(i % 2), 0.5f));
  for (int i = 0; i < 32; ++i)
    positions.push_back(WorldAtPixel(i % 2 ? float(kW) : 0.0f, i % 4 < 2 ? 0.0f : float(kH), 0.05f));
  std::vector<uint32_t> everything;
  for (uint32_t i = 0; i + 2 < 64; ++i) everything.insert(everything.end(), {i, i + 1, i + 2});
  std::vector<uint32_t> group;
  for (uint32_t t = 0; t < 16; ++t) group.insert(group.end(), {2 * t, 2 * t + 1, (2 * t + 2) % 32});
  struct Case {
    std::string name;
    std::vector<uint32_t> indices;
    size_t indexCount;
  };
  std::vector<Case> cases;
  for (size_t at = 0; at < group.size(); ++at) {
    for (uint32_t past : {32u, 63u, 0x80000000u, 0xffffffffu}) {
      cases.push_back({"index " + std::to_string(past) + " at " + std::to_string(at), group, group.size()});
      cases.back().indices[at] = past;
    }
  }
  for (size_t count = 0; count < group.size(); ++count)
    cases.push_back({"cut to " + std::to_string(count), group, count});
  // Window positions under the identity (w = 1), as the buffer projects them.
  const auto window = [&](uint32_t v) {
    const glm::vec3 p = positions[v];
    return glm::vec3((p.x * 0.5f + 0.5f) * float(kW), (p.y * 0.5f + 0.5f) * float(kH), p.z * 0.5f + 0.5f);
  };
  for (RasterLanes lanes : AvailableLanes()) {
    const PinnedLanes pinned(lanes);
    SCOPED_TRACE(LanesName(lanes));
    for (const Case& c : cases) {
      OcclusionBuffer buffer;
      buffer.Begin(glm::mat4(1.0f));
      buffer.RasterizeMesh({positions.data(), sizeof(glm::vec3), 64, everything.data(), everything.size()},
                           glm::mat4(1.0f));
      buffer.Begin(glm::mat4(1.0f));
      buffer.RasterizeMesh({positions.data(), sizeof(glm::vec3), 32, c.indices.data(), c.indexCount}, glm::mat4(1.0f));
      std::vector<float> expected(size_t(kW) * kH, 1.0f);
      for (size_t i = 0; i + 3 <= c.indexCount; i += 3) {
        const uint32_t* tri = &c.indices[i];
        if (tri[0] < 32 && tri[1] < 32 && tri[2] < 32)
          FillEveryPixel(expected, window(tri[0]), window(tri[1]), window(tri[2]));
      }
      ASSERT_EQ(buffer.Level(0), expected) << c.name;
    }
  }
}

TEST(OcclusionBufferTest, MeshesBehindEarlierOnesFillAsTheirTrianglesDrawnOneByOne) {
  // Walls of one- to three-pixel triangles drawn one after another, as the pass draws its
  // occluders (nearest first): what the buffer already holds lets it leave out triangles and whole
  // meshes that cannot change it. The result must be that of every triangle drawn one by one, to
  // the bit, whatever lies behind, beside, in, across or in front of what was drawn before.
  const glm::mat4 viewProj = glm::perspective(glm::radians(60.0f), 16.0f / 9.0f, 0.1f, 100.0f);
  struct Wall {
    glm::vec3 centre;
    glm::vec2 half;         // metres; about 25 pixels a metre at 5 m
    float tilt;             // radians about the vertical axis
    float pitch;            // radians about the horizontal axis
    bool nanVertex;         // one vertex NaN
    uint32_t badIndex = 0;  // when not 0, a stray index past the vertex count
    bool flat = false;      // every vertex at one depth, cells split along the other diagonal
    bool topFirst = false;  // rows of cells listed from the top down (chunks name falling vertices)
    // Four cells of a bottom row, then four of the matching top row: chunks name vertices of two
    // rows far apart, the outermost farther than a chunk's bits of vertex blocks reach.
    bool bothEnds = false;
    // Every triangle with vertices of its own, its corners in three runs of 512 (vertices
    // 1536 g + u, + 512, + 1024 for triangle 512 g + u): no vertex block serves two chunks, and a
    // chunk's blocks lie 64 apart, across two words of the block map.
    bool ownCorners = false;
  };
  struct Case {
    const char* name;
    std::vector<Wall> walls;
  };
  const Wall nearWall{{0.0f, 0.0f, -5.0f}, {2.0f, 1.2f}, 0.0f, 0.0f, false};
  const Case cases[] = {
      {"wholly behind", {nearWall, {{0.2f, 0.1f, -9.0f}, {1.5f, 0.8f}, 0.1f, 0.0f, false}}},
      {"partly behind", {nearWall, {{2.5f, 0.5f, -8.0f}, {2.0f, 1.0f}, 0.0f, 0.0f, false}}},
      {"partly behind, listed from the top",
       {nearWall, {{2.5f, 0.5f, -8.0f}, {2.0f, 1.0f}, 0.0f, 0.0f, false, 0, false, true}}},
      {"partly behind, rows listed from both ends",
       {nearWall, {{2.5f, 0.5f, -8.0f}, {2.0f, 1.0f}, 0.0f, 0.0f, false, 0, false, false, true}}},
      {"partly behind, corners of their own",
       {nearWall, {{2.5f, 0.5f, -8.0f}, {2.0f, 1.0f}, 0.0f, 0.0f, false, 0, false, false, false, true}}},
      // Its blocks of chunks run up the wall, the last (past the first sixteen) over the top.
      {"all but the top behind", {nearWall, {{0.0f, 1.0f, -8.0f}, {1.5f, 1.5f}, 0.0f, 0.0f, false}}},
      {"the same wall twice", {nearWall, nearWall}},
      // Weights that sum to a little less than 1 give depths a unit in the last place nearer
      // than the plane's; the second split of the cells finds such pixels the first did not.
      {"one flat plane split two ways",
       {{{0.0f, 0.0f, -5.0f}, {2.0f, 1.2f}, 0.0f, 0.0f, false, 0, false},
        {{0.0f, 0.0f, -5.0f}, {2.0f, 1.2f}, 0.0f, 0.0f, false, 0, true}}},
      {"tilted through it", {nearWall, {{0.0f, 0.0f, -5.2f}, {1.8f, 1.0f}, 0.6f, 0.2f, false}}},
      {"in front of it", {nearWall, {{0.3f, 0.0f, -4.0f}, {1.0f, 0.6f}, 0.0f, 0.0f, false}}},
      {"far first", {{{0.2f, 0.1f, -9.0f}, {1.5f, 0.8f}, 0.1f, 0.0f, false}, nearWall}},
      {"behind, reaching behind the camera", {nearWall, {{0.0f, -0.8f, -5.0f}, {1.0f, 8.0f}, 0.0f, 1.5f, false}}},
      {"hidden, with a NaN vertex", {nearWall, {{0.0f, 0.0f, -7.0f}, {1.0f, 0.5f}, 0.0f, 0.0f, true}}},
      {"hidden, with a stray index", {nearWall, {{0.0f, 0.0f, -7.0f}, {1.0f, 0.5f}, 0.0f, 0.0f, false, 1u << 30}}},
      {"beside the screen", {nearWall, {{40.0f, 0.0f, -9.0f}, {1.5f, 0.8f}, 0.0f, 0.0f, false}}},
      {"layers",
       {nearWall,
        {{-2.5f, 1.0f, -6.0f}, {1.5f, 1.0f}, 0.2f, 0.0f, false},
        {{0.5f, -0.5f, -7.0f}, {3.0f, 1.5f}, -0.3f, 0.1f, false},
        {{0.0f, 0.0f, -12.0f}, {6.0f, 4.0f}, 0.0f, 0.0f, false},
        {{1.0f, 0.3f, -20.0f}, {2.0f, 1.0f}, 0.0f, 0.0f, false}}},
  };
  std::mt19937 random(4242);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const Case& c : cases) {
    std::vector<std::vector<glm::vec3>> positions;
    std::vector<std::vector<uint32_t>> indices;
    std::vector<glm::mat4> models;
    for (const Wall& wall : c.walls) {
      // A 60 x 36 grid of jittered cells over [-1, 1]^2, scaled and turned into place.
      constexpr int kColumns = 60, kRows = 36;
      std::vector<glm::vec3>& p = positions.emplace_back();
      for (int j = 0; j <= kRows; ++j) {
        for (int i = 0; i <= kColumns; ++i) {
          const float jitter = 0.3f * (unit(random) - 0.5f);
          const float z = 0.01f * (unit(random) - 0.5f);
          p.push_back({(float(i) + jitter) / kColumns * 2.0f - 1.0f, (float(j) - jitter) / kRows * 2.0f - 1.0f,
                       wall.flat ? 0.0f : z});
        }
      }
      if (wall.nanVertex) p[kColumns + 5].y = std::numeric_limits<float>::quiet_NaN();
      std::vector<uint32_t>& list = indices.emplace_back();
      const auto addCell = [&](int i, int j) {
        const uint32_t a = uint32_t(j * (kColumns + 1) + i), b = a + 1, d = a + kColumns + 1, e = d + 1;
        if (wall.flat) {
          list.insert(list.end(), {a, b, d, b, e, d});
        } else {
          list.insert(list.end(), {a, b, e, a, e, d});
        }
      };
      for (int row = 0; row < (wall.bothEnds ? kRows / 2 : kRows); ++row) {
        const int j = wall.topFirst ? kRows - 1 - row : row;
        for (int i = 0; i < kColumns; ++i) {
          if (!wall.bothEnds) {
            addCell(i, j);
          } else if (i % 4 == 3) {
            for (int k = i - 3; k <= i; ++k) addCell(k, j);
            for (int k = i - 3; k <= i; ++k) addCell(k, kRows - 1 - j);
          }
        }
      }
      if (wall.ownCorners) {
        constexpr uint32_t kRun = 512;
        const uint32_t triangles = uint32_t(list.size() / 3);
        std::vector<glm::vec3> own(3 * kRun * ((triangles + kRun - 1) / kRun), p[0]);
        for (uint32_t t = 0; t < triangles; ++t) {
          for (uint32_t k = 0; k < 3; ++k) {
            const uint32_t v = 3 * kRun * (t / kRun) + k * kRun + t % kRun;
            own[v] = p[list[3 * t + k]];
            list[3 * t + k] = v;
          }
        }
        p = own;
      }
      if (wall.badIndex != 0) list[list.size() / 2] = wall.badIndex;
      glm::mat4 model = glm::translate(glm::mat4(1.0f), wall.centre);
      model = glm::rotate(model, wall.tilt, {0.0f, 1.0f, 0.0f});
      model = glm::rotate(model, wall.pitch, {1.0f, 0.0f, 0.0f});
      models.push_back(glm::scale(model, {wall.half, 1.0f}));
    }
    OcclusionBuffer oneByOne;
    oneByOne.Begin(viewProj);
    for (size_t w = 0; w < models.size(); ++w) {
      const glm::mat4 m = viewProj * models[w];
      // Summed column by column, left to right, as the buffer transforms.
      const auto clip = [&](uint32_t v) {
        const glm::vec3 p = positions[w][v];
        return ((m[0] * p.x + m[1] * p.y) + m[2] * p.z) + m[3];
      };
      const std::vector<uint32_t>& list = indices[w];
      for (size_t i = 0; i + 2 < list.size(); i += 3) {
        const size_t count = positions[w].size();
        if (list[i] >= count || list[i + 1] >= count || list[i + 2] >= count) continue;
        oneByOne.DrawTriangle(clip(list[i]), clip(list[i + 1]), clip(list[i + 2]));
      }
    }
    // Without and with the walls' boxes, which let the buffer leave runs of triangles too.
    std::vector<OccluderMesh> meshes;
    std::vector<OccluderChunks> boxes;
    for (size_t w = 0; w < models.size(); ++w) {
      meshes.push_back(
          {positions[w].data(), sizeof(glm::vec3), positions[w].size(), indices[w].data(), indices[w].size()});
      boxes.push_back(BuildOccluderChunks(meshes.back()));
    }
    for (RasterLanes lanes : AvailableLanes()) {
      const PinnedLanes pinned(lanes);
      for (bool withBoxes : {false, true}) {
        OcclusionBuffer buffer;
        buffer.Begin(viewProj);
        for (size_t w = 0; w < models.size(); ++w) {
          OccluderMesh mesh = meshes[w];
          if (withBoxes) mesh.chunks = &boxes[w];
          buffer.RasterizeMesh(mesh, models[w]);
        }
        EXPECT_EQ(buffer.Level(0), oneByOne.Level(0))
            << c.name << ", " << LanesName(lanes) << (withBoxes ? ", with boxes" : "");
      }
    }
  }
}

TEST(OcclusionBufferTest, SmallTrianglesWeighPixelsAsTheirDivisionsToTheBit) {
  // Loose triangles handed over as meshes (identity matrices, so each window position is exactly
  // the one chosen): the lanes' weights must round as the per-pixel rule's divisions, signed
  // zeros included, at pixel centres on edges and vertices, for tiny and huge areas, at depths
  // around 0 and with ties. Compared bit for bit (== takes -0 for +0).
  struct Case {
    const char* name;
    int triangles;
    // Three window positions (x, y in pixels, z depth) from uniform numbers in [0, 1).
    std::function<void(const std::function<float()>&, glm::vec3 (&)[3])> make;
  };
  const auto onCentres = [](const std::function<float()>& unit, glm::vec3(&p)[3]) {
    // x on half pixels, y on ninths of 9/16 (so that positions and windows convert exactly:
    // 144 = 9 x 16), which takes in the centres of rows 4, 13, 22 ...; depths 0 and quarters.
    const float cx = std::floor(unit() * 60.0f) * 4.0f + 2.0f, cy = std::floor(unit() * 15.0f) * 9.0f + 4.5f;
    for (glm::vec3& v : p) {
      v = {cx + std::round((unit() - 0.5f) * 8.0f) * 0.5f, cy + std::round((unit() - 0.5f) * 8.0f) * 0.5625f,
           std::floor(unit() * 4.0f) * 0.25f - 0.25f};
    }
  };
  const Case cases[] = {
      {"one to three pixels", 4000,
       [](const std::function<float()>& unit, glm::vec3(&p)[3]) {
         const float cx = unit() * 270.0f - 7.0f, cy = unit() * 158.0f - 7.0f;
         for (glm::vec3& v : p) v = {cx + unit() * 3.0f, cy + unit() * 3.0f, unit() * 1.4f - 0.2f};
       }},
      {"vertices and edges on pixel centres", 4000, onCentres},
      {"tiny areas", 4000,
       [](const std::function<float()>& unit, glm::vec3(&p)[3]) {
         const float cx = unit() * 256.0f, cy = unit() * 144.0f, size = 0.05f + unit() * 0.6f;
         for (glm::vec3& v : p) v = {cx + unit() * size, cy + unit() * size, unit()};
       }},
      {"huge, a corner on screen", 400,
       [](const std::function<float()>& unit, glm::vec3(&p)[3]) {
         // Two sides 4,000 pixels long that cross a corner of the screen near its last pixels.
         const float reach = 4e3f;
         const bool right = unit() < 0.5f, top = unit() < 0.5f;
         const auto place = [&](float x, float y) {
           return glm::vec3(right ? float(kW) - x : x, top ? float(kH) - y : y, unit() * 0.5f);
         };
         p[0] = place(unit() * 3.0f, unit() * 3.0f);
         p[1] = place(unit() * 3.0f, -reach);
         p[2] = place(-reach, unit() * 3.0f);
       }},
      {"depth ties along shared edges", 2000,
       [&onCentres](const std::function<float()>& unit, glm::vec3(&p)[3]) {
         onCentres(unit, p);
         p[1].z = p[2].z = p[0].z;
       }},
      {"stacks over the same few pixels", 4000,
       [](const std::function<float()>& unit, glm::vec3(&p)[3]) {
         // Each pixel is written by hundreds of triangles of every group, the nearest among them
         // at any place in the list, ties included (depths in sixteenths).
         const float cx = 40.3f + std::floor(unit() * 4.0f) * 50.0f, cy = 70.3f;
         for (glm::vec3& v : p) v = {cx + unit() * 2.5f, cy + unit() * 2.5f, std::floor(unit() * 20.0f) / 16.0f - 0.1f};
       }},
  };
  for (RasterLanes lanes : AvailableLanes()) {
    const PinnedLanes pinned(lanes);
    std::mt19937 random(2718);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    const std::function<float()> unit = [&] { return uniform(random); };
    for (const Case& c : cases) {
      std::vector<glm::vec3> positions;
      std::vector<uint32_t> indices;
      std::vector<float> expected(size_t(kW) * kH, 1.0f);
      for (int t = 0; t < c.triangles; ++t) {
        glm::vec3 p[3];
        c.make(unit, p);
        for (const glm::vec3& v : p) {
          indices.push_back(uint32_t(positions.size()));
          positions.push_back({v.x / kW * 2.0f - 1.0f, v.y / kH * 2.0f - 1.0f, v.z * 2.0f - 1.0f});
        }
        // The window position as the buffer projects it (w = 1).
        glm::vec3 window[3];
        for (int k = 0; k < 3; ++k) {
          const glm::vec3 q = positions[positions.size() - 3 + size_t(k)];
          window[k] = {(q.x * 0.5f + 0.5f) * float(kW), (q.y * 0.5f + 0.5f) * float(kH), q.z * 0.5f + 0.5f};
        }
        FillEveryPixel(expected, window[0], window[1], window[2]);
      }
      OcclusionBuffer buffer;
      buffer.Begin(glm::mat4(1.0f));
      buffer.RasterizeMesh({positions.data(), sizeof(glm::vec3), positions.size(), indices.data(), indices.size()},
                           glm::mat4(1.0f));
      int written = 0;
      for (float d : expected) written += d < 1.0f ? 1 : 0;
      EXPECT_GT(written, 20) << c.name;
      const std::vector<float>& level = buffer.Level(0);
      size_t differing = 0;
      while (differing < level.size() && std::memcmp(&level[differing], &expected[differing], sizeof(float)) == 0) {
        ++differing;
      }
      EXPECT_EQ(differing, level.size()) << c.name << ", " << LanesName(lanes) << ": pixel " << differing % kW << ", "
                                         << differing / kW << " differs";
    }
  }
}

// A wall of `columns` x `rows` cells over [-1, 1]^2 at z = 0, two triangles a cell.
struct GridWall {
  std::vector<glm::vec3> positions;
  std::vector<uint32_t> indices;
  GridWall(int columns, int rows) {
    for (int j = 0; j <= rows; ++j) {
      for (int i = 0; i <= columns; ++i) {
        positions.push_back({float(i) / float(columns) * 2.0f - 1.0f, float(j) / float(rows) * 2.0f - 1.0f, 0.0f});
      }
    }
    for (int j = 0; j < rows; ++j) {
      for (int i = 0; i < columns; ++i) {
        const uint32_t a = uint32_t(j * (columns + 1) + i), b = a + 1, c = a + uint32_t(columns) + 1, d = c + 1;
        indices.insert(indices.end(), {a, b, d, a, d, c});
      }
    }
  }
  OccluderMesh Mesh() const {
    return {positions.data(), sizeof(glm::vec3), positions.size(), indices.data(), indices.size()};
  }
};

TEST(OcclusionBufferTest, ChunkBoxesHoldTheirTrianglesAndMarkWhatCannotBeBoxed) {
  // 17 x 2 cells: 68 triangles, so five chunks (the last of four triangles) and one block.
  GridWall wall(17, 2);
  wall.positions[3].z = 0.5f;                                      // in the first chunk
  wall.positions[40].y = std::numeric_limits<float>::quiet_NaN();  // in chunks 2 and 3
  wall.indices[3 * 65 + 1] = 1u << 30;                             // triangle 65 of chunk 4
  const OccluderChunks boxes = BuildOccluderChunks(wall.Mesh());
  EXPECT_TRUE(boxes.Describe(wall.Mesh()));
  ASSERT_EQ(boxes.chunks.size(), 5u);
  ASSERT_EQ(boxes.blocks.size(), 1u);
  ASSERT_EQ(boxes.chunkLanes.size(), 96u);
  for (size_t c = 0; c < boxes.chunks.size(); ++c) {
    SCOPED_TRACE(c);
    const OccluderBox& box = boxes.chunks[c];
    // The same bounds a component at a time, as the sixteen-lane test reads them, to the bit.
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(std::memcmp(&boxes.chunkLanes[16 * k + c], &box.low[k], sizeof(float)), 0) << k;
      EXPECT_EQ(std::memcmp(&boxes.chunkLanes[16 * (3 + k) + c], &box.high[k], sizeof(float)), 0) << k;
    }
    bool boxable = true;
    uint32_t first = UINT32_MAX, last = 0;
    glm::vec3 low(FLT_MAX), high(-FLT_MAX);
    for (size_t i = 48 * c; i < std::min(wall.indices.size(), 48 * (c + 1)); ++i) {
      const uint32_t v = wall.indices[i];
      if (v >= wall.positions.size()) {
        boxable = false;
        continue;
      }
      first = std::min(first, v), last = std::max(last, v);
      const glm::vec3 p = wall.positions[v];
      boxable = boxable && std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
      low = glm::min(low, p), high = glm::max(high, p);
    }
    EXPECT_EQ(boxes.firstVertex[c], first);
    EXPECT_EQ(boxes.lastVertex[c], last);
    EXPECT_EQ(std::isnan(box.low[0]), !boxable);
    if (boxable) {
      EXPECT_EQ(glm::vec3(box.low[0], box.low[1], box.low[2]), low);
      EXPECT_EQ(glm::vec3(box.high[0], box.high[1], box.high[2]), high);
    }
  }
  EXPECT_FALSE(std::isnan(boxes.chunks[0].low[0]));
  EXPECT_EQ(boxes.chunks[0].high[2], 0.5f);
  EXPECT_TRUE(std::isnan(boxes.chunks[4].low[0]));
  // A block with a chunk that cannot be boxed cannot be either.
  EXPECT_TRUE(std::isnan(boxes.blocks[0].low[0]));
}

TEST(OcclusionBufferTest, ChunksNameTheBlocksOfTheirVerticesAndNoOthers) {
  // Each chunk's bits of blocks of sixteen vertices against the blocks its indices name: exactly
  // those where the bits reach (the word of its first vertex's block and the next), and no bits
  // where they would reach farther (every block from the first to the last then counts).
  struct Case {
    const char* name;
    size_t vertexCount;
    std::vector<uint32_t> indices;
    bool someBits, someRanges;  // chunks of each kind in the case
  };
  std::vector<uint32_t> grid, scattered, crossing;
  const GridWall wall(60, 36);  // 2,257 vertices: blocks in three words
  grid = wall.indices;
  std::mt19937 random(77);
  for (int i = 0; i < 3 * 16 * 12; ++i) scattered.push_back(uint32_t(random() % 2257));
  // Chunks whose blocks end in the next word, reach past it by one, or name a single vertex.
  const uint32_t kWord = 64 * 16;
  for (uint32_t from : {0u, kWord - 16, kWord - 1, kWord + 5}) {
    crossing.insert(crossing.end(), {from, from + 3, from + kWord});
    crossing.insert(crossing.end(), 45, from);
  }
  crossing.insert(crossing.end(), {0u, 1u, 2u * kWord});  // the next word but one
  crossing.insert(crossing.end(), 45, 0u);
  crossing.insert(crossing.end(), {2u * kWord + 7, 2u * kWord + 7, 2u * kWord + 7});
  crossing.insert(crossing.end(), 45, 1u << 30);  // and stray indices past the vertex count
  crossing.insert(crossing.end(), 48, 1u << 30);  // a chunk naming no vertex
  const Case cases[] = {{"grid", wall.positions.size(), grid, true, false},
                        {"scattered", 2257, scattered, false, true},
                        {"crossing words", 3 * kWord, crossing, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<glm::vec3> positions(c.vertexCount, glm::vec3(0.0f));
    const OccluderChunks boxes = BuildOccluderChunks(
        {positions.data(), sizeof(glm::vec3), positions.size(), c.indices.data(), c.indices.size()});
    const size_t chunkCount = boxes.chunks.size();
    ASSERT_EQ(boxes.vertexBlockWord.size(), chunkCount);
    ASSERT_EQ(boxes.vertexBlockBits.size(), 2 * chunkCount);
    bool sawBits = false, sawRange = false;
    for (size_t k = 0; k < chunkCount; ++k) {
      SCOPED_TRACE(k);
      std::vector<bool> named(c.vertexCount / 16 + 1, false);
      size_t first = SIZE_MAX, last = 0;
      for (size_t i = 48 * k; i < std::min(c.indices.size(), 48 * (k + 1)); ++i) {
        if (c.indices[i] >= c.vertexCount) continue;
        named[c.indices[i] / 16] = true;
        first = std::min<size_t>(first, c.indices[i]), last = std::max<size_t>(last, c.indices[i]);
      }
      const uint64_t low = boxes.vertexBlockBits[2 * k], high = boxes.vertexBlockBits[2 * k + 1];
      if (first == SIZE_MAX || last / 16 / 64 > first / 16 / 64 + 1) {
        EXPECT_EQ(low | high, 0u);
        sawRange |= first != SIZE_MAX;
        continue;
      }
      sawBits = true;
      const size_t word = boxes.vertexBlockWord[k];
      EXPECT_EQ(word, first / 16 / 64);
      for (size_t block = 0; block < named.size(); ++block) {
        const bool inBits = block >= 64 * word && block < 64 * word + 128 &&
                            (((block - 64 * word < 64 ? low : high) >> (block % 64)) & 1u);
        EXPECT_EQ(inBits, bool(named[block])) << "block " << block;
      }
    }
    EXPECT_EQ(sawBits, c.someBits);
    EXPECT_EQ(sawRange, c.someRanges);
  }
}

TEST(OcclusionBufferTest, BoxesOfOtherArraysAreIgnored) {
  // Boxes of a wall far behind handed over with a wall in front: taken for the wall in front,
  // they would leave it out. The buffer takes boxes only for the arrays they were built from.
  const glm::mat4 viewProj = glm::perspective(glm::radians(60.0f), 16.0f / 9.0f, 0.1f, 100.0f);
  const GridWall nearWall(40, 24), hiddenWall(40, 24);
  GridWall frontWall(40, 24);
  const glm::mat4 nearModel = glm::scale(glm::translate(glm::mat4(1.0f), {0.0f, 0.0f, -6.0f}), {2.0f, 1.2f, 1.0f});
  const glm::mat4 farModel = glm::scale(glm::translate(glm::mat4(1.0f), {0.0f, 0.0f, -12.0f}), {2.0f, 1.2f, 1.0f});
  // The wall in front has the same shape, but 10 m nearer in object space.
  for (glm::vec3& p : frontWall.positions) p.z = 10.0f;
  const OccluderMesh front = frontWall.Mesh();
  const OccluderChunks hiddenBoxes = BuildOccluderChunks(hiddenWall.Mesh());
  // The hidden wall's boxes, recorded as built from the front wall's arrays in all but one field.
  struct Case {
    const char* name;
    void (*differ)(OccluderChunks& boxes);
  };
  const Case cases[] = {
      {"other positions", [](OccluderChunks& b) { b.positions = &b; }},
      {"other indices", [](OccluderChunks& b) { b.indices = nullptr; }},
      {"other stride", [](OccluderChunks& b) { b.stride = 16; }},
      {"fewer vertices", [](OccluderChunks& b) { b.vertexCount -= 1; }},
      {"fewer indices", [](OccluderChunks& b) { b.indexCount -= 3; }},
  };
  for (const Case& c : cases) {
    OccluderChunks boxes = hiddenBoxes;
    boxes.positions = front.positions, boxes.indices = front.indices;
    c.differ(boxes);
    for (RasterLanes lanes : AvailableLanes()) {
      const PinnedLanes pinned(lanes);
      OcclusionBuffer expected, buffer;
      for (OcclusionBuffer* b : {&expected, &buffer}) {
        b->Begin(viewProj);
        b->RasterizeMesh(nearWall.Mesh(), nearModel);
      }
      const std::vector<float> nearOnly = expected.Level(0);
      expected.RasterizeMesh(front, farModel);
      OccluderMesh withBoxes = front;
      withBoxes.chunks = &boxes;
      buffer.RasterizeMesh(withBoxes, farModel);
      EXPECT_EQ(buffer.Level(0), expected.Level(0)) << c.name << ", " << LanesName(lanes);
      EXPECT_NE(expected.Level(0), nearOnly) << "the wall in front shows";
    }
  }
  // The boxes' own arrays are left out: every run lies behind the near wall.
  OcclusionBuffer buffer;
  buffer.Begin(viewProj);
  buffer.RasterizeMesh(nearWall.Mesh(), nearModel);
  const std::vector<float> before = buffer.Level(0);
  OccluderMesh hidden = hiddenWall.Mesh();
  hidden.chunks = &hiddenBoxes;
  buffer.RasterizeMesh(hidden, farModel);
  EXPECT_EQ(buffer.Level(0), before);
}

TEST(OcclusionBufferTest, ChunkBoxesSideBySideAnswerAsEachAlone) {
  if (WidestRasterLanes() != RasterLanes::kSixteen) GTEST_SKIP() << "the processor has no sixteen lanes";
  // Tiles drawn at depth 0.5 in a patch (pixels 32 to 127 across, 24 to 71 down) and not at all
  // elsewhere.
  constexpr int kTilesAcross = kW >> kOcclusionTileShift, kTilesDown = kH >> kOcclusionTileShift;
  std::vector<float> tileFar(size_t(kTilesAcross * kTilesDown));
  for (int ty = 0; ty < kTilesDown; ++ty) {
    for (int tx = 0; tx < kTilesAcross; ++tx)
      tileFar[size_t(ty * kTilesAcross + tx)] = tx >= 4 && tx < 16 && ty >= 3 && ty < 9 ? 0.5f : 1.0f;
  }
  std::mt19937 random(77);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  // With the identity, window x is (x + 1) 128, y (y + 1) 72 and depth (z + 1) / 2: each kind of
  // box has a known answer, whatever its place among the sixteen.
  struct Kind {
    const char* name;
    glm::vec2 x, y, z;  // ranges of the box's low corner
    bool hidden;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Kind kinds[] = {
      {"behind the patch", {-0.7f, -0.3f}, {-0.6f, -0.3f}, {0.1f, 0.8f}, true},
      {"in front of the patch", {-0.7f, -0.3f}, {-0.6f, -0.3f}, {-0.8f, -0.1f}, false},
      {"right of the patch", {0.1f, 0.7f}, {-0.6f, -0.3f}, {0.1f, 0.8f}, false},
      {"below the patch", {-0.7f, -0.3f}, {0.1f, 0.7f}, {0.1f, 0.8f}, false},
      {"across its left side", {-0.9f, -0.85f}, {-0.6f, -0.3f}, {0.1f, 0.8f}, false},
      {"across its right side", {-0.1f, -0.05f}, {-0.6f, -0.3f}, {0.1f, 0.8f}, false},
      {"across its upper side", {-0.7f, -0.3f}, {-0.9f, -0.85f}, {0.1f, 0.8f}, false},
      {"across its lower side", {-0.7f, -0.3f}, {-0.1f, -0.05f}, {0.1f, 0.8f}, false},
      {"beside the buffer", {1.2f, 3.0f}, {-0.9f, 0.7f}, {-0.8f, 0.8f}, true},
      {"not a number", {nan, nan}, {-0.9f, 0.7f}, {0.1f, 0.8f}, false},
  };
  const auto makeBox = [&](const Kind& kind) {
    const float x = kind.x[0] + unit(random) * (kind.x[1] - kind.x[0]);
    const float y = kind.y[0] + unit(random) * (kind.y[1] - kind.y[0]);
    const float z = kind.z[0] + unit(random) * (kind.z[1] - kind.z[0]);
    const float width = 0.15f + 0.1f * unit(random), height = 0.15f + 0.1f * unit(random);
    return OccluderBox{{x, y, z}, {x + width, y + height, z + 0.1f * unit(random)}};
  };
  const glm::mat4 identity(1.0f);
  // A perspective view as well: boxes in front, across and behind the camera plane, where the
  // answers are those of each box alone.
  const glm::mat4 view = glm::perspective(glm::radians(70.0f), 16.0f / 9.0f, 0.1f, 200.0f);
  for (int round = 0; round < 200; ++round) {
    const size_t count = size_t(round % 16) + 1;
    std::vector<OccluderBox> boxes;
    unsigned expected = 0;
    std::string names;
    for (size_t i = 0; i < count; ++i) {
      const Kind& kind = kinds[random() % std::size(kinds)];
      boxes.push_back(makeBox(kind));
      expected |= unsigned(kind.hidden) << i;
      names += std::string(kind.name) + "; ";
    }
    EXPECT_EQ(BoxesBehindTilesSixteen(boxes.data(), count, &identity[0][0], tileFar.data()), expected) << names;
    for (OccluderBox& box : boxes) {
      const glm::vec3 centre((unit(random) - 0.5f) * 20, (unit(random) - 0.5f) * 10, 2 - unit(random) * 30);
      const glm::vec3 size = glm::vec3(unit(random), unit(random), unit(random)) * (unit(random) < 0.2f ? 10.0f : 0.5f);
      box = {{centre.x, centre.y, centre.z}, {centre.x + size.x, centre.y + size.y, centre.z + size.z}};
    }
    unsigned alone = 0;
    for (size_t i = 0; i < count; ++i) alone |= BoxesBehindTilesSixteen(&boxes[i], 1, &view[0][0], tileFar.data()) << i;
    EXPECT_EQ(BoxesBehindTilesSixteen(boxes.data(), count, &view[0][0], tileFar.data()), alone) << "round " << round;
  }
}

TEST(OcclusionBufferTest, ChunkBoxesFoundBehindUnderTurnedViewsHaveEveryCornerBehind) {
  if (WidestRasterLanes() != RasterLanes::kSixteen) GTEST_SKIP() << "the processor has no sixteen lanes";
  // The left half of the tiles is drawn about ten units away, the right half not at all. Turned
  // views give the matrix entries of every sign, so each of the box's corners the test picks for
  // a bound is put to the test: a box found behind must have each corner inside the buffer behind
  // the tile it lands in.
  constexpr int kTilesAcross = kW >> kOcclusionTileShift, kTilesDown = kH >> kOcclusionTileShift;
  std::vector<float> tileFar(size_t(kTilesAcross * kTilesDown), 1.0f);
  for (int ty = 0; ty < kTilesDown; ++ty) std::fill_n(tileFar.begin() + ty * kTilesAcross, kTilesAcross / 2, 0.99f);
  const glm::mat4 projection = glm::perspective(glm::radians(70.0f), 16.0f / 9.0f, 0.1f, 200.0f);
  struct View {
    const char* name;
    glm::vec3 eye, forward;
  };
  const View views[] = {
      {"ahead", {0, 0, 0}, {0, 0, -1}},
      {"turned left and up", {3, 1, -2}, {-0.6f, 0.3f, -0.7f}},
      {"turned right and down", {-2, 4, 5}, {0.7f, -0.4f, -0.5f}},
      {"backwards and up", {1, -2, 3}, {0.2f, 0.5f, 0.8f}},
      {"backwards, down and left", {0, 2, 0}, {-0.5f, -0.6f, 0.6f}},
  };
  std::mt19937 random(2024);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const View& view : views) {
    const glm::vec3 forward = glm::normalize(view.forward);
    const glm::vec3 right = glm::normalize(glm::cross(forward, glm::vec3(0, 1, 0)));
    const glm::vec3 up = glm::cross(right, forward);
    const glm::mat4 m = projection * glm::lookAt(view.eye, view.eye + forward, glm::vec3(0, 1, 0));
    int hidden = 0, shown = 0;
    for (int round = 0; round < 300; ++round) {
      std::vector<OccluderBox> boxes;
      for (int i = 0; i < 16; ++i) {
        const float distance = 1.0f + unit(random) * 40.0f;
        const glm::vec3 centre = view.eye + forward * distance + right * ((unit(random) - 0.5f) * 1.5f * distance) +
                                 up * ((unit(random) - 0.5f) * 0.9f * distance);
        const glm::vec3 size = glm::vec3(unit(random), unit(random), unit(random)) * (0.01f + 0.02f * distance);
        boxes.push_back({{centre.x, centre.y, centre.z}, {centre.x + size.x, centre.y + size.y, centre.z + size.z}});
      }
      const unsigned behind = BoxesBehindTilesSixteen(boxes.data(), boxes.size(), &m[0][0], tileFar.data());
      for (size_t i = 0; i < boxes.size(); ++i) {
        if (!(behind >> i & 1u)) {
          ++shown;
          continue;
        }
        ++hidden;
        for (int c = 0; c < 8; ++c) {
          const OccluderBox& box = boxes[i];
          const glm::vec4 clip = m * glm::vec4(c & 1 ? box.high[0] : box.low[0], c & 2 ? box.high[1] : box.low[1],
                                               c & 4 ? box.high[2] : box.low[2], 1.0f);
          ASSERT_GT(clip.w, 0.0f) << view.name << ", round " << round << ", box " << i;
          const float x = (clip.x / clip.w * 0.5f + 0.5f) * kW, y = (clip.y / clip.w * 0.5f + 0.5f) * kH;
          if (!(x >= 0.0f && x < kW && y >= 0.0f && y < kH)) continue;
          const float depth = clip.z / clip.w * 0.5f + 0.5f;
          const int tile = (int(y) >> kOcclusionTileShift) * kTilesAcross + (int(x) >> kOcclusionTileShift);
          EXPECT_GE(depth, tileFar[size_t(tile)] - 1e-5f) << view.name << ", round " << round << ", box " << i;
        }
      }
    }
    // Both answers common, or the rule was hardly put to the test.
    EXPECT_GT(hidden, 300) << view.name;
    EXPECT_GT(shown, 300) << view.name;
  }
}

TEST(OcclusionBufferTest, BoxesToldInFrontHoldNoBoxTheTestFindsBehind) {
  if (WidestRasterLanes() != RasterLanes::kSixteen) GTEST_SKIP() << "the processor has no sixteen lanes";
  // A patch of tiles (pixels 32 to 127 across, 24 to 71 down) at the depth the test takes for a
  // box reaching z = -0.2 under the identity, one NaN tile, and far tiles elsewhere. A box told
  // in front must hold no box (its corners, faces, itself or any within) the test finds behind:
  // the chunks of such a block are drawn without their own test.
  constexpr int kTilesAcross = kW >> kOcclusionTileShift, kTilesDown = kH >> kOcclusionTileShift;
  const float tieZ = -0.2f;
  const float patch = std::max((tieZ * 0.5f + 0.5f) * 1.0f * kBelowNearestDepth, 0.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> tileFar(size_t(kTilesAcross * kTilesDown), 1.0f);
  for (int ty = 3; ty < 9; ++ty) {
    for (int tx = 4; tx < 16; ++tx) tileFar[size_t(ty * kTilesAcross + tx)] = patch;
  }
  tileFar[size_t(12 * kTilesAcross + 20)] = nan;
  struct Kind {
    const char* name;
    OccluderBox box;
    bool inFront;  // under the identity
  };
  const Kind kinds[] = {
      {"in front of the patch", {{-0.7f, -0.6f, -0.9f}, {-0.3f, -0.3f, -0.5f}}, true},
      {"reaching the patch's depth", {{-0.7f, -0.6f, -0.9f}, {-0.3f, -0.3f, tieZ}}, false},
      {"across the patch's depth", {{-0.7f, -0.6f, -0.9f}, {-0.3f, -0.3f, 0.5f}}, false},
      {"behind the patch", {{-0.7f, -0.6f, 0.1f}, {-0.3f, -0.3f, 0.5f}}, false},
      {"in front of far tiles", {{0.1f, 0.1f, -0.5f}, {0.6f, 0.7f, 0.9f}}, true},
      // Past the far tiles' depth, but the NaN tile never has a box behind it.
      {"over the NaN tile", {{0.27f, 0.35f, 0.2f}, {0.3f, 0.4f, 1.5f}}, true},
      {"across the patch's side", {{-0.9f, -0.6f, -0.9f}, {-0.5f, -0.3f, -0.1f}}, false},
      {"across the left edge", {{-1.05f, 0.1f, -0.9f}, {-0.9f, 0.2f, -0.5f}}, false},
      {"across the top edge", {{0.1f, 0.9f, -0.9f}, {0.2f, 1.05f, -0.5f}}, false},
      {"just inside the buffer", {{-1.0f, -0.99f, 0.0f}, {0.99f, -0.9f, 0.5f}}, true},
      {"reaching the right edge", {{0.5f, -0.99f, 0.0f}, {1.0f, -0.9f, 0.5f}}, false},
      {"beside the buffer", {{1.2f, 0.1f, -0.9f}, {1.5f, 0.2f, -0.5f}}, false},
      {"not a number", {{nan, nan, nan}, {nan, nan, nan}}, false},
  };
  std::mt19937 random(91);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const auto between = [&](float low, float high, float t) { return std::min(high, low + t * (high - low)); };
  // Boxes within `box`: itself, its eight corners, its six faces and one at random.
  const auto inside = [&](const OccluderBox& box) {
    std::vector<OccluderBox> boxes = {box};
    for (int corner = 0; corner < 8; ++corner) {
      OccluderBox point;
      for (int k = 0; k < 3; ++k) point.low[k] = point.high[k] = corner >> k & 1 ? box.high[k] : box.low[k];
      boxes.push_back(point);
    }
    for (int face = 0; face < 6; ++face) {
      OccluderBox flat = box;
      const int k = face % 3;
      if (face < 3) {
        flat.high[k] = flat.low[k];
      } else {
        flat.low[k] = flat.high[k];
      }
      boxes.push_back(flat);
    }
    OccluderBox any;
    for (int k = 0; k < 3; ++k) {
      const float a = between(box.low[k], box.high[k], unit(random));
      any.low[k] = a;
      any.high[k] = between(a, box.high[k], unit(random));
    }
    boxes.push_back(any);
    return boxes;
  };
  const glm::mat4 identity(1.0f);
  const glm::mat4 view = glm::perspective(glm::radians(70.0f), 16.0f / 9.0f, 0.1f, 200.0f);
  unsigned toldInFront = 0;
  for (int round = 0; round < 200; ++round) {
    const bool perspective = round % 2 == 1;
    const glm::mat4& m = perspective ? view : identity;
    const size_t count = size_t(round % 16) + 1;
    std::vector<OccluderBox> boxes;
    std::vector<const Kind*> picked;
    for (size_t i = 0; i < count; ++i) {
      const Kind& kind = kinds[random() % std::size(kinds)];
      picked.push_back(&kind);
      OccluderBox box = kind.box;
      if (perspective) {
        // Anywhere from behind the camera to far ahead, some reaching across the camera plane.
        const glm::vec3 centre((unit(random) - 0.5f) * 20, (unit(random) - 0.5f) * 10, 2 - unit(random) * 30);
        const glm::vec3 size = glm::vec3(unit(random), unit(random), unit(random)) * 2.0f;
        box = {{centre.x, centre.y, centre.z}, {centre.x + size.x, centre.y + size.y, centre.z + size.z}};
      }
      boxes.push_back(box);
    }
    unsigned inFront = 0;
    const unsigned hidden = BoxesBehindTilesSixteen(boxes.data(), count, &m[0][0], tileFar.data(), &inFront);
    EXPECT_EQ(BoxesBehindTilesSixteen(boxes.data(), count, &m[0][0], tileFar.data()), hidden) << "round " << round;
    EXPECT_EQ(hidden & inFront, 0u) << "round " << round;
    for (size_t i = 0; i < count; ++i) {
      const bool front = inFront >> i & 1u;
      if (!perspective) {
        EXPECT_EQ(front, picked[i]->inFront) << picked[i]->name;
      }
      if (!front) continue;
      toldInFront |= 1u << unsigned(perspective);
      const std::vector<OccluderBox> held = inside(boxes[i]);
      ASSERT_EQ(held.size(), 16u);
      EXPECT_EQ(BoxesBehindTilesSixteen(held.data(), held.size(), &m[0][0], tileFar.data()), 0u)
          << "round " << round << ", box " << i << (perspective ? "" : std::string(", ") + picked[i]->name);
    }
  }
  // Both views told some boxes in front, or the rule above was never put to the test.
  EXPECT_EQ(toldInFront, 3u);
}

TEST(OcclusionBufferTest, BoxTestAnswersAsTheCornerByCornerRule) {
  // A pyramid with near and far patches, and boxes of every size from sub-pixel to larger than
  // the view, in front, behind, across the camera plane and off screen.
  const glm::mat4 viewProj = glm::perspective(glm::radians(70.0f), 16.0f / 9.0f, 0.1f, 200.0f) *
                             glm::lookAt(glm::vec3(0, 2, 0), glm::vec3(0.3f, 1.8f, -1), glm::vec3(0, 1, 0));
  OcclusionBuffer buffer;
  buffer.Begin(viewProj);
  std::mt19937 random(4242);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int t = 0; t < 60; ++t) {
    const glm::vec3 a(unit(random) * 256, unit(random) * 144, 0.2f + unit(random) * 0.8f);
    buffer.FillTriangle(a, a + glm::vec3(unit(random) * 80, unit(random) * 10, 0),
                        a + glm::vec3(0, unit(random) * 60, 0));
  }
  buffer.BuildLevels();
  int hidden = 0;
  for (int b = 0; b < 20000; ++b) {
    const glm::vec3 centre((unit(random) - 0.5f) * 120, (unit(random) - 0.5f) * 60, -unit(random) * 150 + 5);
    const float size = std::pow(10.0f, unit(random) * 5 - 3);
    const glm::vec3 half = glm::vec3(unit(random), unit(random), unit(random)) * size;
    const bool expected = TestBoxCornerByCorner(buffer, centre, half);
    ASSERT_EQ(buffer.TestBox(centre, half), expected) << "box " << b;
    hidden += expected ? 0 : 1;
  }
  EXPECT_GT(hidden, 1000);
}

}  // namespace
}  // namespace qv
