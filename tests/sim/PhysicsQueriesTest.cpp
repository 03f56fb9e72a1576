// Queries and object control by entity: the ray cast, velocities and impulses, grabbing and
// letting go, and handing a body to another peer and back.
#include <gtest/gtest.h>

#include <glm/gtc/quaternion.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "tests/sim/PhysicsTestScene.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

using test::PhysicsTestScene;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

/// A wall whose near face is 4 m ahead of the origin along -Z, a trigger volume between, and
/// the player's character standing at the origin.
struct RayScene : PhysicsTestScene {
  Entity wall = kNullEntity, zone = kNullEntity, player = kNullEntity;
  // The character comes last because Build releases any existing one. The trigger spans z from
  // -2.5 to -1.5, so a ray along -Z meets it before the wall.
  RayScene() {
    wall = AddBox("Wall", BodyType::Static, {0, 1, -4.5f}, {10, 10, 1});
    zone = AddBox("Zone", BodyType::Trigger, {0, 1, -2}, {3, 3, 1});
    player = scene.CreateEntity("Player", Transform{});
    Build();
    world.CreateCharacter({0, 0, 0}, player);
  }
};

TEST(PhysicsQueriesTest, RayReportsTheFirstSolidBodyThroughTriggersAndTheCharacter) {
  RayScene t;
  // Starts inside the character's capsule, passes the trigger, stops at the wall.
  const RaycastHit hit = t.world.Raycast({0, 1, 0}, {0, 0, -1}, 10.0f);
  ASSERT_TRUE(hit.hit);
  EXPECT_EQ(hit.entity, t.wall);
  EXPECT_NEAR(hit.distance, 4.0f, 1e-3f);
  EXPECT_NEAR(hit.point.z, -4.0f, 1e-3f);
  EXPECT_NEAR(glm::dot(hit.normal, glm::vec3(0, 0, 1)), 1.0f, 1e-4f);  // facing the ray

  // A direction of length 5 must give the same distance in metres: it is normalized and does not
  // stretch the ray.
  const RaycastHit longer = t.world.Raycast({0, 1, 0}, {0, 0, -5}, 10.0f);
  ASSERT_TRUE(longer.hit);
  EXPECT_NEAR(longer.distance, hit.distance, 1e-5f);
  EXPECT_EQ(longer.entity, hit.entity);

  EXPECT_FALSE(t.world.Raycast({0, 1, 0}, {0, 0, -1}, 3.9f).hit);   // short of the wall
  EXPECT_FALSE(t.world.Raycast({0, 1, 0}, {0, 0, 1}, 100.0f).hit);  // nothing behind

  // The character is the player's own body: rays from outside pass through it too.
  EXPECT_FALSE(t.world.Raycast({3, 1, 0}, {-1, 0, 0}, 10.0f).hit);
}

TEST(PhysicsQueriesTest, RaySeesTheNoCollisionLayer) {
  PhysicsTestScene t;
  const Entity bone = t.AddBox("Bone", BodyType::Kinematic, {0, 2, 0}, {1, 1, 1});
  // This flag is what puts the body on the no-collision layer, so it is set before Build makes the
  // body.
  t.scene.registry.Get<PhysicsBody>(bone).followsJoint = true;
  t.Build();
  const RaycastHit hit = t.world.Raycast({0, 10, 0}, {0, -1, 0}, 20.0f);
  ASSERT_TRUE(hit.hit);
  EXPECT_EQ(hit.entity, bone);
  // From y = 10 down to the top of the box at 2 + 0.5.
  EXPECT_NEAR(hit.distance, 7.5f, 1e-3f);
  EXPECT_NEAR(hit.normal.y, 1.0f, 1e-4f);
}

