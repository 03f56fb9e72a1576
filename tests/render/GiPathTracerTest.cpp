// The CPU rules of the GI probes and the path tracer: the probe grid's fit and atlas layout, the
// per-frame ray rotation, and when the path tracer's history is reset or capped.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>

#include "render/GiProbes.h"
#include "render/PathTracer.h"

namespace qv {
namespace {

// Feeds the probe grid, the ray rotation and the accumulation rules with plain numbers and checks
// what they compute, without a GPU. Fit turns a box, a wanted spacing and a probe budget into
// counts, spacing and atlas sizes; a spacing of 0 or NaN means automatic. PathAccumulation keeps
// the state of the last frame and compares each Update with it, so its test is one long sequence
// in which every expected sample count depends on the calls before it.
TEST(GiProbeLayout, FitsTheBoxExactlyWithinTheBudget) {
  struct Case {
    const char* what;
    glm::vec3 min, max;
    float spacing;
    int budget;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"small box", {0, 0, 0}, {0.5f, 1, 0.2f}, 0, 8192},
      {"room", {-5, 0, -4}, {5, 3, 4}, 0, 8192},
      {"large level, automatic", {-500, -10, -500}, {500, 90, 500}, 0, 8192},
      {"asked spacing too fine", {0, 0, 0}, {100, 20, 100}, 0.1f, 8192},
      {"budget below 8", {0, 0, 0}, {10, 10, 10}, 0, 1},
      {"NaN spacing", {0, 0, 0}, {10, 10, 10}, nan, 8192},
      {"huge box", {-1e30f, -1e30f, -1e30f}, {1e30f, 1e30f, 1e30f}, 0, 8192},
  };
  for (const Case& c : cases) {
    const GiProbeLayout l = GiProbeLayout::Fit(c.min, c.max, c.spacing, c.budget);
    // Each axis needs two probes, so 2 x 2 x 2 = 8 is the smallest grid and a lower budget is
    // raised to that.
    EXPECT_LE(l.total, std::max(c.budget, 8)) << c.what;
    EXPECT_EQ(l.total, l.counts.x * l.counts.y * l.counts.z) << c.what;
    EXPECT_EQ(l.origin, c.min) << c.what;
    for (int a = 0; a < 3; ++a) {
      EXPECT_GE(l.counts[a], 2) << c.what;
      const float extent = std::max(1.0f, c.max[a] - c.min[a]);
      // The spacing is adjusted so that the last probe lies exactly on the far side of the box,
      // with sides under 1 m widened to 1 m. The tolerance is relative because the huge box is
      // 2e30 long.
      EXPECT_NEAR(l.spacing[a] * static_cast<float>(l.counts[a] - 1), extent, extent * 1e-5f) << c.what;
    }
    // Division rounded up. The room has 8 * 3 * 7 = 168 probes in 128 columns: (168 + 127) / 128
    // gives 2 rows, the second partly filled.
    const int rows = (l.total + l.columns - 1) / l.columns;
    EXPECT_EQ(l.columns, std::min(l.total, 128)) << c.what;
    EXPECT_EQ(l.irradianceSize, glm::ivec2(l.columns * 10, rows * 10)) << c.what;
    EXPECT_EQ(l.distanceSize, glm::ivec2(l.columns * 18, rows * 18)) << c.what;
  }

  // A box of at most 1 m: 2 probes on every axis, 1 m apart, one row of 8 tiles.
  const GiProbeLayout small = GiProbeLayout::Fit({0, 0, 0}, {0.5f, 1, 0.2f}, 0, 8192);
  EXPECT_EQ(small.counts, glm::ivec3(2));
  EXPECT_EQ(small.spacing, glm::vec3(1.0f));
  EXPECT_EQ(small.irradianceSize, glm::ivec2(80, 10));
  EXPECT_EQ(small.distanceSize, glm::ivec2(144, 18));

  // A room 10 x 3 x 8: the automatic spacing is 1.5 m (its cube root is far below).
  const GiProbeLayout room = GiProbeLayout::Fit({-5, 0, -4}, {5, 3, 4}, 0, 8192);
  // Intervals are rounded up, then one probe is added: 10 / 1.5 gives 7 + 1, 3 / 1.5 gives 2 + 1,
  // 8 / 1.5 gives 6 + 1.
  EXPECT_EQ(room.counts, glm::ivec3(8, 3, 7));

