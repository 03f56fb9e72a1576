// Arm IK: the two-bone solver and the arm reach with its hand aim and blend.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <glm/gtc/quaternion.hpp>

#include "scene/Scene.h"

namespace qv {
namespace {

// Builds a small arm in a Scene, runs the two-bone solver and the full arm reach on it, and checks
// where the joints end up. SetUp makes the same chain for each test: body, shoulder, elbow, hand,
// grip. SolveTwoBoneIk turns the shoulder and elbow through their local rotations, so a test calls
// UpdateWorldTransforms before it reads positions with At. After ReachWithArm the world axes are
// read directly, so that call has to leave them up to date.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

/// A shoulder at (0, 1.5, 0) under a turned body, an upper arm of 0.3 m and a forearm of
/// 0.2 m pointing along the body's x, and a hand with a grip child.
struct ArmIkTest : ::testing::Test {
  // Parents are created before their children, since each child needs its parent's entity. The
  // turned body makes local and world axes differ, so a solver that mixes the two spaces misses
  // its goal.
  void SetUp() override {
    Transform bodyPose;
    bodyPose.rotation = glm::angleAxis(0.3f, glm::vec3(0, 1, 0));
    body = scene.CreateEntity("Body", bodyPose);
    shoulder = Child("Shoulder", body, {0, 1.5f, 0});
    elbow = Child("Elbow", shoulder, {0.3f, 0, 0});
    hand = Child("Hand", elbow, {0.2f, 0, 0});
    Transform gripPose;
    gripPose.position = {0.05f, 0, 0};
    gripPose.rotation = glm::angleAxis(1.0f, glm::vec3(1, 0, 0));  // rolled away from up
    // Not made with Child, which sets a position only; the grip needs a rotation too.
    grip = scene.CreateEntity("Grip", gripPose);
    scene.registry.Emplace<Parent>(grip, hand);
    // The tests read world positions before their first solve, so the matrices must exist already.
    scene.UpdateWorldTransforms();
  }
  Entity Child(const char* name, Entity parent, glm::vec3 position) {
    Transform t;
    t.position = position;
    const Entity e = scene.CreateEntity(name, t);
    scene.registry.Emplace<Parent>(e, parent);
    return e;
  }
  glm::vec3 At(Entity e) const { return scene.registry.Get<WorldTransform>(e).Position(); }
  glm::quat Local(Entity e) const { return scene.registry.Get<Transform>(e).rotation; }
  // The matrix columns are the entity's axes in world space; normalising removes any scale.
  glm::vec3 Axis(Entity e, int column) const {
    return glm::normalize(glm::vec3(scene.registry.Get<WorldTransform>(e).matrix[column]));
  }