TEST(PhysicsQueriesTest, RaysThatCannotBeCastHitNothing) {
  RayScene t;
  // Each case spoils one value of a ray that would otherwise hit the wall, so a miss can only come
  // from that value. The tiny direction is finite, but the square of 1e-30 is 0 in a float, which
  // leaves no length to divide by.
  struct Case {
    const char* name;
    glm::vec3 origin, direction;
    float distance;
  } cases[] = {
      {"zero direction", {0, 1, 0}, {0, 0, 0}, 10},
      {"NaN direction", {0, 1, 0}, {0, kNaN, -1}, 10},
      {"infinite direction", {0, 1, 0}, {0, 0, -kInf}, 10},
      {"tiny direction that underflows", {0, 1, 0}, {0, 0, -1e-30f}, 10},
      {"NaN origin", {kNaN, 1, 0}, {0, 0, -1}, 10},
      {"infinite origin", {0, kInf, 0}, {0, 0, -1}, 10},
      {"zero distance", {0, 1, 0}, {0, 0, -1}, 0},
      {"negative distance", {0, 1, 0}, {0, 0, -1}, -5},
      {"NaN distance", {0, 1, 0}, {0, 0, -1}, kNaN},
  };
  for (const Case& c : cases) EXPECT_FALSE(t.world.Raycast(c.origin, c.direction, c.distance).hit) << c.name;

  // A huge or infinite distance is cut to 10 km and still finds the wall.
  for (float far : {1e9f, kInf}) {
    const RaycastHit hit = t.world.Raycast({0, 1, 0}, {0, 0, -1}, far);
    ASSERT_TRUE(hit.hit) << far;
    // The tolerance is wider than for the short ray, because a hit stored as a fraction of a 10 km
    // ray is less exact than one of a 10 m ray.
    EXPECT_NEAR(hit.distance, 4.0f, 0.01f) << far;
  }
  EXPECT_FALSE(PhysicsWorld().Raycast({0, 0, 0}, {0, 0, -1}, 10).hit) << "a world never built";
}

TEST(PhysicsQueriesTest, VelocityImpulseAndTheirKinds) {
  PhysicsTestScene t;
  t.AddFloor();
  const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 0.5f, 0});
  t.scene.registry.Get<PhysicsBody>(crate).mass = 2.0f;
  const Entity wall = t.AddBox("Wall", BodyType::Static, {5, 0.5f, 0});
  const Entity lift = t.AddBox("Lift", BodyType::Kinematic, {-5, 0.5f, 0});
  const Entity bare = t.scene.CreateEntity("Bare");
  const Entity player = t.scene.CreateEntity("Player");
  t.Build();
  t.world.CreateCharacter({0, 0, 5}, player);
  // Lets the crate come to rest first, so the impulse below starts from a speed of about 0.
  t.Frames(30);

  for (const auto& [entity, has] :
       {std::pair{crate, true}, {wall, true}, {lift, true}, {bare, false}, {player, false}}) {
    EXPECT_EQ(t.world.HasBody(entity), has) << NameOf(t.scene, entity);
  }

  t.world.AddImpulse(crate, {0, 10, 0});  // 10 kg m/s on 2 kg
  // Read without running a frame in between, so gravity has not changed the speed yet.
  EXPECT_NEAR(t.world.Velocity(crate).y, 5.0f, 0.01f);
  t.world.SetVelocity(crate, {1, 2, 3});
  EXPECT_EQ(t.world.Velocity(crate), glm::vec3(1, 2, 3));

  // Bodies that impulses do not move, and an entity with no body, ignore both calls and report
  // zero.
  for (Entity other : {wall, lift, bare}) {
    t.world.SetVelocity(other, {0, 7, 0});
    t.world.AddImpulse(other, {0, 7, 0});
    EXPECT_EQ(t.world.Velocity(other), glm::vec3(0.0f)) << NameOf(t.scene, other);
  }

  t.input.desiredVelocity = {2, 0, 0};
  t.Frames(30);
  // HasBody is false for the player, yet Velocity answers for it: the entity is matched to the
  // character instead of to a level body.
  EXPECT_NEAR(t.world.Velocity(player).x, 2.0f, 0.05f) << "the player's entity gives the character's";
  EXPECT_EQ(t.world.Velocity(kNullEntity), glm::vec3(0.0f));
  t.world.DestroyCharacter();
  EXPECT_EQ(t.world.Velocity(player), glm::vec3(0.0f));
}

