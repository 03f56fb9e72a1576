// Light-probe files and sampling on the CPU: loading both versions, the files that must be refused
// (each leaves an empty grid and one warning), trilinear sampling with the wall fade and its
// fallback, evaluation, and the probe volume layout both renderers upload.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <glm/geometric.hpp>

#include "render/core/LightProbeGrid.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ProbeFile.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every probe's coefficient 0 is (its number + 1) x (1, 10, 100), the rest 0: a sample's
// coefficient 0 red channel is then the weighted probe number + 1.
test::ProbeFile NumberedGrid(int nx, int ny, int nz, uint32_t version = 1) {
  test::ProbeFile file;
  file.version = version;
  file.nx = nx;
  file.ny = ny;
  file.nz = nz;
  for (int p = 0; p < nx * ny * nz; ++p) file.SetCoefficient(p, 0, glm::vec3(1.0f, 10.0f, 100.0f) * float(p + 1));
  return file;
}

LightProbeGrid Loaded(const test::ProbeFile& file) {
  test::TempDir dir;
  LightProbeGrid grid;
  EXPECT_TRUE(grid.Load(dir.Write("probes.qvlp", file.Bytes())));
  return grid;
}

// The red channel of coefficient 0 of a sample: the weighted probe number + 1 of NumberedGrid.
float Number(const LightProbeGrid& grid, glm::vec3 p) { return grid.Sample(p)[0].r; }

TEST(LightProbeGrid, AVersionOneGridLoadsEveryFloatWithoutWalls) {
  test::ProbeFile file = NumberedGrid(2, 2, 2);
  file.origin = {1.0f, 2.0f, 3.0f};
  file.spacing = 0.5f;
  file.SetCoefficient(7, 8, {0.25f, 0.5f, 0.75f});
  const LightProbeGrid grid = Loaded(file);
  EXPECT_EQ(grid.nx, 2);
  EXPECT_EQ(grid.ny, 2);
  EXPECT_EQ(grid.nz, 2);
  EXPECT_EQ(grid.origin, glm::vec3(1.0f, 2.0f, 3.0f));
  EXPECT_EQ(grid.spacing, 0.5f);
  ASSERT_EQ(grid.coefficients.size(), 72u);  // 216 floats
  EXPECT_EQ(grid.coefficients[9 * 5], glm::vec3(6.0f, 60.0f, 600.0f));
  EXPECT_EQ(grid.coefficients[9 * 7 + 8], glm::vec3(0.25f, 0.5f, 0.75f));
  ASSERT_EQ(grid.distances.size(), 48u);
  for (float d : grid.distances) EXPECT_EQ(d, LightProbeGrid::kNoWall);
  // Copies keep everything.
  const LightProbeGrid copy = grid;
  EXPECT_EQ(copy.coefficients, grid.coefficients);
  EXPECT_EQ(copy.origin, grid.origin);
}

TEST(LightProbeGrid, SamplesInterpolateTrilinearlyAndClampOutsideTheGrid) {
  // 3 x 2 x 2 probes 2 m apart from (-1, 0, 0); probe (x, y, z) is number x + 3y + 6z.
  test::ProbeFile file = NumberedGrid(3, 2, 2);
  file.origin = {-1.0f, 0.0f, 0.0f};
  file.spacing = 2.0f;
  const LightProbeGrid grid = Loaded(file);
  struct Case {
    glm::vec3 point;
    float number;  // expected weighted probe number + 1
  };
  const Case cases[] = {
      {{-1.0f, 0.0f, 0.0f}, 1.0f},               // on probe 0
      {{3.0f, 2.0f, 2.0f}, 12.0f},               // on the last probe
      {{0.0f, 0.0f, 0.0f}, 1.5f},                // halfway along x
      {{0.0f, 1.0f, 1.0f}, 1.5f + 1.5f + 3.0f},  // halfway on every axis
      {{2.5f, 0.5f, 0.0f}, 1.0f + 1.75f + 0.75f},
      {{-50.0f, -50.0f, -50.0f}, 1.0f},  // beyond the first corner: that corner, no extrapolation
      {{50.0f, 50.0f, 50.0f}, 12.0f},
      {{1.0f, -9.0f, 40.0f}, 8.0f},  // clamped on y and z only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.point.x << ", " << c.point.y << ", " << c.point.z);
    const ShCoefficients sh = grid.Sample(c.point);
    EXPECT_NEAR(sh[0].r, c.number, 1e-5f);
    EXPECT_NEAR(sh[0].b, c.number * 100.0f, 1e-3f);
    EXPECT_EQ(sh[1], glm::vec3(0.0f));
  }
}

