// The player's character body in a physics world: standing, walking, steps, platforms, jumps,
// stances, triggers and pushing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "render/GlObjects.h"
#include "render/core/Mesh.h"
#include "sim/CharacterBody.h"
#include "tests/sim/PhysicsTestScene.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

using test::PhysicsTestScene;

// Speed gravity adds in one fixed step: 9.81 / 60 = 0.1635 m/s. The velocity tests count steps in
// multiples of it.
constexpr float kGravityStep = 9.81f / 60.0f;

/// A physics test scene with a floor (top at y = 0) and the player's character on it.
struct CharacterScene : PhysicsTestScene {
  Entity player = kNullEntity;

  // Boxes and meshes go into the scene before this call. The character is made after Build because
  // Build releases any character the world already had (see ALevelBuildReleasesTheCharacter).
  void BuildWithCharacter(const glm::vec3& feet = glm::vec3(0.0f)) {
    player = scene.CreateEntity("Player", Transform{});
    Build();
    world.CreateCharacter(feet, player);
  }
  // Only valid while a character exists: after BuildWithCharacter, and before another Build or
  // DestroyCharacter.
  CharacterBody& Character() { return *world.ImplForTests().character; }
  glm::vec3 Feet() { return world.CharacterPosition(); }
  /// Walks with a wished velocity for a number of frames of one fixed step each.
  void Walk(const glm::vec3& velocity, int frames) {
    input.desiredVelocity = velocity;
    Frames(frames);
    // Cleared so that plain Frames calls after a walk leave the character standing. Tests that set
    // input.desiredVelocity themselves keep walking until they change it.
    input.desiredVelocity = glm::vec3(0.0f);
  }
};

TEST(PhysicsCharacterTest, ComesToRestOnTheFloor) {
  CharacterScene t;
  t.AddFloor();
  t.BuildWithCharacter({0.5f, 1.0f, -0.5f});
  EXPECT_EQ(t.world.BodyCount(), 1) << "the inner body is not a level body";
  EXPECT_FALSE(t.world.CharacterOnGround());
  // Falling 1 m takes about 0.45 s, or 27 frames, so most of the 90 are left for settling.
  t.Frames(90);
  EXPECT_TRUE(t.world.CharacterOnGround());
  const glm::vec3 rest = t.Feet();
  // The capsule rests a padding's width, about 0.02 m, above the floor, so resting feet are not at
  // exactly 0.
  EXPECT_NEAR(rest.y, 0.02f, 0.02f);
  EXPECT_NEAR(rest.x, 0.5f, 1e-3f);
  EXPECT_NEAR(rest.z, -0.5f, 1e-3f);
  t.Frames(120);
  EXPECT_TRUE(t.world.CharacterOnGround());
  // Two more seconds of standing must not add up to a drift, so the pose is compared with the
  // first rest and not with the start.
  EXPECT_NEAR(glm::length(t.Feet() - rest), 0.0f, 0.005f);
  EXPECT_LT(glm::length(t.world.CharacterVelocity()), 0.2f);
}

TEST(PhysicsCharacterTest, WalksAndSlidesAlongAWall) {
  CharacterScene t;
  t.AddFloor();
  // A wall whose face is at z = -1.
  t.AddBox("Wall", BodyType::Static, {0, 1, -1.5f}, {40, 2, 1});
  t.BuildWithCharacter();
  t.Frames(10);
  // Walking diagonally into the wall keeps its sideways part.
  t.Walk({3, 0, -3}, 60);
  const glm::vec3 feet = t.Feet();
  // 60 frames at 3 m/s are one second, so the part along the wall covers the full 3 m while the
  // part into the wall is lost.
  EXPECT_NEAR(feet.x, 3.0f, 0.15f);
  EXPECT_NEAR(feet.z, -1.0f + 0.32f, 0.02f) << "stops a padding's width from the wall";
  EXPECT_NEAR(feet.y, 0.02f, 0.02f);
  EXPECT_TRUE(t.world.CharacterOnGround());
}