  Scene scene;
  Entity body = kNullEntity, shoulder = kNullEntity, elbow = kNullEntity, hand = kNullEntity, grip = kNullEntity;
};

void ExpectNear(glm::vec3 a, glm::vec3 b, float tolerance = 1e-4f) {
  EXPECT_NEAR(a.x, b.x, tolerance);
  EXPECT_NEAR(a.y, b.y, tolerance);
  EXPECT_NEAR(a.z, b.z, tolerance);
}

TEST_F(ArmIkTest, AGoalOutOfReachStretchesTheArmAlmostStraightTowardIt) {
  const glm::vec3 s = At(shoulder);
  const glm::vec3 goal = s + glm::vec3(0, 0, 5);
  const glm::vec3 pole = s + glm::vec3(0, -1, 1);
  scene.SolveTwoBoneIk(shoulder, elbow, hand, goal, pole);
  scene.UpdateWorldTransforms();
  // The reach is capped at 0.999 of the full length 0.3 + 0.2, so the hand stops at 0.4995 m on
  // the line to the goal, which is 5 m away.
  ExpectNear(At(hand), s + glm::vec3(0, 0, 0.5f * 0.999f));
  EXPECT_NEAR(glm::length(At(elbow) - s), 0.3f, 1e-4f) << "bones keep their lengths";
  EXPECT_LT(At(elbow).y, s.y) << "bent toward the pole";
  // With a reach of 0.4995 the law of cosines puts the elbow about 0.011 m off the line, well
  // within the 0.05 allowed.
  EXPECT_GT(At(elbow).y, s.y - 0.05f) << "but only by the 0.999 margin";
  EXPECT_NEAR(glm::length(Local(shoulder)), 1.0f, 1e-5f);
}

TEST_F(ArmIkTest, AGoalInsideTheFoldedChainFoldsTheElbowFully) {
  const glm::vec3 s = At(shoulder);
  // The goal is 0.02 m away, but bones of 0.3 and 0.2 m cannot bring the hand closer than 0.1 m.
  scene.SolveTwoBoneIk(shoulder, elbow, hand, s + glm::vec3(0, 0, 0.02f), s + glm::vec3(0, -1, 0));
  scene.UpdateWorldTransforms();
  // reach = |0.3 - 0.2| + 0.001 along the goal's direction.
  ExpectNear(At(hand), s + glm::vec3(0, 0, 0.101f));
  // The law of cosines gives the angle at the shoulder; 0.09 and 0.04 are the squared bone
  // lengths. The sine comes to about 0.115, so the elbow hangs about 0.034 m below the shoulder.
  EXPECT_NEAR(At(elbow).y, s.y - 0.3f * std::sin(std::acos((0.101f * 0.101f + 0.09f - 0.04f) / (2 * 0.3f * 0.101f))),
              1e-4f);
}

TEST_F(ArmIkTest, DegenerateOrNonFiniteInputChangesNothing) {
  const glm::vec3 s = At(shoulder);
  const glm::quat before[2] = {Local(shoulder), Local(elbow)};
  const glm::vec3 goal = s + glm::vec3(0, 0, 1);
  struct Row {
    const char* what;
    glm::vec3 goal, pole;
  };
  // A pole on the line from shoulder to goal spans no plane with it, so there is no direction to
  // bend the elbow in.
  const Row rows[] = {
      {"pole on the aiming line", goal, s + glm::vec3(0, 0, 3)},
      {"NaN goal", glm::vec3(kNan, 0, 0), s - glm::vec3(0, 1, 0)},
      {"infinite pole", goal, glm::vec3(0, -std::numeric_limits<float>::infinity(), 0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    scene.SolveTwoBoneIk(shoulder, elbow, hand, row.goal, row.pole);
    EXPECT_EQ(Local(shoulder), before[0]);
    EXPECT_EQ(Local(elbow), before[1]);
  }
  // Each call below has one bad argument: target, weight, side vector, then a null elbow. The
  // stamp catches a change anywhere in the scene, not just in the joints compared here.
  const std::uint32_t stamp = scene.TransformStamp();
  scene.ReachWithArm(shoulder, elbow, hand, grip, glm::vec3(kNan), glm::vec3(1, 0, 0), 1.0f);
  scene.ReachWithArm(shoulder, elbow, hand, grip, goal, glm::vec3(1, 0, 0), kNan);
  scene.ReachWithArm(shoulder, elbow, hand, grip, goal, glm::vec3(kNan), 1.0f);
  scene.ReachWithArm(shoulder, kNullEntity, hand, grip, goal, glm::vec3(1, 0, 0), 1.0f);
  EXPECT_EQ(scene.TransformStamp(), stamp);
  EXPECT_EQ(Local(shoulder), before[0]);
}

TEST_F(ArmIkTest, WeightZeroDoesNothingAndHalfEndsHalfway) {
  const glm::vec3 target = At(shoulder) + glm::vec3(-1, 1, 2);
  const glm::vec3 side(1, 0, 0);
  // Moved without a refresh: weight 0 must not even refresh the world transforms.
  scene.registry.Get<Transform>(body).position.x = 3.0f;
  const glm::mat4 stale = scene.registry.Get<WorldTransform>(hand).matrix;
  scene.ReachWithArm(shoulder, elbow, hand, grip, target, side, 0.0f);
  EXPECT_EQ(scene.registry.Get<WorldTransform>(hand).matrix, stale);
  // Put back before the real comparison, so the poses below start from the original body position.
  scene.registry.Get<Transform>(body).position.x = 0.0f;

  const glm::quat start[3] = {Local(shoulder), Local(elbow), Local(hand)};
  scene.ReachWithArm(shoulder, elbow, hand, grip, target, side, 1.0f);
  const glm::quat full[3] = {Local(shoulder), Local(elbow), Local(hand)};
  const Entity joints[3] = {shoulder, elbow, hand};
  for (int i = 0; i < 3; ++i) scene.registry.Get<Transform>(joints[i]).rotation = start[i];
  // The second reach must start from the same pose as the first, and restoring the local rotations
  // alone leaves the world matrices at the full reach.
  scene.UpdateWorldTransforms();
  scene.ReachWithArm(shoulder, elbow, hand, grip, target, side, 0.5f);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The weight blends each joint's local rotation, the hand's included, so half is the slerp
    // midpoint per joint and not the midpoint of the hand's path.
    EXPECT_NEAR(std::abs(glm::dot(Local(joints[i]), glm::slerp(start[i], full[i], 0.5f))), 1.0f, 1e-5f);
  }
}

TEST_F(ArmIkTest, TheAimChildPointsAtTheTargetWithItsYAxisUp) {
  // A target straight ahead along the arm: the grip's x axis points there already, so only the
  // roll that brings its y axis up is left to do.
  const glm::vec3 n = Axis(shoulder, 0);
  // 4 m is far beyond the arm's 0.5 m, so it stays almost straight.
  const glm::vec3 target = At(shoulder) + n * 4.0f;
  scene.ReachWithArm(shoulder, elbow, hand, grip, target, glm::vec3(0, 0, 1), 1.0f);
  ExpectNear(Axis(grip, 0), glm::normalize(target - At(grip)), 2e-3f);
  ExpectNear(Axis(grip, 1), glm::vec3(0, 1, 0), 2e-3f);

  // Aimed upward, the y axis comes as near world up as the aim allows: across the aim line.
  const glm::vec3 high = At(shoulder) + glm::vec3(1, 3, 0);
  scene.ReachWithArm(shoulder, elbow, hand, grip, high, glm::vec3(0, 0, 1), 1.0f);
  const glm::vec3 aim = glm::normalize(high - At(shoulder));
  // The aim is measured from the shoulder, while the grip sits away from it, hence the looser
  // tolerance.
  ExpectNear(Axis(grip, 0), aim, 3e-2f);
  EXPECT_NEAR(glm::dot(Axis(grip, 1), aim), 0.0f, 1e-3f);
  // The aim is (1, 3, 0) / sqrt(10), so a unit vector across it can rise at most sqrt(1 - 0.9) =
  // 0.316. Passing 0.3 means the roll is nearly the best possible.
  EXPECT_GT(Axis(grip, 1).y, 0.3f);
}

}  // namespace
}  // namespace qv
