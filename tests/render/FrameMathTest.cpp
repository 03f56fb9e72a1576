// The frame's maths without a GPU: TAA jitter, internal resolution, frustum tests.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "render/FrameMath.h"
#include "render/GpuTimer.h"
#include "render/RenderSettings.h"

namespace qv {
namespace {

TEST(FrameMath, JitterOfTheFirstFourFramesFollowsHaltonTwoAndThree) {
  // Frame counters 0..3 use indices 1..4; offsets in pixels, centred on 0.
  const glm::vec2 expected[4] = {{0.0f, -1.0f / 6.0f}, {-0.25f, 1.0f / 6.0f}, {0.25f, -0.3889f}, {-0.375f, -0.0556f}};
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_NEAR(Halton(i + 1, 2) - 0.5f, expected[i].x, 1e-3f) << i;
    EXPECT_NEAR(Halton(i + 1, 3) - 0.5f, expected[i].y, 1e-3f) << i;
  }
  EXPECT_EQ(Halton(0, 2), 0.0f);
}

TEST(FrameMath, InternalSizeFollowsTheRenderScaleOnlyWithTaa) {
  struct Case {
    int aa;
    float scale;
    glm::ivec2 output;
    glm::ivec2 internal;
    bool upscale;
  };
  const Case cases[] = {
      {2, 0.5f, {3, 3}, {2, 2}, true},         // 1.5 rounds away from zero
      {2, 0.25f, {100, 50}, {50, 25}, true},   // raised to 0.5
      {2, 1.0f, {320, 180}, {320, 180}, false},
      {2, 0.5f, {1, 1}, {1, 1}, false},        // never below 1 x 1
      {1, 0.5f, {320, 180}, {320, 180}, false},  // MSAA ignores the scale
      {0, 0.5f, {320, 180}, {320, 180}, false},  // so does "off"
  };
  for (const Case& c : cases) {
    RenderSettings settings;
    settings.aa = c.aa;
    settings.render_scale = c.scale;
    const InternalResolution r = ComputeInternalResolution(c.output, settings);
    EXPECT_EQ(r.size, c.internal) << c.aa << " " << c.scale << " " << c.output.x;
    EXPECT_EQ(r.upscale, c.upscale) << c.aa << " " << c.scale << " " << c.output.x;
  }
}

TEST(FrameMath, BoxesAreCulledOnlyWhenWhollyOutsideOnePlane) {
  const glm::mat4 projection = glm::perspective(glm::radians(90.0f), 1.0f, 0.1f, 100.0f);
  const glm::mat4 view = glm::lookAt(glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -1.0f), glm::vec3(0.0f, 1.0f, 0.0f));
  const FrustumPlaneSet planes = FrustumPlanes(projection * view);
  for (const glm::vec4& plane : planes) EXPECT_NEAR(glm::length(glm::vec3(plane)), 1.0f, 1e-5f);

  EXPECT_TRUE(BoxIntersectsPlanes(planes, {0.0f, 0.0f, -10.0f}, glm::vec3(1.0f)));
  EXPECT_FALSE(BoxIntersectsPlanes(planes, {0.0f, 0.0f, 10.0f}, glm::vec3(1.0f)));    // behind
  EXPECT_FALSE(BoxIntersectsPlanes(planes, {0.0f, 0.0f, -200.0f}, glm::vec3(1.0f)));  // beyond far
  // Centre outside the left plane (x < -10 at z = -10) but the box reaches in.
  EXPECT_TRUE(BoxIntersectsPlanes(planes, {-10.5f, 0.0f, -10.0f}, glm::vec3(1.0f)));
  EXPECT_FALSE(BoxIntersectsPlanes(planes, {-12.5f, 0.0f, -10.0f}, glm::vec3(1.0f)));
}

TEST(GpuTimer, ResultsAreSmoothedAndKeptInFirstSeenOrder) {
  GpuTimer timer;
  const char* first[] = {"shadows", "sky + opaque"};
  const uint64_t stamps1[] = {1'000'000, 3'000'000, 7'000'000};  // 2 ms, 4 ms
  timer.Accumulate(stamps1, first, 2);
  ASSERT_EQ(timer.Results().size(), 2u);
  EXPECT_EQ(timer.Results()[0].label, "shadows");
  EXPECT_FLOAT_EQ(timer.Results()[0].ms, 2.0f);  // the first value is taken unchanged
  EXPECT_FLOAT_EQ(timer.Results()[1].ms, 4.0f);

  // A later frame moves each entry 5 % of the way; a new label goes to the end.
  const char* second[] = {"sky + opaque", "tonemap", "shadows"};
  const uint64_t stamps2[] = {0, 14'000'000, 15'000'000, 16'000'000};  // 14, 1, 1 ms
  timer.Accumulate(stamps2, second, 3);
  ASSERT_EQ(timer.Results().size(), 3u);
  EXPECT_EQ(timer.Results()[0].label, "shadows");
  EXPECT_EQ(timer.Results()[1].label, "sky + opaque");
  EXPECT_EQ(timer.Results()[2].label, "tonemap");
  EXPECT_FLOAT_EQ(timer.Results()[0].ms, 2.0f + (1.0f - 2.0f) * 0.05f);
  EXPECT_FLOAT_EQ(timer.Results()[1].ms, 4.0f + (14.0f - 4.0f) * 0.05f);
  EXPECT_FLOAT_EQ(timer.Results()[2].ms, 1.0f);

  timer.Accumulate(stamps2, second, 0);  // a frame without marks adds nothing
  EXPECT_EQ(timer.Results().size(), 3u);
}

}  // namespace
}  // namespace qv