TEST(PhysicsCharacterTest, StopsInACornerWithoutPassingEitherWall) {
  // At 0 degrees the walls meet at a right angle. At 30 degrees the side wall leans away and the
  // corner opens to 120 degrees, so the two contact normals are no longer perpendicular.
  for (const float degrees : {0.0f, 30.0f}) {
    CharacterScene t;
    t.AddFloor();
    t.AddBox("Back", BodyType::Static, {0, 1, -1.5f}, {10, 2, 1});  // face at z = -1
    // The side wall's face crosses the back wall's at x = 1, turned by `degrees` about it.
    const float angle = glm::radians(degrees);
    const Entity side = t.AddBox("Side", BodyType::Static, {0, 1, 0}, {1, 2, 10});
    Transform& pose = t.scene.registry.Get<Transform>(side);
    pose.rotation = glm::angleAxis(angle, glm::vec3(0, 1, 0));
    // The box is 1 m thick, so its centre lies 0.5 m behind its face along the turned x axis.
    // Unturned, that gives a centre at x = 1.5 and a face at x = 1.
    pose.position = glm::vec3(1, 1, -1) + pose.rotation * glm::vec3(0.5f, 0, 0);
    t.BuildWithCharacter();
    t.Frames(5);
    t.Walk({3, 0, -3}, 60);
    const glm::vec3 corner = t.Feet();
    // Keeps pushing for another half second: a body that jitters between the two walls or creeps
    // through one would end up elsewhere.
    t.Walk({3, 0, -3}, 30);
    EXPECT_NEAR(glm::length(t.Feet() - corner), 0.0f, 1e-3f) << degrees << ": at rest in the corner";
    // A padded radius (0.32 m) from both faces.
    EXPECT_NEAR(corner.z, -1.0f + 0.32f, 0.01f) << degrees;
    const glm::vec3 sideNormal = pose.rotation * glm::vec3(-1, 0, 0);
    // Distance from the side wall's plane, measured along its normal from a point of the corner
    // line, so the same check serves both angles.
    EXPECT_NEAR(glm::dot(corner - glm::vec3(1, 0, -1), sideNormal), 0.32f, 0.01f) << degrees;
  }
}

TEST(PhysicsCharacterTest, WalksAcrossTheSeamsOfATriangleMeshFloor) {
  // Done before the Mesh below is made, as this test sets up no GL context.
  SetGlObjectsEnabled(false);
  CharacterScene t;
  // A 20 m floor of 0.5 m squares, two triangles each.
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  const int n = 40;
  for (int z = 0; z <= n; ++z) {
    for (int x = 0; x <= n; ++x) {
      Vertex vertex{};
      // Centred on the origin: x and z run from -10 to 10 m in 41 rows of 41 vertices.
      vertex.position = {(x - n / 2) * 0.5f, 0.0f, (z - n / 2) * 0.5f};
      vertices.push_back(vertex);
    }
  }
  for (uint32_t z = 0; z < n; ++z) {
    for (uint32_t x = 0; x < n; ++x) {
      // a and b lie on row z, c and d on the next row: the first square has 0, 1, 41 and 42. The
      // orders a, c, b and b, c, d both wind so that the triangles face up.
      const uint32_t a = z * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
      indices.insert(indices.end(), {a, c, b, b, c, d});
    }
  }
  const Entity floor = t.scene.CreateEntity("Floor", Transform{});
  t.scene.registry.Emplace<MeshRenderer>(floor).parts.push_back(
      {std::make_shared<Mesh>(std::move(vertices), std::move(indices)), nullptr});
  t.scene.registry.Emplace<PhysicsBody>(floor).shape = BodyShape::Mesh;
  t.BuildWithCharacter({-4, 0.3f, -3});
  t.Frames(30);
  const glm::vec3 start = t.Feet();
  // The walk runs at an angle to the grid, so it crosses the edges between squares as well as the
  // diagonals inside them. It is set directly instead of through Walk so that the ground can be
  // checked after each frame.
  t.input.desiredVelocity = {4.5f, 0, 3};
  for (int frame = 0; frame < 90; ++frame) {
    t.Frames(1);
    ASSERT_TRUE(t.world.CharacterOnGround()) << "frame " << frame;
  }
  const glm::vec3 moved = t.Feet() - start;
  // 90 frames are 1.5 s. A body that caught on an inner edge would fall short of 6.75 m, and one
  // that was lifted by it would fail the height check below.
  EXPECT_NEAR(moved.x, 4.5f * 1.5f, 0.15f);
  EXPECT_NEAR(moved.z, 3.0f * 1.5f, 0.1f);
  EXPECT_NEAR(moved.y, 0.0f, 0.005f);
}