TEST(LightProbeGrid, AProbeBehindAWallFadesOutOverTwentyCentimetres) {
  // Two probes 1 m apart on x: the first sees 0.1 m towards the second, the second 0.9 m back.
  test::ProbeFile file = NumberedGrid(2, 1, 1, 2);
  file.SetDistance(0, 1, 0.1f);
  file.SetDistance(1, 0, 0.9f);
  const LightProbeGrid grid = Loaded(file);
  // Halfway, the first probe is 0.4 m beyond its free distance: only the second counts.
  EXPECT_FLOAT_EQ(Number(grid, {0.5f, 0.0f, 0.0f}), 2.0f);
  // At 0.2 m the first is 0.1 m beyond, half faded: weights 0.8 x 0.5 and 0.2.
  EXPECT_NEAR(Number(grid, {0.2f, 0.0f, 0.0f}), (0.4f * 1.0f + 0.2f * 2.0f) / 0.6f, 1e-5f);
  // Within both free distances, plain trilinear.
  EXPECT_NEAR(Number(grid, {0.1f, 0.0f, 0.0f}), 1.1f, 1e-5f);
  // 0.95 m from the second probe, 0.05 m beyond its free distance: a quarter faded.
  EXPECT_NEAR(Number(grid, {0.05f, 0.0f, 0.0f}), (0.95f * 1.0f + 0.05f * 0.75f * 2.0f) / (0.95f + 0.0375f), 1e-5f);
}

TEST(LightProbeGrid, WhenEveryProbeIsHiddenThePlainTrilinearValueIsUsed) {
  test::ProbeFile file = NumberedGrid(2, 1, 1, 2);
  file.SetDistance(0, 1, 0.0f);
  file.SetDistance(1, 0, 0.0f);
  const LightProbeGrid grid = Loaded(file);
  EXPECT_NEAR(Number(grid, {0.5f, 0.0f, 0.0f}), 1.5f, 1e-6f);
  EXPECT_NEAR(Number(grid, {0.75f, 0.0f, 0.0f}), 1.75f, 1e-6f);
}

TEST(LightProbeGrid, EmptyGridsAndPointsThatAreNotFiniteSampleZeros) {
  const ShCoefficients zeros{};
  EXPECT_EQ(LightProbeGrid{}.Sample({0.0f, 0.0f, 0.0f}), zeros);
  const LightProbeGrid grid = Loaded(NumberedGrid(2, 2, 2));
  const float inf = std::numeric_limits<float>::infinity();
  for (glm::vec3 p : {glm::vec3(kNaN, 0.0f, 0.0f), glm::vec3(0.0f, inf, 0.0f), glm::vec3(0.0f, 0.0f, -inf)})
    EXPECT_EQ(grid.Sample(p), zeros);
}

