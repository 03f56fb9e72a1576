// The bookkeeping of the Vulkan ray tracing that needs no device: the probe cursor and its
// cycles, the hysteresis, the grid's bounds and refit test, the capacities of the bottom level,
// the sun disc and the bounce clamp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "render/GiProbes.h"
#include "vk/RayTracingRules.h"

namespace qv::vk {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(RayTracingRules, TheProbeCursorRunsRoundRobinAndCountsACycleOnEachWrap) {
  // 3000 probes, 1536 a frame: 0, 1536, 72 (3072 mod 3000), 1608, 144 ...
  GiCycle cycle;
  const int expected[][2] = {{1536, 0}, {72, 1}, {1608, 1}, {144, 2}};
  for (const auto& [cursor, cycles] : expected) {
    cycle = AdvanceGi(cycle, 3000, 1536);
    EXPECT_EQ(cycle.cursor, cursor);
    EXPECT_EQ(cycle.cycles, cycles);
  }
  // 100 probes are all traced every frame: every frame is a cycle, and the ninth frame is the
  // first with history.
  GiCycle all;
  std::vector<float> hysteresis;
  for (int frame = 1; frame <= 10; ++frame) {
    hysteresis.push_back(GiHysteresis(all.cycles));
    all = AdvanceGi(all, 100, 100);
    EXPECT_EQ(all.cursor, 0);
  }
  EXPECT_EQ(hysteresis, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0.97f, 0.97f}));
  // No grid: nothing moves.
  EXPECT_EQ(AdvanceGi({5, 2}, 0, 0).cursor, 5);
}

TEST(RayTracingRules, TheGridGrowsTheSceneByHalfAMetreAndRefitsOnlyBeyondTwoMetres) {
  struct Case {
    const char* what;
    glm::vec3 rootMin, rootMax;
    glm::ivec3 counts;
    glm::vec3 spacing;
    int total;
  };
  const Case cases[] = {
      {"a 10 x 4 x 10 m room", {0, 0, 0}, {10, 4, 10}, {9, 5, 9}, {1.375f, 1.25f, 1.375f}, 405},
      {"a 200 x 30 x 200 m level", {0, 0, 0}, {200, 30, 200}, {33, 6, 33}, {0, 0, 0}, 6534},
  };
  for (const Case& c : cases) {
    glm::vec3 min, max;
    ASSERT_TRUE(GiBounds(true, c.rootMin, c.rootMax, min, max)) << c.what;
    EXPECT_EQ(min, c.rootMin - 0.5f) << c.what;
    const GiProbeLayout layout = GiProbeLayout::Fit(min, max, 0.0f, 8192);
    EXPECT_EQ(layout.counts, c.counts) << c.what;
    EXPECT_EQ(layout.total, c.total) << c.what;
    if (c.spacing.x > 0.0f) {
      EXPECT_NEAR(layout.spacing.x, c.spacing.x, 1e-5f) << c.what;
      EXPECT_NEAR(layout.spacing.y, c.spacing.y, 1e-5f) << c.what;
      EXPECT_NEAR(layout.spacing.z, c.spacing.z, 1e-5f) << c.what;
    }
  }

  glm::vec3 min, max;
  EXPECT_TRUE(GiBounds(false, {}, {}, min, max));
  EXPECT_EQ(min, glm::vec3(-0.5f));
  EXPECT_EQ(max, glm::vec3(0.5f));
  for (float bad : {kNaN, kInf, -kInf}) {
    EXPECT_FALSE(GiBounds(true, {0, bad, 0}, {1, 1, 1}, min, max)) << bad;
    EXPECT_FALSE(GiBounds(true, {0, 0, 0}, {1, 1, bad}, min, max)) << bad;
  }
  // The largest float grown by half a metre is still a number; past it no level reaches.
  EXPECT_TRUE(GiBounds(true, glm::vec3(-3e38f), glm::vec3(3e38f), min, max));

  const glm::vec3 lo(-0.5f), hi(10.5f, 4.5f, 10.5f);
  EXPECT_FALSE(GiNeedsRefit(lo, hi, lo, hi));
  EXPECT_FALSE(GiNeedsRefit(lo, hi, lo + glm::vec3(1, 0, 0), hi + glm::vec3(1, 0, 0)));  // a box moved 1 m
  EXPECT_FALSE(GiNeedsRefit(lo, hi, lo, hi + glm::vec3(0, 2, 0)));                       // exactly 2 m
  EXPECT_TRUE(GiNeedsRefit(lo, hi, lo, hi + glm::vec3(0, 3, 0)));                        // grown by 3 m
  EXPECT_TRUE(GiNeedsRefit(lo, hi, lo - glm::vec3(0, 0, 2.5f), hi));
}

TEST(RayTracingRules, CapacitiesTheSunDiscAndBounces) {
  // The static part plus twice the dynamic tail, never 0.
  EXPECT_EQ(RtCapacity(0, 0), 1u);
  EXPECT_EQ(RtCapacity(10, 10), 10u);  // all static
  EXPECT_EQ(RtCapacity(10, 6), 14u);   // 6 static, 4 dynamic -> room for 8
  EXPECT_EQ(RtCapacity(10, 0), 20u);   // all dynamic

  EXPECT_FLOAT_EQ(SunCosAngle(0.0f), std::cos(0.0047f));
  EXPECT_FLOAT_EQ(SunCosAngle(-1.0f), std::cos(0.0047f));
  EXPECT_FLOAT_EQ(SunCosAngle(kNaN), std::cos(0.0047f));
  EXPECT_FLOAT_EQ(SunCosAngle(0.1f), std::cos(0.05f));

  const int bounces[][2] = {{40, 16}, {16, 16}, {4, 4}, {1, 1}, {0, 1}, {-5, 1}};
  for (const auto& [setting, used] : bounces) EXPECT_EQ(PathBounces(setting), used) << setting;
}

}  // namespace
}  // namespace qv::vk
