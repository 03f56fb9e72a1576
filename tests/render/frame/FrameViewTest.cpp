// The frame's view without a GPU: TAA jitter, internal resolution, matrices, frustum tests.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "scene/Camera.h"
#include "render/frame/FrameView.h"

namespace qv {
namespace {

TEST(FrameView, JitterOfTheFirstFourFramesFollowsHaltonTwoAndThree) {
  // Frame counters 0..3 use indices 1..4; offsets in pixels, centred on 0.
  const glm::vec2 expected[4] = {{0.0f, -1.0f / 6.0f}, {-0.25f, 1.0f / 6.0f}, {0.25f, -0.3889f}, {-0.375f, -0.0556f}};
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_NEAR(Halton(i + 1, 2) - 0.5f, expected[i].x, 1e-3f) << i;
    EXPECT_NEAR(Halton(i + 1, 3) - 0.5f, expected[i].y, 1e-3f) << i;
  }
  EXPECT_EQ(Halton(0, 2), 0.0f);
}

TEST(FrameView, EachRendererShiftsTheProjectionItsOwnWayByTheSameOffset) {
  // OpenGL moves the projection against the pixel offset, Vulkan (clip-space y down) along it:
  // the same Halton sample, mirrored; without TAA neither moves.
  Camera camera;
  const InternalResolution size = ComputeInternalResolution({200, 100}, true, 1.0f);
  const struct {
    FrameAa aa;
    float sign;  // of the shift in clip space relative to the offset
  } cases[] = {{{true, false, JitterShift::kAgainst}, -1.0f},
               {{true, false, JitterShift::kAlong}, 1.0f},
               {{false, false, JitterShift::kAlong}, 0.0f}};
  for (const auto& c : cases) {
    for (uint64_t frame : {0u, 1u, 5u}) {
      const FrameView f = MakeFrameView(camera, size, {200, 100}, c.aa, frame, nullptr);
      const glm::mat4 shift = f.jitteredProjection * glm::inverse(f.projection);
      const unsigned i = static_cast<unsigned>(frame & 7u) + 1;
      const float jx = c.aa.taa ? Halton(i, 2) - 0.5f : 0.0f, jy = c.aa.taa ? Halton(i, 3) - 0.5f : 0.0f;
      EXPECT_NEAR(shift[3][0], c.sign * 2.0f * jx / 200.0f, 1e-5f) << frame;
      EXPECT_NEAR(shift[3][1], c.sign * 2.0f * jy / 100.0f, 1e-5f) << frame;
    }
  }
}

TEST(FrameView, InternalSizeFollowsTheRenderScaleOnlyWithTaa) {
  struct Case {
    int aa;
    float scale;
    glm::ivec2 output;
    glm::ivec2 internal;
    bool upscale;
  };
  const Case cases[] = {
      {2, 0.5f, {3, 3}, {2, 2}, true},                                             // 1.5 rounds away from zero
      {2, 0.25f, {100, 50}, {50, 25}, true},                                       // raised to 0.5
      {2, 1.0f, {320, 180}, {320, 180}, false}, {2, 0.5f, {1, 1}, {1, 1}, false},  // never below 1 x 1
      {1, 0.5f, {320, 180}, {320, 180}, false},                                    // MSAA ignores the scale
      {0, 0.5f, {320, 180}, {320, 180}, false},                                    // so does "off"
  };
  for (const Case& c : cases) {
    const InternalResolution r = ComputeInternalResolution(c.output, c.aa == 2, c.scale);
    EXPECT_EQ(r.size, c.internal) << c.aa << " " << c.scale << " " << c.output.x;
    EXPECT_EQ(r.upscale, c.upscale) << c.aa << " " << c.scale << " " << c.output.x;
  }
}

TEST(FrameView, BoxesAreCulledOnlyWhenWhollyOutsideOnePlane) {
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

}  // namespace
}  // namespace qv
