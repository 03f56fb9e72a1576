// Camera vectors and matrices, checked against the closed forms they must equal.
#include <gtest/gtest.h>

#include <cmath>

#include "scene/Camera.h"

namespace qv {
namespace {

// Checks the camera's basis vectors, its view and projection matrices and its visible extents
// against values worked out by hand. Each test sets public fields on a fresh Camera and reads the
// results at once, with no update step in between. Yaw, pitch and field of view are in degrees.
// The helper compares vectors by component and names the vector and index that differ.
void ExpectNear(glm::vec3 actual, glm::vec3 expected, const char* what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-5f) << what << "[" << i << "]";
}

TEST(Camera, DefaultLooksDownMinusZFromEyeHeight) {
  const Camera camera;
  ExpectNear(camera.Forward(), {0, 0, -1}, "forward");
  ExpectNear(camera.Right(), {1, 0, 0}, "right");
  ExpectNear(camera.Up(), {0, 1, 0}, "up");
  // The axes match the world's here, so the translation is simply the negated eye position: the
  // eye stands at (0, 1.7, 5).
  const glm::mat4 view = camera.View();
  ExpectNear(glm::vec3(view[3]), {0, -1.7f, -5}, "view translation");
}

TEST(Camera, AnglesTurnTheBasis) {
  struct Case {
    float yaw, pitch;
    glm::vec3 forward, right;
  };
  // Yaw 0 faces +x and grows toward +z, so forward is (cos yaw * cos pitch, sin pitch, sin yaw *
  // cos pitch).
  const Case cases[] = {
      {0, 0, {1, 0, 0}, {0, 0, 1}},
      {90, 0, {0, 0, 1}, {-1, 0, 0}},
      {-90, 90, {0, 1, 0}, {1, 0, 0}},  // straight up: right stays horizontal
      {-90, -45, {0, -0.70710678f, -0.70710678f}, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "yaw " << c.yaw << " pitch " << c.pitch);
    Camera camera;
    camera.yaw = c.yaw;
    camera.pitch = c.pitch;
    ExpectNear(camera.Forward(), c.forward, "forward");
    ExpectNear(camera.Right(), c.right, "right");
    EXPECT_NEAR(glm::length(camera.Up()), 1.0f, 1e-5f);
    EXPECT_NEAR(glm::dot(camera.Up(), camera.Forward()), 0.0f, 1e-5f);
  }
}

TEST(Camera, PerspectiveProjectionElements) {
  Camera camera;
  camera.fov = 90.0f;
  camera.nearPlane = 0.5f;
  camera.farPlane = 100.0f;
  const glm::mat4 p = camera.Projection(2.0f);
  EXPECT_NEAR(p[0][0], 0.5f, 1e-5f);  // 1 / (tan 45 * 2)
  EXPECT_NEAR(p[1][1], 1.0f, 1e-5f);
  // -(far + near) / (far - near); the element [3][2] below is -2 * far * near / (far - near), with
  // 2 * 100 * 0.5 = 100.
  EXPECT_NEAR(p[2][2], -100.5f / 99.5f, 1e-5f);
  // Copies the distance in front of the camera into w, which makes the later division by w shrink
  // far things.
  EXPECT_EQ(p[2][3], -1.0f);
  EXPECT_NEAR(p[3][2], -100.0f / 99.5f, 1e-5f);
  EXPECT_EQ(p[3][3], 0.0f);
  // A point on the near plane maps to clip depth -1, on the far plane to +1.
  const glm::vec4 nearPoint = p * glm::vec4(0, 0, -0.5f, 1);
  const glm::vec4 farPoint = p * glm::vec4(0, 0, -100.0f, 1);
  EXPECT_NEAR(nearPoint.z / nearPoint.w, -1.0f, 1e-5f);
  EXPECT_NEAR(farPoint.z / farPoint.w, 1.0f, 1e-4f);
}

TEST(Camera, OrthographicExtentsIgnoreDistance) {
  Camera camera;
  camera.orthographic = true;
  camera.nearPlane = 1.0f;
  camera.farPlane = 11.0f;
  for (float distance : {0.0f, 3.0f, 500.0f}) {
    // The visible height is 10, so half is 5, and the aspect of 2 makes the half width 10.
    EXPECT_EQ(camera.HalfExtents(distance, 2.0f), glm::vec2(10.0f, 5.0f));
    EXPECT_EQ(camera.ViewHeight(distance), 10.0f);
  }
  const glm::mat4 p = camera.Projection(2.0f);
  EXPECT_NEAR(p[0][0], 0.1f, 1e-6f);
  EXPECT_NEAR(p[1][1], 0.2f, 1e-6f);
  // -2 / (far - near) = -2 / 10; the depth offset is -(far + near) / (far - near) = -12 / 10.
  EXPECT_NEAR(p[2][2], -0.2f, 1e-6f);
  EXPECT_NEAR(p[3][2], -1.2f, 1e-6f);
  EXPECT_EQ(p[3][3], 1.0f);

  camera.orthographic = false;
  camera.fov = 90.0f;
  // In perspective the height grows with distance: 2 * 3 * tan 45 = 6. Half of that times the
  // aspect of 2 gives a half width of 6.
  EXPECT_NEAR(camera.ViewHeight(3.0f), 6.0f, 1e-5f);
  EXPECT_NEAR(camera.HalfExtents(3.0f, 2.0f).x, 6.0f, 1e-5f);
}

TEST(Camera, OverrideReturnsWhatWasStoredAndRecomputesRight) {
  Camera camera;
  camera.override = true;
  camera.overrideForward = glm::vec3(0, 0, 1);
  camera.overrideUp = glm::vec3(0, 2, 0);  // not normalised: handed back as stored
  camera.overrideView = glm::mat4(2.0f);
  camera.overrideProjection = glm::mat4(3.0f);
  EXPECT_EQ(camera.Forward(), glm::vec3(0, 0, 1));
  EXPECT_EQ(camera.Up(), glm::vec3(0, 2, 0));
  EXPECT_EQ(camera.View(), glm::mat4(2.0f));
  EXPECT_EQ(camera.Projection(1.5f), glm::mat4(3.0f));
  // Forward cross up points along -x. The untouched yaw and pitch would give +x, so this shows
  // that the right vector follows the override.
  ExpectNear(camera.Right(), {-1, 0, 0}, "right");
  EXPECT_EQ(camera.ViewHeight(1.0f), Camera{}.ViewHeight(1.0f)) << "the override takes no part";
}

}  // namespace
}  // namespace qv