TEST(PhysicsCharacterTest, ClimbsStepsUpToItsStepHeight) {
  struct Case {
    float height;
    bool climbed;
  } cases[] = {{0.1f, true}, {0.3f, true}, {0.42f, true}, {0.6f, false}, {1.0f, false}};
  // The heights bracket the limit, which must lie between 0.42 m and 0.6 m.
  for (const Case& c : cases) {
    CharacterScene t;
    t.AddFloor();
    // The step's face is at x = 1.
    t.AddBox("Step", BodyType::Static, {3, c.height / 2, 0}, {4, c.height, 4});
    t.BuildWithCharacter();
    t.Frames(10);
    // Covers 3 m if nothing holds it back, which ends well past the step's face at x = 1 and still
    // on top of the step, which reaches to x = 5.
    t.Walk({2, 0, 0}, 90);
    const glm::vec3 feet = t.Feet();
    if (c.climbed) {
      EXPECT_NEAR(feet.y, c.height + 0.02f, 0.03f) << c.height;
      EXPECT_GT(feet.x, 2.5f) << c.height;
      EXPECT_TRUE(t.world.CharacterOnGround()) << c.height;
    } else {
      EXPECT_NEAR(feet.y, 0.02f, 0.02f) << c.height;
      // Stopped by the face like by a wall: 1 - 0.32 = 0.68 m, the padded radius away from it.
      EXPECT_NEAR(feet.x, 1.0f - 0.32f, 0.02f) << c.height;
    }
  }
}

TEST(PhysicsCharacterTest, StaysOnTheFloorWalkingDownASmallDrop) {
  CharacterScene t;
  t.AddFloor();
  // A 0.3 m high block it starts on, ending at x = 1.
  t.AddBox("Block", BodyType::Static, {-1, 0.15f, 0}, {4, 0.3f, 4});
  // The block's top is at 0.3 m, and the extra 0.02 m is the gap the character keeps above its
  // ground.
  t.BuildWithCharacter({0, 0.32f, 0});
  t.Frames(10);
  ASSERT_TRUE(t.world.CharacterOnGround());
  t.input.desiredVelocity = {3, 0, 0};
  // Its round bottom rolls over the edge (briefly on too steep a part of it), but the feet
  // never leave the ground.
  for (int frame = 0; frame < 40; ++frame) {
    t.Frames(1);
    // IsSupported is asked here instead of CharacterOnGround, because contact with the too steep
    // edge counts as support but need not count as standing on the ground.
    EXPECT_TRUE(t.Character().IsSupported()) << "frame " << frame << " at " << t.Feet().x;
  }
  EXPECT_TRUE(t.world.CharacterOnGround());
  EXPECT_NEAR(t.Feet().y, 0.02f, 0.02f);
  // 40 frames at 3 m/s are 2 m, so it must have left the block's edge at x = 1 well behind.
  EXPECT_GT(t.Feet().x, 1.5f);
}

TEST(PhysicsCharacterTest, SlopesUpToFiftyDegreesCanBeWalkedUp) {
  struct Case {
    float degrees;
    bool walkable;
  } cases[] = {{30.0f, true}, {45.0f, true}, {60.0f, false}};
  for (const Case& c : cases) {
    CharacterScene t;
    t.AddFloor();
    // A ramp rising along +x from x = 1, its surface through (1, 0, 0).
    const float angle = glm::radians(c.degrees);
    const Entity ramp = t.AddBox("Ramp", BodyType::Static, {0, 0, 0}, {8, 1, 4});
    Transform& pose = t.scene.registry.Get<Transform>(ramp);
    pose.rotation = glm::angleAxis(angle, glm::vec3(0, 0, 1));
    const glm::vec3 topNormal = pose.rotation * glm::vec3(0, 1, 0);
    const glm::vec3 along = pose.rotation * glm::vec3(1, 0, 0);
    // Moves the box half its length up the slope and half its thickness below the surface, so the
    // lower end of its top face lies at (1, 0, 0). At 30 degrees the centre comes to about (4.71,
    // 1.57, 0).
    pose.position = glm::vec3(1, 0, 0) + along * 4.0f - topNormal * 0.5f;
    t.BuildWithCharacter();
    t.Frames(10);
    t.Walk({2, 0, 0}, 120);
    const float climbed = t.Feet().y;
    if (c.walkable) {
      // Two seconds at 2 m/s reach the ramp after about 1 m and leave some 3 m to climb with, so 1
      // m of height is a loose bound even at 30 degrees.
      EXPECT_GT(climbed, 1.0f) << c.degrees;
    } else {
      // On the steep ramp a little height is allowed, as the round bottom may ride up the foot of
      // it before it is held back.
      EXPECT_LT(climbed, 0.3f) << c.degrees;
    }
  }
}