  // Too fine a spacing grows by 1.1 a try until the grid fits; the fit is near the budget.
  const GiProbeLayout fine = GiProbeLayout::Fit({0, 0, 0}, {100, 20, 100}, 0.1f, 8192);
  // One step of 1.1 on three axes shrinks the grid by about a third at most, so the first grid
  // that fits cannot be far below the budget.
  EXPECT_GT(fine.total, 8192 / 2);
}

TEST(GiRayRotation, IsARotationThatChangesEveryFrame) {
  EXPECT_EQ(GiRayRotation(0), glm::mat3(1.0f));
  for (unsigned frame : {1u, 2u, 17u, 1000u}) {
    const glm::mat3 r = GiRayRotation(frame);
    // The transpose undoes a matrix only if its columns are perpendicular and of length 1, so rays
    // keep their length and the angles between them.
    const glm::mat3 identity = glm::transpose(r) * r;
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(identity[c][k], c == k ? 1.0f : 0.0f, 1e-5f);
    }
    // Plus 1 rules out a mirrored matrix, which would pass the check above.
    EXPECT_NEAR(glm::determinant(r), 1.0f, 1e-5f);
    EXPECT_NE(r, GiRayRotation(frame + 1));
  }
  // Frame 1: angle 2.39996 about normalize(sin 1.7, cos 2.3, sin 0.9 + 0.1).
  const glm::vec3 axis = glm::normalize(glm::vec3(std::sin(1.7f), std::cos(2.3f), std::sin(0.9f) + 0.1f));
  // A rotation leaves its own axis in place, so the axis must come back unchanged.
  const glm::vec3 turned = GiRayRotation(1) * axis;
  EXPECT_NEAR(glm::length(turned - axis), 0.0f, 1e-5f);
}

// One step of the accumulation test: the inputs of an Update, then the expected reset, cap and
// sample count. The steps are written as positional lists, so the order of the fields matters.
struct AccumulationFrame {
  const char* what;
  bool resized = false;
  bool sceneChanged = false;
  uint64_t instances = 3;
  float cameraX = 0.0f;
  float lightRed = 1.0f;
  int bounces = 4;
  float sky = 1.0f;
  bool reset;
  bool capped;
  int samples;
};

TEST(PathAccumulation, ResetsOnResizeCameraAndInstancesAndCapsOnSmallerChanges) {
  PathAccumulation acc;
  auto run = [&](const AccumulationFrame& f) {
    const glm::mat4 viewProj = glm::translate(glm::mat4(1.0f), glm::vec3(f.cameraX, 0, 0));
    GpuLight light;
    light.color = {f.lightRed, 1, 1, 0};
    const std::vector<GpuLight> lights{light};
    bool reset = false, capped = false;
    acc.Update(f.resized, f.sceneChanged, f.instances, viewProj, lights, {0, 1, 0}, {3, 3, 3}, f.sky, 1.0f, f.bounces,
               reset, capped);
    EXPECT_EQ(reset, f.reset) << f.what;
    EXPECT_EQ(capped, f.capped) << f.what;
    EXPECT_EQ(acc.Samples(), f.samples) << f.what;
  };
  run({"first frame", true, false, 3, 0, 1, 4, 1, true, true, 1});
  for (int i = 2; i <= 40; ++i) run({"still", false, false, 3, 0, 1, 4, 1, false, false, i});
  // A cap cuts the history to 16 samples and then adds this frame, so 40 becomes 17. Old light
  // fades out quickly without the noise of a full restart.
  run({"a light's colour", false, false, 3, 0, 0.5f, 4, 1, false, true, 17});
  run({"still again", false, false, 3, 0, 0.5f, 4, 1, false, false, 18});
  run({"below the light's rounding", false, false, 3, 0, 0.5004f, 4, 1, false, false, 19});
  // The light also goes back from 0.5004 to 0.5 here, which is again below its rounding; the cap
  // comes from the scene flag alone.
  run({"the scene's hash", false, true, 3, 0, 0.5f, 4, 1, false, true, 17});
  run({"bounces", false, false, 3, 0, 0.5f, 5, 1, false, true, 17});
  run({"sky", false, false, 3, 0, 0.5f, 5, 2, false, true, 17});
  // A reset drops all samples, so the count restarts at 1 whether or not a cap is reported as
  // well.
  run({"camera moved", false, false, 3, 0.01f, 0.5f, 5, 2, true, true, 1});
  run({"instance count", false, false, 4, 0.01f, 0.5f, 5, 2, true, false, 1});
  run({"resize", true, false, 4, 0.01f, 0.5f, 5, 2, true, false, 1});
  // One first frame, 39 still ones and 9 more make 49. The frame number runs on through resets,
  // unlike the sample count.
  EXPECT_EQ(acc.Frame(), 49);
}

TEST(PathTracer, BouncesAreClampedToOneToSixteen) {
  PathTracer tracer;
  EXPECT_EQ(tracer.MaxBounces(), 4);
  for (auto [asked, used] : {std::pair{0, 1}, {-3, 1}, {1, 1}, {7, 7}, {16, 16}, {40, 16}}) {
    tracer.SetMaxBounces(asked);
    EXPECT_EQ(tracer.MaxBounces(), used) << asked;
  }
  EXPECT_EQ(tracer.Output(), 0u);
  EXPECT_EQ(tracer.Samples(), 0);
}

}  // namespace
}  // namespace qv