TEST(LightProbeGrid, FilesThatCannotBeUsedLeaveAnEmptyGridAndOneWarning) {
  test::TempDir dir;
  const std::string unreadable = "Could not read light probes ";
  const std::string truncated = "Light probes ";
  struct Case {
    const char* name;
    std::string bytes;
    bool truncation;  // else the "could not read" warning
  };
  auto with = [](auto change) {
    test::ProbeFile file = NumberedGrid(2, 1, 1, 2);
    change(file);
    return file.Bytes();
  };
  const std::string good = with([](test::ProbeFile&) {});
  std::string badMagic = good;
  badMagic[3] = 'Q';
  std::string nanValue = good;
  std::memcpy(&nanValue[36 + 4 * 5], &kNaN, 4);
  std::string nanDistance = good;
  std::memcpy(&nanDistance[36 + 216 + 4], &kNaN, 4);
  const Case cases[] = {
      {"empty", "", false},
      {"short header", good.substr(0, 35), false},
      {"wrong magic", badMagic, false},
      {"version 3", with([](test::ProbeFile& f) { f.version = 3; }), false},
      {"version 0", with([](test::ProbeFile& f) { f.version = 0; }), false},
      {"nz 0", with([](test::ProbeFile& f) { f.nz = 0; }), false},
      {"nx negative", with([](test::ProbeFile& f) { f.nx = -2; }), false},
      {"spacing 0", with([](test::ProbeFile& f) { f.spacing = 0.0f; }), false},
      {"spacing NaN", with([](test::ProbeFile& f) { f.spacing = kNaN; }), false},
      {"spacing infinite", with([](test::ProbeFile& f) { f.spacing = std::numeric_limits<float>::infinity(); }), false},
      {"origin NaN", with([](test::ProbeFile& f) { f.origin.y = kNaN; }), false},
      {"coefficient NaN", nanValue, false},
      {"distance NaN", nanDistance, false},
      {"coefficients one float short", good.substr(0, 36 + 216 - 4), true},
      {"version 1 one float short",
       [] {
         std::string v1 = NumberedGrid(2, 1, 1, 1).Bytes();
         return v1.substr(0, v1.size() - 4);
       }(),
       true},
      {"distances one float short", good.substr(0, good.size() - 4), true},
      // 2^60 probes claimed by a 60-byte file: refused before anything is allocated.
      {"counts of 2^20 in 60 bytes",
       with([](test::ProbeFile& f) { f.nx = f.ny = f.nz = 1 << 20; }) + std::string(24, '\0'), true},
      {"counts whose product passes 64 bits",
       with([](test::ProbeFile& f) { f.nx = f.ny = f.nz = 0x7fffffff; }) + std::string(24, '\0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.Write(std::string(c.name) + ".qvlp", c.bytes);
    LightProbeGrid grid = Loaded(NumberedGrid(2, 2, 2));  // a previous grid to lose
    test::CaptureStderr err;
    EXPECT_FALSE(grid.Load(path));
    const std::string expected =
        c.truncation ? truncated + path.string() + " are truncated" : unreadable + path.string();
    EXPECT_EQ(err.Text(), "[Quorvane] warn  " + expected + "\n");
    EXPECT_TRUE(grid.Empty());
    EXPECT_EQ(grid.nx + grid.ny + grid.nz, 0);
    EXPECT_EQ(grid.origin, glm::vec3(0.0f));
    EXPECT_EQ(grid.spacing, 1.0f);
    EXPECT_TRUE(grid.distances.empty());
    EXPECT_EQ(grid.Sample({0.5f, 0.0f, 0.0f}), ShCoefficients{});
  }
  LightProbeGrid grid;
  test::CaptureStderr err;
  EXPECT_FALSE(grid.Load(dir / "missing.qvlp"));
  EXPECT_EQ(err.Text(), "[Quorvane] warn  " + unreadable + (dir / "missing.qvlp").string() + "\n");
  // A folder is not a file.
  EXPECT_FALSE(grid.Load(dir.Path()));
}

TEST(LightProbeGrid, BytesAfterTheLastFieldAreIgnored) {
  test::TempDir dir;
  for (uint32_t version : {1u, 2u}) {
    test::ProbeFile file = NumberedGrid(2, 1, 1, version);
    LightProbeGrid grid;
    test::CaptureStderr err;
    EXPECT_TRUE(grid.Load(dir.Write("extra.qvlp", file.Bytes() + "trailing bytes")));
    EXPECT_EQ(err.Text(), "");
    EXPECT_EQ(grid.ProbeCount(), 2u);
    EXPECT_EQ(grid.distances[1], LightProbeGrid::kNoWall);
  }
}

TEST(EvaluateSH, EachBasisFunctionAndTheClampAtZero) {
  ShCoefficients c{};
  c[0] = {1.0f, 2.0f, 3.0f};
  EXPECT_NEAR(glm::distance(EvaluateSH(c, {0.0f, 1.0f, 0.0f}), glm::vec3(0.282095f, 0.56419f, 0.846285f)), 0.0f, 1e-6f);
  struct Case {
    int k;
    glm::vec3 direction;
    float value;
  };
  const float s = std::sqrt(0.5f);
  const Case cases[] = {
      {1, {0, 1, 0}, 0.488603f},        {2, {0, 0, 1}, 0.488603f},        {3, {1, 0, 0}, 0.488603f},
      {4, {s, s, 0}, 1.092548f * 0.5f}, {5, {0, s, s}, 1.092548f * 0.5f}, {6, {0, 0, 1}, 0.315392f * 2.0f},
      {7, {s, 0, s}, 1.092548f * 0.5f}, {8, {1, 0, 0}, 0.546274f},        {8, {0, 1, 0}, 0.0f},  // -0.546274 clamped
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.k);
    ShCoefficients one{};
    one[t.k] = glm::vec3(1.0f);
    EXPECT_NEAR(EvaluateSH(one, t.direction).g, t.value, 1e-6f);
  }
}

TEST(PackProbeVolume, NineTilesOfTheGridsWidthHoldCoefficientsThenDistances) {
  // 2 x 2 x 1 probes: the volume is 18 x 2 x 1 texels.
  test::ProbeFile file;
  file.nx = 2;
  file.ny = 2;
  for (size_t p = 0; p < 4; ++p) {
    for (int k = 0; k < 9; ++k)
      file.SetCoefficient(p, k, glm::vec3(100 * p + 3 * k, 100 * p + 3 * k + 1, 100 * p + 3 * k + 2));
    for (int side = 0; side < 6; ++side) file.SetDistance(p, side, 1000.0f + 10 * p + side);
  }
  const LightProbeGrid grid = Loaded(file);
  const std::vector<float> volume = PackProbeVolume(grid);
  ASSERT_EQ(volume.size(), 18u * 2 * 4);
  auto texel = [&](int x, int y) { return &volume[(y * 18 + x) * 4]; };
  // Probe (1, 1) is number 3: its floats 0..26 fill tiles 0..6, the 28th is 0.
  for (int f = 0; f < 27; ++f) EXPECT_EQ(texel(1 + 2 * (f / 4), 1)[f % 4], 300.0f + f) << f;
  EXPECT_EQ(texel(1 + 2 * 6, 1)[3], 0.0f);
  EXPECT_EQ(texel(1 + 2 * 7, 1)[0], 1030.0f);
  EXPECT_EQ(texel(1 + 2 * 7, 1)[3], 1033.0f);
  EXPECT_EQ(texel(1 + 2 * 8, 1)[0], 1034.0f);
  EXPECT_EQ(texel(1 + 2 * 8, 1)[1], 1035.0f);
  EXPECT_EQ(texel(1 + 2 * 8, 1)[2], 0.0f);
  // Probe (0, 1) is number 2, in the row of y = 1 at x = 0.
  EXPECT_EQ(texel(0, 1)[0], 200.0f);
  EXPECT_EQ(texel(16, 0)[1], 1005.0f);
  EXPECT_TRUE(PackProbeVolume(LightProbeGrid{}).empty());
}

}  // namespace
}  // namespace qv