TEST(PhysicsCharacterTest, RidesAMovingPlatform) {
  CharacterScene t;
  t.scene.settings.gravity = glm::vec3(0.0f, -9.81f, 0.0f);
  // A scripted static body is kinematic and follows its entity.
  const Entity platform = t.AddBox("Platform", BodyType::Static, {0, -0.25f, 0}, {3, 0.5f, 3});
  t.scene.registry.Emplace<Script>(platform);
  t.BuildWithCharacter({0, 0.02f, 0});
  t.Frames(10);
  ASSERT_TRUE(t.world.CharacterOnGround());
  const float speed = 3.0f;
  auto move = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      // The platform moves before the frame runs, 0.05 m at a time, so that each step sees it
      // travel at 3 m/s.
      t.scene.registry.Get<Transform>(platform).position.x += speed / 60.0f;
      t.Frames(1);
    }
  };
  // The first half second lets the character take up the platform's speed. Only the second half is
  // measured, against the platform's own travel.
  move(30);
  const float startX = t.Feet().x;
  const float platformStart = t.scene.registry.Get<Transform>(platform).position.x;
  move(30);
  EXPECT_NEAR(t.Feet().x - startX, t.scene.registry.Get<Transform>(platform).position.x - platformStart, 0.02f);
  EXPECT_NEAR(t.world.CharacterVelocity().x, speed, 0.05f);
  EXPECT_TRUE(t.world.CharacterOnGround());
  // Walking on it adds the wished velocity to the platform's.
  t.input.desiredVelocity = {-2, 0, 0};
  move(10);
  // 3 - 2 = 1 m/s in the world: the wish is relative to the ground, not to the scene.
  EXPECT_NEAR(t.world.CharacterVelocity().x, speed - 2.0f, 0.05f);
}

TEST(PhysicsCharacterTest, JumpIsUsedUpOnceInAFrameOfTwoSteps) {
  CharacterScene t;
  t.AddFloor();
  t.BuildWithCharacter();
  t.Frames(10);
  ASSERT_TRUE(t.world.CharacterOnGround());
  t.input.jump = true;
  // One frame long enough for two fixed steps, so both run with the same input object.
  t.Frames(1, 2.0f * kFixedStep);
  EXPECT_FALSE(t.input.jump);
  // The first step set 5.5 - g/60 and moved up; the second only added gravity.
  EXPECT_NEAR(t.world.CharacterVelocity().y, 5.5f - 2.0f * kGravityStep, 1e-3f);
  EXPECT_FALSE(t.world.CharacterOnGround());
  // It lands again after about 2 x 5.5 / 9.81 s.
  t.Frames(80);
  // The flight takes about 1.12 s, or 67 frames, which leaves some 13 of the 80 to settle.
  EXPECT_TRUE(t.world.CharacterOnGround());
  EXPECT_NEAR(t.Feet().y, 0.02f, 0.02f);
}

TEST(PhysicsCharacterTest, AJumpRequestInTheAirWaitsForTheGround) {
  CharacterScene t;
  t.AddFloor();
  t.BuildWithCharacter({0, 0.5f, 0});
  t.input.jump = true;
  t.Frames(1);
  EXPECT_TRUE(t.input.jump) << "kept while airborne";
  int frames = 1;
  // The frame limit ends the loop if the request is never used, and the check after it then fails.
  while (t.input.jump && frames < 60) {
    t.Frames(1);
    ++frames;
  }
  EXPECT_FALSE(t.input.jump);
  // Falling about half a metre takes roughly 19 frames, so a jump used before frame 10 would have
  // started in the air.
  EXPECT_GT(frames, 10) << "used on landing";
  // The loop stops right after the frame that used the request, so just one gravity step has been
  // taken off. The speed of the fall, about 3 m/s, must not reduce the jump.
  EXPECT_NEAR(t.world.CharacterVelocity().y, 5.5f - kGravityStep, 1e-3f);
}

