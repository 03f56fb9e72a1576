// What the VR service decides without a runtime: which poses count, the application name the
// runtime sees, haptic durations and the eye projection.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "xr/XrImpl.h"

namespace qv {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(XrPose, OnlyFullyValidFiniteNonZeroPosesCount) {
  struct Case {
    const char* name;
    XrPosef pose;
    bool positionBit, orientationBit, valid;
  };
  const Case cases[] = {
      {"tracked", {{0, 0, 0, 1}, {1, 2, 3}}, true, true, true},
      {"position bit missing", {{0, 0, 0, 1}, {1, 2, 3}}, false, true, false},
      {"orientation bit missing", {{0, 0, 0, 1}, {1, 2, 3}}, true, false, false},
      {"NaN position", {{0, 0, 0, 1}, {kNan, 2, 3}}, true, true, false},
      {"infinite orientation", {{0, kInf, 0, 1}, {1, 2, 3}}, true, true, false},
      {"zero-length orientation", {{0, 0, 0, 0}, {1, 2, 3}}, true, true, false},
  };
  for (const Case& c : cases) {
    XrPose pose = PoseFromXr(c.pose, c.positionBit, c.orientationBit);
    EXPECT_EQ(pose.valid, c.valid) << c.name;
    if (!c.valid) {
      // An invalid pose is the resting one, whatever the runtime sent.
      EXPECT_EQ(pose.position, glm::vec3(0.0f)) << c.name;
      EXPECT_EQ(pose.orientation, glm::quat(1, 0, 0, 0)) << c.name;
    }
  }
  // A slightly denormalised orientation is normalised, not refused.
  XrPose scaled = PoseFromXr({{0, 0, 0, 2}, {0, 0, 0}}, true, true);
  EXPECT_TRUE(scaled.valid);
  EXPECT_FLOAT_EQ(scaled.orientation.w, 1.0f);
}

TEST(XrApplicationName, CutAt127BytesOnACodePoint) {
  EXPECT_EQ(TruncatedApplicationName("Game"), "Game");
  EXPECT_EQ(TruncatedApplicationName(std::string(200, 'a')), std::string(127, 'a'));
  // A two-byte letter across the limit goes whole; a three-byte one ending exactly there stays.
  EXPECT_EQ(TruncatedApplicationName(std::string(126, 'a') + "\xC3\xA9" + "b"), std::string(126, 'a'));
  const std::string fits = std::string(124, 'a') + "\xE2\x82\xAC";
  EXPECT_EQ(TruncatedApplicationName(fits + "tail"), fits);
}

TEST(XrHaptic, DurationsInWholeNanosecondsWithinTheApiRange) {
  EXPECT_EQ(HapticDuration(0.25f), 250000000);
  EXPECT_EQ(HapticDuration(0.1f), 100000001);  // 0.1f is a hair above 0.1; truncated, not rounded
  EXPECT_EQ(HapticDuration(-1.0f), 0);
  EXPECT_EQ(HapticDuration(1e30f), std::numeric_limits<XrDuration>::max());
}

TEST(XrProjection, SymmetricAnglesOf45Degrees) {
  const float a = glm::radians(45.0f);
  Xr::Eye eye;
  eye.angleLeft = -a;
  eye.angleRight = a;
  eye.angleUp = a;
  eye.angleDown = -a;
  const glm::mat4 m = Xr::ProjectionFromFov(eye, 0.05f, 1000.0f);
  EXPECT_NEAR(m[0][0], 1.0f, 1e-5f);
  EXPECT_NEAR(m[1][1], 1.0f, 1e-5f);
  EXPECT_NEAR(m[2][0], 0.0f, 1e-6f);
  EXPECT_NEAR(m[2][1], 0.0f, 1e-6f);
  EXPECT_EQ(m[2][3], -1.0f);
  EXPECT_NEAR(m[3][2], -2.0f * 1000.0f * 0.05f / (1000.0f - 0.05f), 1e-5f);
  // An asymmetric eye shifts the centre toward the wider side.
  eye.angleLeft = -glm::radians(50.0f);
  EXPECT_LT(Xr::ProjectionFromFov(eye, 0.05f, 1000.0f)[2][0], 0.0f);
}

}  // namespace
}  // namespace qv