TEST(PhysicsQueriesTest, ValuesThatAreNotFiniteAreRefusedWithAWarning) {
  PhysicsTestScene t;
  const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 5, 0});
  t.Build();
  // A known velocity to compare with: the refused calls must leave exactly this one in place.
  t.world.SetVelocity(crate, {0, 1, 0});
  test::CaptureStderr capture;
  t.world.SetVelocity(crate, {kNaN, 0, 0});
  t.world.AddImpulse(crate, {0, kInf, 0});
  t.world.SetBodyTransform(crate, {kNaN, 0, 0}, glm::quat(1, 0, 0, 0));
  // The position is valid here and only the rotation is not. The pose is refused as a whole, so
  // the crate does not move to the origin either.
  t.world.SetBodyTransform(crate, {0, 0, 0}, glm::quat(kNaN, 0, 0, 0));
  const std::string log = capture.Text();
  EXPECT_EQ(t.world.Velocity(crate), glm::vec3(0, 1, 0));
  EXPECT_NEAR(t.Body(crate)->getWorldTransform().getOrigin().y(), 5.0f, 1e-4f);
  EXPECT_NE(log.find("velocity is not a finite number"), std::string::npos) << log;
  EXPECT_NE(log.find("impulse is not a finite number"), std::string::npos) << log;
  EXPECT_NE(log.find("pose is not a finite number"), std::string::npos) << log;

  // A hold point that is not a number keeps the last one: the crate stays held where it was.
  t.world.SetHoldTarget({0, 5, 0});
  // The hold point is set before the grab, so the crate is held where it already is.
  ASSERT_TRUE(t.world.Grab(crate));
  {
    test::CaptureStderr hold;
    t.world.SetHoldTarget({kNaN, 5, 0});
    t.world.SetHoldTarget({0, 5, 0}, glm::quat(kNaN, 0, 0, 0));
    EXPECT_NE(hold.Text().find("hold point or view rotation is not a finite number"), std::string::npos);
  }
  t.Frames(30);
  EXPECT_EQ(t.world.HeldEntity(), crate);
  // Half a second of free fall would have lowered it by about 1.2 m, so this shows that the old
  // hold point still carries it.
  EXPECT_NEAR(t.Position(crate).y, 5.0f, 0.05f);
  {
    test::CaptureStderr release;
    // Unlike the refused setters, a bad release velocity does not cancel the call: the crate is
    // let go, with zero velocity.
    t.world.Release({kNaN, 0, 0});
    EXPECT_NE(release.Text().find("let go at rest"), std::string::npos);
  }
  EXPECT_EQ(t.world.HeldEntity(), kNullEntity);
  EXPECT_EQ(t.world.Velocity(crate), glm::vec3(0.0f));
}

TEST(PhysicsQueriesTest, GrabTakesOnlyDynamicBodiesInTheSimulation) {
  PhysicsTestScene t;
  const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 5, 0});
  const Entity off = t.AddBox("Off", BodyType::Dynamic, {3, 5, 0});
  const Entity lift = t.AddBox("Lift", BodyType::Kinematic, {6, 5, 0});
  const Entity wall = t.AddBox("Wall", BodyType::Static, {9, 5, 0});
  const Entity zone = t.AddBox("Zone", BodyType::Trigger, {12, 5, 0});
  const Entity bare = t.scene.CreateEntity("Bare");
  t.Build();
  // Still a dynamic body, but taken out of the simulation, which is enough for Grab to refuse it.
  t.world.SetBodyEnabled(off, false);
  for (Entity refused : {off, lift, wall, zone, bare}) {
    EXPECT_FALSE(t.world.Grab(refused)) << NameOf(t.scene, refused);
    EXPECT_EQ(t.world.HeldEntity(), kNullEntity);
  }
  EXPECT_TRUE(t.world.Grab(crate));
  EXPECT_EQ(t.world.HeldEntity(), crate);
  t.world.Release({0, 0, -3});
  EXPECT_EQ(t.world.HeldEntity(), kNullEntity);
  // The release velocity replaces the crate's own. No frame runs before the check, so it can be
  // exact.
  EXPECT_EQ(t.world.Velocity(crate), glm::vec3(0, 0, -3));
  t.world.Release({0, 9, 0});  // nothing held: nothing moves
  EXPECT_EQ(t.world.Velocity(crate), glm::vec3(0, 0, -3));
}