// Calls CharacterStepVelocity directly, without a world, so each rule can be checked to 1e-4. On
// the ground the result is the ground's velocity plus the wish, with the speed capped at 25 m/s,
// and gravity is then added for one step.
TEST(PhysicsCharacterTest, StepVelocity) {
  const glm::vec3 g(0.0f, -9.81f, 0.0f);
  const float dt = kFixedStep;
  struct Case {
    const char* name;
    // Only kOnGround takes over the ground's velocity and allows a jump. kInAir and kOnSteepGround
    // keep the body's own velocity and merely steer it.
    GroundState state;
    // In order: the character's current velocity, that of the ground below it, and the wished one.
    glm::vec3 velocity, ground, wish;
    bool jump;
    // In the air and on steep ground one step closes a fifteenth of the gap to the wish: from 0
    // towards 5 gives 1/3, and from 3 towards 0 gives 2.8.
    glm::vec3 expected;
    // Whether the request survives the step. It does on steep ground, and also on the ground while
    // still rising at 5 m/s, where the old speed is kept and no new jump starts.
    bool jumpLeft;
  } cases[] = {
      {"rides a platform",
       GroundState::kOnGround,
       {0, 0, 0},
       {3, 0, 0},
       {0, 0, 0},
       false,
       {3, -kGravityStep, 0},
       false},
      {"walks on a platform",
       GroundState::kOnGround,
       {3, 0, 0},
       {3, 0, 0},
       {2, 0, 0},
       false,
       {5, -kGravityStep, 0},
       false},
      {"jumps", GroundState::kOnGround, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, true, {0, 5.5f - kGravityStep, 0}, false},
      {"rising keeps its speed",
       GroundState::kOnGround,
       {0, 5, 0},
       {0, 0, 0},
       {0, 0, 0},
       true,
       {0, 5 - kGravityStep, 0},
       true},
      {"air control",
       GroundState::kInAir,
       {0, 0, 0},
       {0, 0, 0},
       {5, 0, 0},
       false,
       {1.0f / 3.0f, -kGravityStep, 0},
       false},
      {"steep ground steers like air",
       GroundState::kOnSteepGround,
       {0, -1, 3},
       {0, 0, 0},
       {0, 0, 0},
       true,
       {0, -1 - kGravityStep, 2.8f},
       true},
      {"fast ground is capped",
       GroundState::kOnGround,
       {0, 0, 0},
       {40, 0, 0},
       {0, 0, 0},
       false,
       {25, -kGravityStep, 0},
       false},
  };
  for (const Case& c : cases) {
    // A new input for each case, because the function clears the jump flag in the object it is
    // given.
    CharacterInput input;
    input.desiredVelocity = c.wish;
    input.jump = c.jump;
    const glm::vec3 v = CharacterStepVelocity(c.state, c.velocity, c.ground, g, dt, input);
    EXPECT_NEAR(glm::length(v - c.expected), 0.0f, 1e-4f) << c.name << ": " << v.x << ", " << v.y << ", " << v.z;
    EXPECT_EQ(input.jump, c.jumpLeft) << c.name;
  }
}

TEST(PhysicsCharacterTest, StandsUpOnlyWhereTheStandingCapsuleFits) {
  struct Case {
    // Height of the ceiling's underside. The standing head is at about 1.82 m, between the two
    // values.
    float ceiling;
    bool staysCrouched;
  } cases[] = {{1.5f, true}, {2.0f, false}};
  for (const Case& c : cases) {
    CharacterScene t;
    t.AddFloor();
    // The box is 1 m thick, so its centre goes half a metre above the wanted underside. It covers
    // x from -5 to 5, and the character starts outside it at -7.
    t.AddBox("Ceiling", BodyType::Static, {0, c.ceiling + 0.5f, 0}, {10, 1, 10});
    t.BuildWithCharacter({-7, 0, 0});
    t.Frames(5);
    EXPECT_TRUE(t.world.SetCrouching(true)) << "crouching always fits";
    // SetCrouching returns the stance the character ends up in, not whether the request worked:
    // false here means it stood up.
    EXPECT_FALSE(t.world.SetCrouching(false)) << "nothing above yet";
    EXPECT_TRUE(t.world.SetCrouching(true));
    // Crouch-walk under the ceiling.
    t.Walk({3, 0, 0}, 60);
    // 3 m of walking lead to about x = -4. Past -4.5 the whole 0.3 m radius is under the ceiling,
    // whose edge is at -5.
    ASSERT_GT(t.Feet().x, -4.5f);
    EXPECT_EQ(t.world.SetCrouching(false), c.staysCrouched) << c.ceiling;
    // The shape must agree with the returned stance: a refused request to stand keeps the
    // crouching capsule.
    EXPECT_EQ(t.Character().Shape().height, c.staysCrouched ? kCrouchingHeight : kStandingHeight) << c.ceiling;
  }
}

