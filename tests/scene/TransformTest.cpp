/*
 * Checks the conversion of a position, rotation and scale into a 4 x 4 matrix and back, including
 * matrices that cannot be inverted, and then how a bounding box grows around points. Most tests
 * build a pose with a small helper, turn it into a matrix and compare the outcome within a
 * tolerance. Round trips are judged mainly by the rebuilt matrix, because different rotation and
 * scale pairs can describe the same one. No state is shared between tests, so they can run in any
 * order.
 */
#include "scene/Transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <glm/gtc/matrix_transform.hpp>

#include "scene/Aabb.h"

namespace qv {
namespace {

// glm indexes the column first, so a[c][r] is row r of column c, and the failure message uses that
// same order.
void ExpectNear(const glm::mat4& a, const glm::mat4& b, float tolerance = 1e-5f) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(a[c][r], b[c][r], tolerance) << "element [" << c << "][" << r << "]";
}

Transform Pose(glm::vec3 position, glm::quat rotation, glm::vec3 scale) {
  Transform t;
  t.position = position;
  t.rotation = rotation;
  t.scale = scale;
  return t;
}

TEST(Transform, DefaultsAndMatrixIsTranslateRotateScale) {
  const Transform identity;
  EXPECT_EQ(identity.rotation.w, 1.0f);
  EXPECT_EQ(identity.scale, glm::vec3(1.0f));
  ExpectNear(identity.Matrix(), glm::mat4(1.0f));

  const glm::quat rotation = glm::angleAxis(0.7f, glm::normalize(glm::vec3(1, 2, 3)));
  const Transform t = Pose({1, 2, 3}, rotation, {2, 3, 4});
  // Read right to left: scale first, then rotation, then translation. The three scale factors
  // differ on purpose, since a uniform scale commutes with a rotation and would hide a swapped
  // order.
  const glm::mat4 expected =
      glm::translate(glm::mat4(1.0f), t.position) * glm::mat4_cast(rotation) * glm::scale(glm::mat4(1.0f), t.scale);
  ExpectNear(t.Matrix(), expected);
  EXPECT_EQ(WorldTransform::Position(t.Matrix()), glm::vec3(1, 2, 3));
}

TEST(Transform, EqualsIsExactFloatEquality) {
  Transform a, b;
  EXPECT_TRUE(Transform::Equals(a, b));
  b.position.x = -0.0f;
  EXPECT_TRUE(Transform::Equals(a, b)) << "-0 equals +0";
  // The next float above 1, about 1.00000012: a difference of a single step already counts as
  // unequal.
  b.scale.z = std::nextafter(1.0f, 2.0f);
  EXPECT_FALSE(Transform::Equals(a, b));
  Transform nan;
  nan.rotation.y = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(Transform::Equals(nan, nan)) << "NaN never equals, not even itself";
}

TEST(Transform, FromMatrixRoundTrips) {
  const Transform cases[] = {
      Pose({1, -2, 3}, glm::angleAxis(0.5f, glm::vec3(0, 1, 0)), {1, 1, 1}),
      Pose({0, 0, 0}, glm::angleAxis(3.14159f, glm::vec3(1, 0, 0)), {2, 3, 4}),  // trace < 0
      Pose({5, 5, 5}, glm::angleAxis(2.5f, glm::normalize(glm::vec3(-1, 1, 2))), {0.5f, 0.5f, 0.5f}),
      Pose({-1, 0, 2}, glm::angleAxis(1.0f, glm::vec3(0, 0, 1)), {0.002f, 0.002f, 0.002f}),  // tiny scale
      Pose({3, 1, 0}, glm::angleAxis(0.3f, glm::vec3(1, 0, 0)), {-1, 2, 1}),                 // mirrored
  };
  for (const Transform& t : cases) {
    const Transform back = TransformFromMatrix(t.Matrix());
    ExpectNear(back.Matrix(), t.Matrix(), 1e-4f);
    EXPECT_NEAR(glm::length(back.rotation), 1.0f, 1e-5f);
    // Only magnitudes are compared. A matrix shows that it is mirrored but not along which axis,
    // so {-1, 2, 1} may come back with its minus elsewhere and a rotation that makes up for it.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(std::fabs(back.scale[i]), std::fabs(t.scale[i]), 1e-4f);
  }
}

TEST(Transform, FromDegenerateMatrices) {
  // All zero (element [3][3] is 0): the identity transform.
  const Transform zero = TransformFromMatrix(glm::mat4(0.0f));
  EXPECT_TRUE(Transform::Equals(zero, Transform{}));

  // A zero scale on one axis keeps position, the other scales and the rotation instead of
  // jumping to the origin.
  const glm::quat rotation = glm::angleAxis(0.8f, glm::vec3(0, 1, 0));
  // The zero scale clears the matrix's second column, so the direction of the y axis has to come
  // from the other two columns.
  const Transform flat = TransformFromMatrix(Pose({4, 5, 6}, rotation, {2, 0, 3}).Matrix());
  EXPECT_EQ(flat.position, glm::vec3(4, 5, 6));
  EXPECT_NEAR(flat.scale.x, 2.0f, 1e-5f);
  EXPECT_EQ(flat.scale.y, 0.0f);
  EXPECT_NEAR(flat.scale.z, 3.0f, 1e-5f);
  // q and -q are the same rotation, so the dot product may be 1 or -1 when the two agree.
  EXPECT_NEAR(std::fabs(glm::dot(flat.rotation, rotation)), 1.0f, 1e-4f);
}

TEST(Transform, RotationAndScaleFromMatrix) {
  const glm::quat rotation = glm::angleAxis(1.2f, glm::normalize(glm::vec3(1, 1, 0)));
  const glm::mat4 m = Pose({1, 2, 3}, rotation, {2, 5, 0.25f}).Matrix();
  EXPECT_NEAR(std::fabs(glm::dot(RotationFromMatrix(m), rotation)), 1.0f, 1e-5f);
  const glm::vec3 scale = ScaleFromMatrix(m);
  EXPECT_NEAR(scale.x, 2.0f, 1e-5f);
  EXPECT_NEAR(scale.y, 5.0f, 1e-5f);
  EXPECT_NEAR(scale.z, 0.25f, 1e-5f);
  // Zero columns have no direction and normalizing them would divide by zero, so the result must
  // still be a finite unit quaternion.
  const glm::quat fromZero = RotationFromMatrix(glm::mat4(0.0f));
  EXPECT_TRUE(std::isfinite(fromZero.w));
  EXPECT_NEAR(glm::length(fromZero), 1.0f, 1e-6f);
}

TEST(Aabb, EmptyGrowCenterAndHalfExtents) {
  Aabb box;
  EXPECT_TRUE(box.Empty());
  box.Grow({1, 2, 3});
  EXPECT_FALSE(box.Empty());
  EXPECT_EQ(box.min, glm::vec3(1, 2, 3));
  EXPECT_EQ(box.max, glm::vec3(1, 2, 3));
  EXPECT_EQ(box.HalfExtents(), glm::vec3(0.0f));
  box.Grow({-1, 4, 3});
  // The box now spans (-1, 2, 3) to (1, 4, 3). Both points have z = 3, so it is flat on that axis.
  EXPECT_EQ(box.Center(), glm::vec3(0, 3, 3));
  EXPECT_EQ(box.HalfExtents(), glm::vec3(1, 1, 0));
}

}  // namespace
}  // namespace qv
