// World directions of an entity's local axes as scripts see them (forward, right, up).
#include <gtest/gtest.h>

#include <cmath>

#include "scene/Camera.h"
#include "script/ScriptConventions.h"
#include "tests/script/ScriptFixture.h"

namespace qv {
namespace {

// Checks which way an entity's local axes point in the world, in script space where +Y is forward
// and +Z is up. Rotated builds entities with a script rotation and an uneven scale, Start brings
// up the script side, and ExpectDirection asks for one axis and compares each component within
// 1e-5.
class EntityDirectionTest : public ::testing::Test, public test::ScriptFixture {
 protected:
  Entity Rotated(const char* name, const glm::vec3& degrees, Entity parent = kNullEntity) {
    Transform transform;
    transform.rotation = ScriptRotationToQuat(degrees);
    transform.scale = glm::vec3(2.0f, 0.5f, 3.0f);  // scale must not leak into directions
    const Entity e = scene.CreateEntity(name, transform);
    if (!IsNull(parent)) scene.registry.Emplace<Parent>(e, Parent{parent});
    return e;
  }
  void ExpectDirection(Entity e, const glm::vec3& axis, const glm::vec3& expected, const char* what) {
    const glm::vec3 d = Impl().EntityDirection(e, axis);
    EXPECT_NEAR(d.x, expected.x, 1e-5f) << what;
    EXPECT_NEAR(d.y, expected.y, 1e-5f) << what;
    EXPECT_NEAR(d.z, expected.z, 1e-5f) << what;
  }
  Camera camera;
};

TEST_F(EntityDirectionTest, AxesFollowTheWorldRotationThroughParents) {
  const Entity turned = Rotated("turned", {0, 0, 90});
  // Both headings add up: 90 of its own on the parent's 90 make 180, so forward +Y ends at -Y, a
  // result that neither rotation gives alone.
  const Entity child = Rotated("child", {0, 0, 90}, turned);
  Start();
  const glm::vec3 forward{0, 1, 0}, right{1, 0, 0}, up{0, 0, 1};
  ExpectDirection(turned, forward, {-1, 0, 0}, "heading 90 turns forward to -X");
  ExpectDirection(turned, right, {0, 1, 0}, "and right to +Y");
  ExpectDirection(turned, up, {0, 0, 1}, "up stays");
  ExpectDirection(child, forward, {0, -1, 0}, "two quarter turns through the parent");
}

TEST_F(EntityDirectionTest, PlayerForwardFollowsTheCameraAndDeadEntitiesHaveNone) {
  const Entity player = Rotated("Player", {0, 0, 90});
  context.playerEntity = player;
  context.services.camera = &camera;
  camera.yaw = -90.0f;  // looking along script +Y
  camera.pitch = 30.0f;
  Start();
  const float c = std::cos(glm::radians(30.0f)), s = std::sin(glm::radians(30.0f));
  // The expected vector is about (0, 0.866, 0.5). The entity's own heading of 90 would give (-1,
  // 0, 0), so a match can only come from the camera.
  ExpectDirection(player, {0, 1, 0}, {0, c, s}, "player forward is the view, pitch included");
  ExpectDirection(player, {1, 0, 0}, {0, 1, 0}, "other axes come from the entity");
  const Entity other = Rotated("other", {0, 0, 0});
  ExpectDirection(other, {0, 1, 0}, {0, 1, 0}, "the camera plays no part for others");
  // The handle is kept after the destroy on purpose: a stale entity must give the zero vector.
  scene.registry.Destroy(other);
  ExpectDirection(other, {0, 1, 0}, {0, 0, 0}, "destroyed");
}

}  // namespace
}  // namespace qv