TEST(PhysicsCharacterTest, EntersAndLeavesATriggerOnce) {
  CharacterScene t;
  t.AddFloor();
  const Entity gate = t.AddBox("Gate", BodyType::Trigger, {0, 1, 0}, {1, 2, 1});
  t.BuildWithCharacter({-2, 0, 0});
  t.Frames(5);
  // Taking the events also empties the list, so each check below sees only what happened since the
  // previous one.
  EXPECT_TRUE(t.world.TakeTriggerEvents().empty());

  t.Walk({3, 0, 0}, 40);  // ends inside, at about x = 0
  std::vector<TriggerEvent> events = t.world.TakeTriggerEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sensor, gate);
  EXPECT_EQ(events[0].other, t.player);
  EXPECT_TRUE(events[0].entered);
  EXPECT_NEAR(t.Feet().x, 0.0f, 0.2f) << "the trigger does not block";

  t.Frames(30);
  EXPECT_TRUE(t.world.TakeTriggerEvents().empty()) << "standing inside";

  // Another 2 m, from the middle of the gate to about x = 2, well clear of its far side at 0.5.
  t.Walk({3, 0, 0}, 40);
  events = t.world.TakeTriggerEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sensor, gate);
  EXPECT_FALSE(events[0].entered);

  // Back in, then the character goes away: no leave event.
  t.Walk({-3, 0, 0}, 40);
  // Takes the enter event out, so the check after the character is destroyed could only find a
  // leave event.
  ASSERT_EQ(t.world.TakeTriggerEvents().size(), 1u);
  t.world.DestroyCharacter();
  t.Frames(5);
  EXPECT_TRUE(t.world.TakeTriggerEvents().empty());
}

TEST(PhysicsCharacterTest, HeldCratesAndSensorsNeverBlockIt) {
  struct Case {
    const char* name;
    BodyType type;
    bool held;
  } cases[] = {{"held crate", BodyType::Dynamic, true}, {"sensor", BodyType::Trigger, false}};
  for (const Case& c : cases) {
    CharacterScene t;
    t.AddFloor();
    // 2 m tall, so it cannot be climbed like a step: the character either passes through or is
    // stopped.
    const Entity thing = t.AddBox(c.name, c.type, {0, 1, 0}, {0.8f, 2, 0.8f});
    t.BuildWithCharacter({-2, 0, 0});
    if (c.held) t.world.SetHeldEntity(thing);
    for (int frame = 0; frame < 50; ++frame) {
      // Holds the crate in the character's path, where it would otherwise be carried to some other
      // point.
      t.world.SetHoldTarget({0, 1, 0});
      t.input.desiredVelocity = {3, 0, 0};
      t.Frames(1);
    }
    // 50 frames at 3 m/s lead from -2 to about 0.5. A solid box would stop it near -0.4 - 0.32 =
    // -0.72.
    EXPECT_GT(t.Feet().x, 0.3f) << c.name;
  }
}

TEST(PhysicsCharacterTest, PushesDynamicBodiesWithBoundedStrength) {
  struct Case {
    float mass;
    bool moves;
  } cases[] = {{10.0f, true}, {2000.0f, false}};
  for (const Case& c : cases) {
    CharacterScene t;
    t.AddFloor();
    const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {1, 0.5f, 0});
    t.scene.registry.Get<PhysicsBody>(crate).mass = c.mass;
    t.BuildWithCharacter({-1, 0, 0});
    t.Frames(30);
    // 4 m of walking if nothing were in the way, which would end far beyond the crate.
    t.Walk({2, 0, 0}, 120);
    const float moved = t.Position(crate).x - 1.0f;
    if (c.moves) {
      EXPECT_GT(moved, 1.0f) << c.mass;
    } else {
      EXPECT_LT(moved, 0.02f) << c.mass;
      // The crate's near face is at 0.5, so the centre of the feet must stay about a radius short
      // of it, with 0.05 m to spare.
      EXPECT_LT(t.Feet().x, 1.0f - 0.5f - 0.3f + 0.05f) << c.mass;
    }
  }
}