TEST(PhysicsQueriesTest, AGrabbedCrateKeepsItsYawRelativeToTheView) {
  PhysicsTestScene t;
  const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 2, -2});
  t.scene.registry.Get<Transform>(crate).rotation = glm::angleAxis(glm::radians(30.0f), glm::vec3(0, 1, 0));
  t.scene.registry.Get<PhysicsBody>(crate).mass = 5.0f;
  t.Build();
  auto view = [](float degrees) { return glm::angleAxis(glm::radians(degrees), glm::vec3(0, 1, 0)); };
  // The view has to be known before the grab, which records the crate's yaw relative to it: 30 -
  // 10 = 20 degrees. With the view at 100 the crate is then held at 120.
  t.world.SetHoldTarget({0, 2, -2}, view(10));
  ASSERT_TRUE(t.world.Grab(crate));
  // The view turns by 90 degrees; the crate follows to 30 + 90.
  t.world.SetHoldTarget({0, 2, -2}, view(100));
  t.Frames(60);
  const glm::quat expected = view(120);
  // The absolute value is needed because q and -q are the same rotation. A dot product of 0.999
  // allows about 5 degrees of difference.
  EXPECT_GT(std::abs(glm::dot(t.scene.registry.Get<Transform>(crate).rotation, expected)), 0.999f);
  EXPECT_EQ(t.world.HeldEntity(), crate);
}

TEST(PhysicsQueriesTest, NetworkOwnershipSwitchesDynamicBodiesOnly) {
  PhysicsTestScene t;
  t.AddFloor();
  const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 3, 0});
  const Entity lift = t.AddBox("Lift", BodyType::Kinematic, {5, 3, 0});
  t.Build();
  // Held on purpose, to show that handing the body over also ends the hold.
  ASSERT_TRUE(t.world.Grab(crate));

  t.world.MakeKinematic(crate);
  EXPECT_FALSE(t.world.IsDynamic(crate));
  EXPECT_TRUE(t.world.FindBody(crate)->networkKinematic);
  EXPECT_EQ(t.world.HeldEntity(), kNullEntity) << "the player lets go of a body another peer owns";
  EXPECT_FALSE(t.world.Grab(crate));
  // It now follows its entity like any kinematic body instead of falling.
  t.scene.registry.Get<Transform>(crate).position = {1, 3, 0};
  t.Frames(30);
  EXPECT_NEAR(t.Body(crate)->getWorldTransform().getOrigin().x(), 1.0f, 1e-3f);
  EXPECT_NEAR(t.Body(crate)->getWorldTransform().getOrigin().y(), 3.0f, 1e-3f);

  t.world.RestoreDynamic(crate);
  EXPECT_TRUE(t.world.IsDynamic(crate));
  EXPECT_FALSE(t.world.FindBody(crate)->networkKinematic);
  t.Frames(120);
  EXPECT_NEAR(t.Position(crate).y, 0.5f, 0.05f) << "falls onto the floor again";
  // It falls from where it was moved to while kinematic, not from where it stood before the
  // handover.
  EXPECT_NEAR(t.Position(crate).x, 1.0f, 0.05f);

  t.world.RestoreDynamic(lift);  // level-made kinematic: stays
  EXPECT_FALSE(t.world.IsDynamic(lift));
  t.world.MakeKinematic(lift);
  // The flag marks only bodies that were dynamic before the handover. Without that distinction
  // RestoreDynamic could turn a lift into a falling body.
  EXPECT_FALSE(t.world.FindBody(lift)->networkKinematic);
}

}  // namespace
}  // namespace qv
