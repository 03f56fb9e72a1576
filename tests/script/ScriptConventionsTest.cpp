// The Z-up rule for vectors and the Euler-angle rotations scripts use.
#include <gtest/gtest.h>

#include <glm/gtc/quaternion.hpp>

#include "script/ScriptConventions.h"

namespace qv {
namespace {

// A tolerance of 0 asks for exact equality, though 0 and -0 still match. That suits conversions
// that only swap or negate components; anything that goes through trigonometry needs some slack.
void ExpectVec(const glm::vec3& actual, const glm::vec3& expected, float tolerance, const char* what) {
  EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
  EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
  EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
}

TEST(ScriptConventionsTest, ZUpVectorsAndScales) {
  // Script (x, y, z) becomes engine (x, z, -y): the height 3 moves to engine y, and the script's 2
  // becomes -2 on engine z.
  ExpectVec(ScriptToEngine({1, 2, 3}), {1, 3, -2}, 0, "script point to engine");
  ExpectVec(EngineToScript({1, 3, -2}), {1, 2, 3}, 0, "engine point to script");
  // Scales swap the same two axes but keep their sign, since a negative scale would mirror the
  // object.
  ExpectVec(SwapScaleAxes({1, 2, 3}), {1, 3, 2}, 0, "scale");
}

TEST(ScriptConventionsTest, ScriptRotationsToEngineQuaternions) {
  // A quaternion holds the sine and cosine of half the angle, and for 90 degrees both are those of
  // 45.
  const float h = 0.70710678f;
  struct Row {
    glm::vec3 degrees;
    glm::quat expected;  // (w, x, y, z)
    const char* what;
  } rows[] = {
      {{0, 0, 0}, glm::quat(1, 0, 0, 0), "identity"},
      {{0, 0, 90}, glm::quat(h, 0, h, 0), "heading 90: a quarter turn about engine +Y"},
      {{90, 0, 0}, glm::quat(h, h, 0, 0), "about script X is about engine +X"},
      {{0, 90, 0}, glm::quat(h, 0, 0, -h), "about script Y is about engine -Z"},
  };
  for (const auto& row : rows) {
    const glm::quat q = ScriptRotationToQuat(row.degrees);
    // q and -q are the same rotation; compare with the sign that matches.
    const float sign = glm::dot(q, row.expected) < 0 ? -1.0f : 1.0f;
    EXPECT_NEAR(sign * q.w, row.expected.w, 1e-5f) << row.what;
    EXPECT_NEAR(sign * q.x, row.expected.x, 1e-5f) << row.what;
    EXPECT_NEAR(sign * q.y, row.expected.y, 1e-5f) << row.what;
    EXPECT_NEAR(sign * q.z, row.expected.z, 1e-5f) << row.what;
  }
}

// Script (0, 1, 0) is engine (0, 0, -1). A quarter turn about engine +Y takes it to (-1, 0, 0),
// which reads the same in script axes.
TEST(ScriptConventionsTest, HeadingNinetyTurnsLeft) {
  // Something facing script +Y faces script -X after a heading of 90 degrees.
  const glm::vec3 facing = EngineToScript(ScriptRotationToQuat({0, 0, 90}) * ScriptToEngine({0, 1, 0}));
  ExpectVec(facing, {-1, 0, 0}, 1e-5f, "forward after heading 90");
}

TEST(ScriptConventionsTest, RotationsRoundTripAwayFromGimbalLock) {
  // The middle angle stays short of 90 degrees either way, as there the other two can no longer be
  // told apart. -89 goes close on purpose.
  const glm::vec3 rows[] = {{30, 20, 10}, {0, 0, 0}, {-170, 45, 120}, {90, -89, -90}, {0, 0, 180}, {10, 0, -45}};
  for (const auto& degrees : rows) {
    const glm::vec3 back = QuatToScriptRotation(ScriptRotationToQuat(degrees));
    // ±180 name the same angle.
    glm::vec3 wrapped = back;
    for (int i = 0; i < 3; ++i)
      if (std::abs(std::abs(degrees[i]) - 180.0f) < 1e-3f && std::abs(std::abs(back[i]) - 180.0f) < 1e-2f)
        wrapped[i] = degrees[i];
    ExpectVec(wrapped, degrees, 2e-2f, "round trip");
  }
  ExpectVec(QuatToScriptRotation(glm::quat(1, 0, 0, 0)), {0, 0, 0}, 0, "identity back");
}

// Many sets of angles name the same rotation here, so the degrees may come back different. The
// quaternions are compared instead, and a dot product of 1 or -1 means the same rotation.
TEST(ScriptConventionsTest, AtNinetyDegreesPitchOnlyTheCombinedTurnSurvives) {
  const glm::quat set = ScriptRotationToQuat({40, 90, 10});
  const glm::quat again = ScriptRotationToQuat(QuatToScriptRotation(set));
  EXPECT_NEAR(std::abs(glm::dot(set, again)), 1.0f, 1e-4f);
}

TEST(ScriptConventionsTest, DegenerateRotationIsTheIdentity) {
  const glm::quat q = ScriptRotationToQuat({NAN, 0, 0});
  // NaN compares unequal even to itself, so this exact match also shows that none got through.
  EXPECT_EQ(q, glm::quat(1, 0, 0, 0));
}

TEST(ScriptConventionsTest, ScriptPathsJoinTheLevelFolderUnlessAbsolute) {
  struct Row {
    const char* folder;
    const char* path;
    const char* resolved;
  } rows[] = {
      {"C:/games/demo", "sfx/door.wav", "C:/games/demo/sfx/door.wav"},
      {"C:/games/demo", "C:/other/a.wav", "C:/other/a.wav"},
      {"C:/games/demo", "D:\\x\\b.wav", "D:\\x\\b.wav"},
      {"C:/games/demo", "//server/share/c.wav", "//server/share/c.wav"},
      {"/home/me/level", "/abs/d.wav", "/abs/d.wav"},
      {"/home/me/level", "models/crate.glb", "/home/me/level/models/crate.glb"},
      {"", "sfx/door.wav", "sfx/door.wav"},  // the built-in level: relative to the working folder
  };
  // Absolute paths come back unchanged, backslashes included, and Windows forms are recognised on
  // every platform. With an empty folder no slash is added, as that would turn sfx/door.wav into
  // an absolute path.
  for (const auto& row : rows) EXPECT_EQ(ResolveScriptPath(row.folder, row.path), row.resolved) << row.path;
}

}  // namespace
}  // namespace qv