TEST(PhysicsCharacterTest, OtherBodiesCollideWithItsInnerBody) {
  CharacterScene t;
  t.AddFloor();
  const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 3, 0}, glm::vec3(0.4f));
  t.BuildWithCharacter();
  t.Frames(90);
  // The head is at 1.8 m plus the 0.02 m gap under the feet, and the crate's centre is half its
  // 0.4 m size above that.
  EXPECT_NEAR(t.Position(crate).y, 1.82f + 0.2f, 0.05f) << "rests on the character's head";
}

TEST(PhysicsCharacterTest, TeleportsWithoutInterpolating) {
  CharacterScene t;
  t.AddFloor();
  t.BuildWithCharacter();
  t.Frames(10);
  t.world.SetCharacterPosition({5, 2, 5});
  // Exact equality holds only if the previous and the current position are both replaced, since
  // what is reported lies between them.
  EXPECT_EQ(t.Feet(), glm::vec3(5, 2, 5));
  EXPECT_EQ(t.world.CharacterVelocity(), glm::vec3(0.0f));
  // With half a step left over, the position lies halfway between the last two steps.
  t.Frames(1, 1.5f * kFixedStep);
  const glm::vec3 before = t.world.ImplForTests().characterPrevPosition;
  const glm::vec3 after = t.world.ImplForTests().characterPosition;
  // One step of falling from rest is 0.1635 / 60 = 0.0027 m. Without a real difference between the
  // two positions the halfway check below would prove nothing.
  EXPECT_GT(glm::length(after - before), 0.002f) << "falling";
  EXPECT_NEAR(glm::length(t.Feet() - (before + 0.5f * (after - before))), 0.0f, 1e-4f);
}

TEST(PhysicsCharacterTest, NonFiniteInputNeverReachesTheWorld) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  CharacterScene t;
  t.AddFloor();
  t.BuildWithCharacter();
  t.Frames(10);
  const glm::vec3 rest = t.Feet();
  test::CaptureStderr capture;
  t.world.SetCharacterPosition({nan, 0, 0});
  // Stays in place for all three frames, so the steps run with a wish that is not a number and
  // must hold the character still.
  t.input.desiredVelocity = {nan, 0, 0};
  t.Frames(3);
  t.world.CreateCharacter({0, nan, 0}, t.player);
  const std::string log = capture.Text();
  EXPECT_NE(log.find("character's new position is not a finite number"), std::string::npos) << log;
  EXPECT_NE(log.find("wished velocity or jump speed is not a finite number"), std::string::npos) << log;
  EXPECT_NE(log.find("no character is made"), std::string::npos) << log;
  EXPECT_TRUE(IsFinite(t.Feet()));
  EXPECT_NEAR(glm::length(t.Feet() - rest), 0.0f, 0.01f);
  EXPECT_TRUE(t.world.CharacterOnGround()) << "the old character stays";
}

TEST(PhysicsCharacterTest, ALevelBuildReleasesTheCharacter) {
  CharacterScene t;
  t.AddFloor();
  t.BuildWithCharacter();
  t.Frames(10);
  ASSERT_TRUE(t.world.CharacterOnGround());
  t.Build();
  EXPECT_FALSE(t.world.CharacterOnGround());
  EXPECT_EQ(t.world.CharacterVelocity(), glm::vec3(0.0f));
  // With no character the answer is false, the same as for standing.
  EXPECT_FALSE(t.world.SetCrouching(true));
  t.world.SetCharacterPosition({1, 1, 1});
  t.Frames(5);
  // A body id left over from the old character could match a body of the new level, whose contacts
  // would then be ignored.
  EXPECT_EQ(t.world.ImplForTests().listener.ignoredBody, kInvalidBodyId);
}

}  // namespace
}  // namespace qv
