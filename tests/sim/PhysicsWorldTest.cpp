/*
 * Runs small scenes through the physics world and checks what comes out: poses, velocities,
 * contact points, and trigger and impact events. A test adds entities and changes their
 * components, then calls Build, which turns them into Bullet bodies, then Frames, which updates
 * transforms and steps the world. Changes to a PhysicsBody component therefore belong before
 * Build, while velocities need an existing body and are set after it. Taking events empties their
 * queue, so each take covers only what happened since the last one. Some tests reach through
 * ImplForTests to the accumulator, the body slots or the contact listener where the public
 * interface shows too little.
 */
#include "sim/PhysicsWorld.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/sim/PhysicsTestScene.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

using test::PhysicsTestScene;

TEST(PhysicsWorldTest, CrateComesToRestOnTheFloor) {
  PhysicsTestScene t;
  t.AddFloor();
  // The unit crate falls from y = 3 and should rest with its centre half a unit above the floor's
  // top at y = 0. The odd x and z offsets show that it lands without drifting sideways.
  const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0.3f, 3.0f, -0.2f});
  t.Build();
  EXPECT_EQ(t.world.BodyCount(), 2);
  t.Frames(240);
  const glm::vec3 rest = t.Position(crate);
  EXPECT_NEAR(rest.y, 0.5f, 0.03f);
  EXPECT_NEAR(rest.x, 0.3f, 0.01f);
  EXPECT_NEAR(rest.z, -0.2f, 0.01f);
  // A further second of steps tells a crate at rest from one that merely passes through the right
  // height when the first check is made.
  t.Frames(60);
  EXPECT_NEAR(glm::length(t.Position(crate) - rest), 0.0f, 1e-3f);
  EXPECT_LT(glm::length(t.Velocity(crate)), 0.01f);
}

// The table pairs body types with flags for A only, so cases that need a joint follower or a
// script name that body first. The world holds just A and B, so a contact point can come from no
// other pair.
TEST(PhysicsWorldTest, PairsThatTouchByLayerAndMotion) {
  // Two overlapping bodies of each pair; contact points show what Bullet was allowed to test.
  struct Case {
    const char* name;
    BodyType a, b;
    bool followsJointA;
    bool scriptedA;
    bool touch;
  } cases[] = {
      {"dynamic on static", BodyType::Dynamic, BodyType::Static, false, false, true},
      {"dynamic on dynamic", BodyType::Dynamic, BodyType::Dynamic, false, false, true},
      {"static and static", BodyType::Static, BodyType::Static, false, false, false},
      {"kinematic and static", BodyType::Kinematic, BodyType::Static, false, false, false},
      {"layer-2 kinematic and dynamic", BodyType::Kinematic, BodyType::Dynamic, true, false, false},
      {"layer-2 kinematic and static", BodyType::Kinematic, BodyType::Static, true, false, false},
      {"static trigger and dynamic", BodyType::Trigger, BodyType::Dynamic, false, false, true},
      {"static trigger and static", BodyType::Trigger, BodyType::Static, false, false, false},
      {"scripted trigger and static", BodyType::Trigger, BodyType::Static, false, true, true},
      {"two triggers", BodyType::Trigger, BodyType::Trigger, false, true, false},
  };
  for (const Case& c : cases) {
    PhysicsTestScene t;
    // Without gravity the bodies stay where they were placed, and the overlap alone decides
    // whether there are contacts.
    t.scene.settings.gravity = glm::vec3(0.0f);
    const Entity a = t.AddBox("A", c.a, {0, 0, 0});
    // Unit cubes offset by 0.5 in x and 0.2 in y overlap by 0.5 and 0.8, deep enough for contacts
    // in the first steps if the pair may be tested at all.
    t.AddBox("B", c.b, {0.5f, 0.2f, 0});
    // Both the joint flag and the script must be in place before Build, because the body is
    // created there from its components.
    t.scene.registry.Get<PhysicsBody>(a).followsJoint = c.followsJointA;
    if (c.scriptedA) t.scene.registry.Emplace<Script>(a);
    t.Build();
    t.Frames(2);
    EXPECT_EQ(t.ContactPoints() > 0, c.touch) << c.name;
  }
}

TEST(PhysicsWorldTest, BodyOnTheNoCollisionLayerLetsACrateFallThrough) {
  PhysicsTestScene t;
  t.AddFloor();
  // The slab fills y = 1.25 to 1.75, right between the crate and the floor. If it collided, the
  // crate would stop with its centre at 2.25 instead of 0.5.
  const Entity bone = t.AddBox("Bone", BodyType::Kinematic, {0, 1.5f, 0}, {4, 0.5f, 4});
  t.scene.registry.Get<PhysicsBody>(bone).followsJoint = true;
  const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 3.0f, 0});
  t.Build();
  t.Frames(120);
  EXPECT_NEAR(t.Position(crate).y, 0.5f, 0.03f);
  // The landing on the floor is too soft to count as an impact: a fall of 2.5 m ends at about
  // sqrt(2 * 9.81 * 2.5) = 7 m/s. An event here would thus come from the slab.
  EXPECT_TRUE(t.world.TakeImpactEvents().empty());
  EXPECT_TRUE(t.world.TakeTriggerEvents().empty());
}

// A sensor made of several child shapes can touch one body through each child. Events must be
// counted per pair of bodies, so the ball's passage gives two events, not two for each child.
TEST(PhysicsWorldTest, OneEnterAndOneLeaveThroughASensorOfTwoSubShapes) {
  PhysicsTestScene t;
  t.scene.settings.gravity = glm::vec3(0.0f);
  const Entity gate = t.AddBox("Gate", BodyType::Trigger, {0, 0, 0});
  const Entity ball = t.AddBox("Ball", BodyType::Dynamic, {-4, 0, 0}, {0.5f, 0.5f, 0.5f});
  t.Build();
  // Give the gate two overlapping boxes as its collider, as a compound of two children.
  BodySlot& slot = *t.world.ImplForTests().Slot(t.world.FindBody(gate)->bodyId);
  // The body leaves the Bullet world before its shape changes, since the broadphase box and cached
  // pairs belong to the old shape. AddToWorld below registers it again with the new one.
  t.world.ImplForTests().physicsSystem->removeRigidBody(slot.body.get());
  auto collider = std::make_unique<ColliderShape>();
  auto* compound = new btCompoundShape(true, 2);
  collider->shapes.emplace_back(new btBoxShape(btVector3(0.5f, 1, 1)));
  collider->shapes.emplace_back(new btBoxShape(btVector3(0.5f, 1, 1)));
  // The children have half width 0.5 and sit at x = -0.3 and 0.3, so they span -0.8 to 0.2 and
  // -0.2 to 0.8. In the shared stretch from -0.2 to 0.2 the ball is inside both.
  compound->addChildShape(btTransform(btQuaternion::getIdentity(), btVector3(-0.3f, 0, 0)), collider->shapes[0].get());
  compound->addChildShape(btTransform(btQuaternion::getIdentity(), btVector3(0.3f, 0, 0)), collider->shapes[1].get());
  // A Bullet compound does not own its children, so the collider's list holds the compound as well
  // as both boxes; root is only a plain pointer to it.
  collider->shapes.emplace_back(compound);
  collider->root = compound;
  // The body is pointed at the new shape before the slot's collider is replaced. In the other
  // order the slot would let go of the old collider while the body still referred to its shape.
  slot.body->setCollisionShape(compound);
  slot.collider = std::move(collider);
  t.world.ImplForTests().AddToWorld(slot);

  // At 4 m/s, less a little damping, 150 frames (2.5 s) carry the ball from x = -4 to beyond 5, so
  // it both enters and fully leaves the gate.
  t.SetVelocity(ball, {4, 0, 0});
  std::vector<TriggerEvent> events;
  for (int i = 0; i < 150; ++i) {
    t.Frames(1);
    for (const TriggerEvent& e : t.world.TakeTriggerEvents()) events.push_back(e);
  }
  // Makes sure the ball got through; otherwise a missing leave event could just mean that it was
  // still inside.
  ASSERT_GT(t.Position(ball).x, 2.0f);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].sensor, gate);
  EXPECT_EQ(events[0].other, ball);
  EXPECT_TRUE(events[0].entered);
  EXPECT_EQ(events[1].sensor, gate);
  EXPECT_EQ(events[1].other, ball);
  EXPECT_FALSE(events[1].entered);
  // The sensor did not push the ball.
  EXPECT_NEAR(t.Velocity(ball).x, 4.0f * std::pow(1.0f - 0.05f / 60.0f, 150.0f), 0.05f);
}

// The first part brackets the recording limit with one crate against a static floor, and the
// second checks that two moving bodies are measured by their closing speed.
TEST(PhysicsWorldTest, ImpactsFromTheSimulation) {
  struct Case {
    const char* name;
    float speed;
    bool recorded;
  } cases[] = {{"1 kg at 9 m/s", 9.0f, false}, {"1 kg at 12 m/s", 12.0f, true}};
  for (const Case& c : cases) {
    PhysicsTestScene t;
    t.scene.settings.gravity = glm::vec3(0.0f);
    const Entity floor = t.AddFloor();
    // The crate's underside starts 0.1 m above the floor. At 9 m/s it covers 0.15 m per step, so
    // it hits almost at once and damping hardly changes the speed.
    const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 0.6f, 0});
    t.Build();
    t.SetVelocity(crate, {0, -c.speed, 0});
    t.Frames(10);
    const std::vector<ImpactEvent> impacts = t.world.TakeImpactEvents();
    ASSERT_EQ(impacts.size(), c.recorded ? 1u : 0u) << c.name;
    if (!c.recorded) continue;
    EXPECT_NEAR(impacts[0].impact, c.speed, 0.5f) << c.name;
    // Which body is reported as a and which as b is left open, so either order passes.
    EXPECT_TRUE((impacts[0].a == crate && impacts[0].b == floor) || (impacts[0].a == floor && impacts[0].b == crate));
    EXPECT_NEAR(impacts[0].point.y, 0.0f, 0.1f);
  }

  PhysicsTestScene t;
  t.scene.settings.gravity = glm::vec3(0.0f);
  const Entity left = t.AddBox("Left", BodyType::Dynamic, {-0.65f, 0, 0});
  const Entity right = t.AddBox("Right", BodyType::Dynamic, {0.65f, 0, 0});
  // Two bodies of 2 kg have a reduced mass of 2 * 2 / (2 + 2) = 1 kg, the same as a 1 kg crate
  // against a static floor. The expected impact is therefore again the closing speed, although
  // neither body alone moves faster than about 5 m/s.
  t.scene.registry.Get<PhysicsBody>(left).mass = 2.0f;
  t.scene.registry.Get<PhysicsBody>(right).mass = 2.0f;
  t.Build();
  // Closing at 10.1 m/s: damping takes a little off before they meet.
  t.SetVelocity(left, {5.05f, 0, 0});
  t.SetVelocity(right, {-5.05f, 0, 0});
  t.Frames(10);
  const std::vector<ImpactEvent> impacts = t.world.TakeImpactEvents();
  ASSERT_EQ(impacts.size(), 1u);
  EXPECT_NEAR(impacts[0].impact, 10.05f, 0.1f);
}

// The press moves faster than the crate whose 12 m/s impact is recorded above, so the empty event
// list comes from the kinds of the bodies and not from a low speed.
TEST(PhysicsWorldTest, KinematicBodyDrivenIntoStaticGivesNoImpact) {
  PhysicsTestScene t;
  t.AddFloor();
  const Entity press = t.AddBox("Press", BodyType::Kinematic, {0, 3, 0});
  t.Build();
  for (int i = 0; i < 30; ++i) {
    t.scene.registry.Get<Transform>(press).position.y -= 0.25f;  // 15 m/s down through the floor
    t.Frames(1);
  }
  // Thirty moves of 0.25 m take the press from y = 3 to -4.5. This check proves that it really
  // crossed the floor, without which the empty list would mean nothing.
  EXPECT_LT(t.Body(press)->getWorldTransform().getOrigin().y(), -1.0f);
  EXPECT_TRUE(t.world.TakeImpactEvents().empty());
}

// The number of steps is read from the falling speed and the unspent time from the accumulator.
// For dt 0.1 there is time for six steps, but only four run and 0.0333 s stays behind.
TEST(PhysicsWorldTest, StepCountsAndTheAccumulator) {
  // Each fixed step adds g/60 to a falling body's speed (less its damping).
  struct Case {
    const char* name;
    float dt;
    int steps;
    float left;
  } cases[] = {
      {"dt 0", 0.0f, 0, 0.0f},
      {"dt 1/60", 1.0f / 60.0f, 1, 0.0f},
      {"dt 1/30", 1.0f / 30.0f, 2, 0.0f},
      {"dt 0.1", 0.1f, 4, 0.1f - 4.0f / 60.0f},
      {"dt 1.0 (cut to 0.25)", 1.0f, 4, 0.25f - 4.0f / 60.0f},
      {"dt NaN", std::nanf(""), 0, 0.0f},
  };
  for (const Case& c : cases) {
    PhysicsTestScene t;
    const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 100, 0});
    t.Build();
    t.Frames(1, c.dt);
    float expected = 0.0f;
    // Repeats the world's step by hand: add 9.81 / 60 = 0.1635 m/s, then take off damping of 0.05
    // per second. Four steps give slightly less than 0.654 m/s.
    for (int i = 0; i < c.steps; ++i) expected = (expected + 9.81f / 60.0f) * (1.0f - 0.05f / 60.0f);
    EXPECT_NEAR(-t.Velocity(crate).y, expected, 1e-3f) << c.name;
    EXPECT_NEAR(t.world.ImplForTests().accumulator, c.left, 1e-5f) << c.name;
  }

  // Time beyond four steps is worked off by later frames, four steps at most each, even by a
  // frame that brings no time of its own.
  PhysicsTestScene t;
  const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 100, 0});
  t.Build();
  // The accumulator after these three frames: 0.25 - 4/60 = 0.183, then 0.183 - 4/60 = 0.117 with
  // no new time, then 0.117 + 0.1 - 4/60 = 0.15.
  t.Frames(1, 1.0f);
  t.Frames(1, 0.0f);
  EXPECT_NEAR(t.world.ImplForTests().accumulator, 0.25f - 8.0f / 60.0f, 1e-5f);
  t.Frames(1, 0.1f);
  EXPECT_NEAR(t.world.ImplForTests().accumulator, 0.35f - 12.0f / 60.0f, 1e-5f);
  // Twelve steps in total. The tolerance of 0.02 leaves room for the roughly 0.01 m/s that damping
  // takes, which this simpler formula ignores.
  EXPECT_NEAR(-t.Velocity(crate).y, 12 * 9.81f / 60.0f, 0.02f);
}

TEST(PhysicsWorldTest, InterpolatedPoseBetweenTheLastTwoSteps) {
  PhysicsTestScene t;
  const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 100, 0});
  t.Build();
  t.Frames(1, 0.0f);  // no step yet: the body's own pose
  EXPECT_EQ(t.Position(crate).y, 100.0f);
  t.Frames(3);
  const BodyRecord& record = *t.world.FindBody(crate);
  EXPECT_TRUE(record.interpolationValid);
  // Nothing left in the accumulator: the pose of the step before the last.
  EXPECT_NEAR(t.Position(crate).y, record.prevPosition.y, 1e-6f);
  // Half a step of time is too little to run a step, so the two stored poses stay as they were and
  // only the blend between them moves.
  t.Frames(1, 0.5f * kFixedStep);  // half a step: halfway between the last two poses
  EXPECT_NEAR(t.Position(crate).y, 0.5f * (record.prevPosition.y + record.position.y), 1e-4f);
  // The two poses must differ, or the halfway check above would hold for any blend factor.
  EXPECT_LT(record.position.y, record.prevPosition.y);
}

TEST(PhysicsWorldTest, KinematicBodiesFollowOrTeleport) {
  PhysicsTestScene t;
  const Entity platform = t.AddBox("Platform", BodyType::Kinematic, {0, 0, 0}, {2, 0.2f, 2});
  const Entity still = t.AddBox("Still", BodyType::Trigger, {5, 0, 0});  // not animated: static
  t.Build();
  btRigidBody& body = *t.Body(platform);

  t.scene.registry.Get<Transform>(platform).position.x = 0.5f;  // 30 m/s: followed
  // One frame is one step, so 0.5 m in 1/60 s is reported as 30 m/s. Bodies touching a followed
  // platform can feel that velocity, whereas a teleport leaves it at zero.
  t.Frames(1);
  EXPECT_NEAR(body.getWorldTransform().getOrigin().x(), 0.5f, 1e-5f);
  EXPECT_NEAR(body.getLinearVelocity().x(), 30.0f, 0.01f);

  t.scene.registry.Get<Transform>(platform).position.x = 10.5f;  // 600 m/s: teleported
  t.Frames(1);
  EXPECT_NEAR(body.getWorldTransform().getOrigin().x(), 10.5f, 1e-5f);
  EXPECT_NEAR(body.getLinearVelocity().length(), 0.0f, 1e-5f);

  // A turn of 90 degrees in one step exceeds 1500 degrees per second (25 per step).
  t.scene.registry.Get<Transform>(platform).rotation = glm::angleAxis(1.5707964f, glm::vec3(0, 1, 0));
  t.Frames(1);
  EXPECT_NEAR(body.getAngularVelocity().length(), 0.0f, 1e-5f);
  EXPECT_NEAR(body.getWorldTransform().getRotation().getAngle(), 1.5707964f, 1e-4f);

  // A trigger that nothing animates or scripts is built static, so later changes to its Transform
  // are not carried over to the body.
  t.scene.registry.Get<Transform>(still).position.x = 6.0f;
  t.Frames(1);
  EXPECT_TRUE(t.Body(still)->isStaticObject());
  EXPECT_NEAR(t.Body(still)->getWorldTransform().getOrigin().x(), 5.0f, 1e-6f);
}

TEST(PhysicsWorldTest, HeldBodyIsDrivenAndDroppedWhenFarAway) {
  PhysicsTestScene t;
  t.scene.settings.gravity = glm::vec3(0.0f);
  const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 0, 0});
  t.Build();
  t.world.SetHeldEntity(crate);
  t.world.SetHoldTarget(glm::vec3(1, 0, 0));
  t.Frames(1);
  EXPECT_EQ(t.world.HeldEntity(), crate);
  EXPECT_GT(t.Velocity(crate).x, 5.0f);  // pulled towards the target
  t.Frames(60);
  EXPECT_NEAR(t.Position(crate).x, 1.0f, 0.05f);

  // The crate is near x = 1 by now, about 9 m from the new target. The hold is given up inside the
  // step, so it takes a frame before HeldEntity changes.
  t.world.SetHoldTarget(glm::vec3(10, 0, 0));  // more than 4 m away: dropped
  t.Frames(1);
  EXPECT_EQ(t.world.HeldEntity(), kNullEntity);

  // Removing a body must also end the hold on it, at once and without a step, or the world would
  // keep driving a body that no longer exists.
  t.world.SetHeldEntity(crate);
  t.world.RemoveBody(crate);
  EXPECT_EQ(t.world.HeldEntity(), kNullEntity);
}

// Frames slower than four steps leave time in the accumulator that later frames work off; the
// hold point's prediction looks back from the frame's end only as far as this frame's steps
// reach, so a backlog of seconds does not aim a held body far behind its hold point and fling it.
TEST(PhysicsWorldTest, AHeldBodyStaysHeldThroughFramesSlowerThanFourSteps) {
  // Frames of 0.1 and 0.25 s bring six and fifteen steps of time but run only four, so the backlog
  // grows by 0.033 or 0.183 s per frame: about 2 s and 11 s after sixty frames.
  for (const float dt : {0.1f, 0.25f}) {
    PhysicsTestScene t;
    t.scene.settings.gravity = glm::vec3(0.0f);
    const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 0, 0});
    t.Build();
    t.world.SetHeldEntity(crate);
    t.world.SetHoldTarget(glm::vec3(0, 0, 0));
    t.Frames(60, dt);
    ASSERT_GT(t.world.ImplForTests().accumulator, 1.0f) << dt;  // seconds behind
    t.world.SetHoldTarget(glm::vec3(0.7f, 0, 0));               // moved at once, as a tracked hand can
    for (int i = 0; i < 60; ++i) {
      t.Frames(1, dt);
      // Checked on every frame, because a crate flung away is dropped by the hold and a check at
      // the end alone would not show when that happened.
      ASSERT_EQ(t.world.HeldEntity(), crate) << dt << " frame " << i;
      // On its way to the new hold point, never thrown back past where it was.
      EXPECT_GT(t.Position(crate).x, -0.05f) << dt << " frame " << i;
      EXPECT_LT(t.Position(crate).x, 0.8f) << dt << " frame " << i;
    }
    EXPECT_NEAR(t.Position(crate).x, 0.7f, 0.05f) << dt;
    EXPECT_LT(glm::length(t.Velocity(crate)), 0.5f) << dt;
  }
}

TEST(PhysicsWorldTest, ImpactEventsKeepTheNewest4096) {
  PhysicsTestScene t;
  t.Build();
  for (int i = 0; i < 5000; ++i) {
    // Events are put straight into the contact listener's queue, numbered by their impact value,
    // so the test can see which ones survive without causing 5000 real collisions.
    t.world.ImplForTests().listener.impactQueue.push_back({kInvalidBodyId, kInvalidBodyId, glm::vec3(0), float(i)});
  }
  // A frame of zero time runs no step but still moves the listener's queue into the world's event
  // list and cuts it to the limit.
  t.Frames(1, 0.0f);
  const std::vector<ImpactEvent> impacts = t.world.TakeImpactEvents();
  ASSERT_EQ(impacts.size(), kMaxImpactEvents);
  // Of the numbers 0 to 4999 the newest 4096 stay, so the first one left is 5000 - 4096 = 904.
  EXPECT_EQ(impacts.front().impact, 5000.0f - 4096.0f);
  EXPECT_EQ(impacts.back().impact, 4999.0f);
  EXPECT_EQ(impacts.front().a, kNullEntity);
  EXPECT_TRUE(t.world.TakeImpactEvents().empty());
}

TEST(PhysicsWorldTest, RemovedAndDisabledBodies) {
  PhysicsTestScene t;
  const Entity floor = t.AddFloor();
  const Entity sensor = t.AddBox("Sensor", BodyType::Trigger, {0, 0.5f, 0}, {2, 1, 2});
  const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 0.5f, 0});
  t.Build();
  t.Frames(5);
  ASSERT_EQ(t.world.TakeTriggerEvents().size(), 1u);  // the crate is in the sensor

  EXPECT_TRUE(t.world.AddBody(t.scene, crate));  // has one already: unchanged
  EXPECT_EQ(t.world.BodyCount(), 3);

  t.world.RemoveBody(crate);  // no leave event
  t.Frames(2);
  EXPECT_TRUE(t.world.TakeTriggerEvents().empty());
  EXPECT_EQ(t.world.FindBody(crate), nullptr);
  // The component's bodyId is not reset on removal, so a value of 0 or more does not prove that a
  // body exists; FindBody does.
  EXPECT_GE(t.scene.registry.Get<PhysicsBody>(crate).bodyId, 0);  // keeps its old value

  // A disabled floor lets a new crate fall; enabled again, the floor holds the next one.
  EXPECT_TRUE(t.world.AddBody(t.scene, crate));
  t.world.SetBodyEnabled(floor, false);
  t.world.SetBodyEnabled(sensor, false);
  // A disabled body keeps its record and is only taken out of the Bullet world, which the added
  // flag tells.
  EXPECT_FALSE(t.world.FindBody(floor)->added);
  t.Frames(60);
  EXPECT_LT(t.Position(crate).y, -1.0f);
  t.world.SetBodyEnabled(floor, true);
  EXPECT_TRUE(t.world.FindBody(floor)->added);
}

// Build may choose another kind than the component asks for: an animated or scripted ancestor
// turns static into kinematic, a NavAgent turns dynamic into kinematic, and a trigger stays a
// trigger. Templates and bodies of type None get no body.
TEST(PhysicsWorldTest, BodyTypesAfterAdjustment) {
  PhysicsTestScene t;
  const Entity animatedRoot = t.scene.CreateEntity("AnimatedRoot");
  auto chain = [&](int depth) {
    // A static crate `depth` levels below the animated root.
    Entity parent = animatedRoot;
    // Makes depth - 1 links between the crate and the root. For depth 63 the walk sees the crate,
    // 62 links and then the root as the 64th entity; for depth 64 the root is the 65th and is not
    // reached.
    for (int i = 1; i < depth; ++i) {
      const Entity link = t.scene.CreateEntity("Link");
      t.scene.registry.Emplace<Parent>(link, Parent{parent});
      parent = link;
    }
    const Entity crate = t.AddBox("Crate", BodyType::Static, {0, 0, 0});
    t.scene.registry.Emplace<Parent>(crate, Parent{parent});
    return crate;
  };
  const Entity near = chain(63);  // the 64th entity examined is the root
  const Entity far = chain(64);
  AnimationClip clip;
  clip.channels.push_back(AnimationChannel{.target = animatedRoot});
  t.scene.clips.push_back(clip);

  const Entity scriptRoot = t.scene.CreateEntity("ScriptRoot");
  t.scene.registry.Emplace<Script>(scriptRoot);
  const Entity scripted = t.AddBox("Scripted", BodyType::Static, {0, 0, 0});
  t.scene.registry.Emplace<Parent>(scripted, Parent{scriptRoot});
  const Entity walker = t.AddBox("Walker", BodyType::Dynamic, {0, 0, 0});
  t.scene.registry.Emplace<NavAgent>(walker);
  const Entity zone = t.AddBox("Zone", BodyType::Trigger, {0, 0, 0});
  t.scene.registry.Emplace<NavAgent>(zone);
  const Entity child = t.AddBox("Child", BodyType::Dynamic, {1, 2, 3});
  t.scene.registry.Emplace<Parent>(child, Parent{scriptRoot});
  // The parent moves to x = 10 while the child's local x is 1, so once detached the child must
  // hold the world position 11 in its own Transform.
  t.scene.registry.Get<Transform>(scriptRoot).position = glm::vec3(10, 0, 0);
  const Entity templ = t.AddBox("Template", BodyType::Dynamic, {0, 0, 0});
  t.scene.registry.Emplace<Template>(templ);
  const Entity none = t.AddBox("None", BodyType::None, {0, 0, 0});

  t.Build();
  EXPECT_EQ(t.world.FindBody(near)->kind, BodyType::Kinematic);
  EXPECT_EQ(t.world.FindBody(far)->kind, BodyType::Static);
  EXPECT_EQ(t.world.FindBody(scripted)->kind, BodyType::Kinematic);
  EXPECT_EQ(t.world.FindBody(walker)->kind, BodyType::Kinematic);
  EXPECT_EQ(t.world.FindBody(zone)->kind, BodyType::Trigger);
  EXPECT_EQ(t.world.FindBody(templ), nullptr);
  EXPECT_EQ(t.world.FindBody(none), nullptr);
  EXPECT_EQ(t.scene.registry.Get<PhysicsBody>(none).bodyId, -1);
  // A dynamic child is detached and keeps its world pose.
  EXPECT_FALSE(t.scene.registry.AllOf<Parent>(child));
  EXPECT_NEAR(t.Position(child).x, 11.0f, 1e-5f);
  EXPECT_EQ(t.scene.registry.Get<PhysicsBody>(child).bodyId, int(t.world.FindBody(child)->bodyId));
}

// A and B are each other's parent. The walk up the ancestors has to end by itself, and as it finds
// neither script nor animation the body stays static.
TEST(PhysicsWorldTest, ParentCycleEndsTheScriptedWalk) {
  PhysicsTestScene t;
  const Entity a = t.AddBox("A", BodyType::Static, {0, 0, 0});
  const Entity b = t.scene.CreateEntity("B");
  t.scene.registry.Emplace<Parent>(a, Parent{b});
  t.scene.registry.Emplace<Parent>(b, Parent{a});
  t.Build();
  EXPECT_EQ(t.world.FindBody(a)->kind, BodyType::Static);
}

TEST(PhysicsWorldTest, BadNumbersNeverReachTheWorld) {
  PhysicsTestScene t;
  t.AddFloor();
  const Entity broken = t.AddBox("Broken", BodyType::Dynamic, {std::nanf(""), 0, 0});
  const Entity flat = t.AddBox("Flat", BodyType::Dynamic, {0, 2, 0}, {1, 0, 1});  // zero height
  const Entity odd = t.AddBox("Odd", BodyType::Dynamic, {3, 1, 0});
  PhysicsBody& oddBody = t.scene.registry.Get<PhysicsBody>(odd);
  oddBody.mass = std::nanf("");
  oddBody.friction = std::nanf("");
  oddBody.restitution = INFINITY;
  const Entity platform = t.AddBox("Platform", BodyType::Kinematic, {-3, 1, 0});
  // Capturing starts before Build, since the messages about the broken bodies are written there.
  test::CaptureStderr capture;
  t.Build();
  t.scene.registry.Get<Transform>(platform).position.y = std::nanf("");  // the platform stays put
  // Frames with a NaN time must add nothing to the accumulator; a NaN left in it would spoil the
  // normal frames that follow.
  t.Frames(120, std::nanf(""));
  t.Frames(120);
  const std::string log = capture.Text();
  EXPECT_EQ(t.world.FindBody(broken), nullptr);
  EXPECT_NE(log.find("'Broken' has a transform that is not a finite number; it gets no body"), std::string::npos);
  EXPECT_NE(log.find("'Odd' has a mass, friction or restitution that is not a finite number"), std::string::npos);
  // A collider of zero height still ends up on the floor, at about y = 0.01, instead of dropping
  // through.
  EXPECT_NEAR(t.Position(flat).y, 0.01f, 0.02f);
  EXPECT_NEAR(t.Position(odd).y, 0.5f, 0.03f);
  EXPECT_NEAR(t.Body(platform)->getWorldTransform().getOrigin().y(), 1.0f, 1e-6f);
}

TEST(PhysicsWorldTest, VehicleCentreOfMassIsLowered) {
  PhysicsTestScene t;
  const Entity car = t.AddBox("Car", BodyType::Dynamic, {0, 5, 0}, {2, 2, 4});
  t.scene.registry.Emplace<Vehicle>(car);
  t.Build();
  const BodySlot& slot = *t.world.ImplForTests().Slot(t.world.FindBody(car)->bodyId);
  EXPECT_NEAR(slot.centreOfMass.y, -0.7f, 1e-5f);  // 0.15 of 2 m above the bottom at -1
  // Bullet places a body's origin at its centre of mass, so the body sits at 5 - 0.7 = 4.3. The
  // offset has to be undone when the pose is written back to the entity.
  EXPECT_NEAR(t.Body(car)->getWorldTransform().getOrigin().y(), 4.3f, 1e-5f);
  t.Frames(1, 0.0f);
  EXPECT_NEAR(t.Position(car).y, 5.0f, 1e-5f);  // the entity stays where it was
}

TEST(PhysicsWorldTest, Lock2DKeepsADynamicBodyInItsPlane) {
  PhysicsTestScene t;
  t.AddFloor();
  const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 0.5f, 0});
  t.Build();
  t.SetVelocity(crate, {1, 0, 3});
  t.Body(crate)->setAngularVelocity(btVector3(2, 2, 2));
  // Locking an existing body clears its speed along z and all of its spin at once, as the checks
  // below show; otherwise the old motion would carry it out of its plane.
  t.world.SetLock2D(t.scene, crate, Lock2D::Fixed);
  EXPECT_EQ(t.scene.registry.Get<PhysicsBody>(crate).lock2d, Lock2D::Fixed);
  EXPECT_EQ(t.Velocity(crate).z, 0.0f);
  EXPECT_EQ(t.Body(crate)->getAngularVelocity().length(), 0.0f);
  t.SetVelocity(crate, {2, 0, 0});
  t.Frames(30);
  EXPECT_EQ(t.Position(crate).z, 0.0f);
  EXPECT_GT(t.Position(crate).x, 0.1f);
}

// Bullet's contact callbacks are global to the process, so both worlds share them. Both are built
// before either is stepped, and the second must stay silent while only the first runs.
TEST(PhysicsWorldTest, TwoWorldsHearOnlyTheirOwnContacts) {
  PhysicsTestScene first, second;
  for (PhysicsTestScene* t : {&first, &second}) {
    t->AddBox("Sensor", BodyType::Trigger, {0, 0, 0}, {4, 4, 4});
    t->AddBox("Crate", BodyType::Dynamic, {0, 0, 0});
    t->Build();
  }
  first.Frames(2);
  EXPECT_EQ(first.world.TakeTriggerEvents().size(), 1u);
  EXPECT_TRUE(second.world.TakeTriggerEvents().empty());
  second.Frames(2);
  EXPECT_EQ(second.world.TakeTriggerEvents().size(), 1u);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(PhysicsWorldTest, MaterialsCombineAsTheRuntimeDefines) {
  // Restitution is the larger of the two: a dead crate bounces off a lively floor.
  {
    PhysicsTestScene t;
    const Entity floor = t.AddFloor();
    const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 3, 0});
    t.scene.registry.Get<PhysicsBody>(floor).restitution = 0.9f;
    t.scene.registry.Get<PhysicsBody>(crate).restitution = 0.0f;
    t.Build();
    float highest = 0.0f;
    bool landed = false;
    for (int i = 0; i < 120; ++i) {
      t.Frames(1);
      // Heights count only after the first upward movement. Without this flag the starting height
      // of 3 would be taken as the highest bounce.
      if (t.Velocity(crate).y > 0.0f) landed = true;
      if (landed) highest = std::max(highest, t.Position(crate).y);
    }
    EXPECT_GT(highest, 1.5f);  // dropped from 2.5 m above its rest height, back up past 1 m
  }
  // Friction is the geometric mean: 0.25 against 1 acts as 0.5, so a crate sliding at 4 m/s
  // stops after v^2 / (2 mu g) = 1.63 m (a product of the two would let it slide 3.3 m).
  {
    PhysicsTestScene t;
    const Entity floor = t.AddFloor();
    const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 0.5f, 0});
    t.scene.registry.Get<PhysicsBody>(floor).friction = 1.0f;
    t.scene.registry.Get<PhysicsBody>(crate).friction = 0.25f;
    t.scene.registry.Get<PhysicsBody>(crate).restitution = 0.0f;
    t.Build();
    // A few steps let the crate settle into contact, so friction acts from the start of the slide.
    t.Frames(10);
    t.SetVelocity(crate, {4, 0, 0});
    // At a deceleration of 0.5 * 9.81 the crate stops after about 0.8 s, well within these two
    // seconds.
    t.Frames(120);
    EXPECT_NEAR(t.Position(crate).x, 16.0f / (2 * 0.5f * 9.81f), 0.15f);
  }
}

TEST(PhysicsWorldTest, SpeedsAreClampedAfterEachStep) {
  PhysicsTestScene t;
  t.scene.settings.gravity = glm::vec3(0.0f);
  const Entity shot = t.AddBox("Shot", BodyType::Dynamic, {0, 0, 0});
  t.Build();
  // Both speeds are set far above their limits on the body itself, so the values read after one
  // step show the clamp and not the damping.
  t.SetVelocity(shot, {0, 0, 2000});
  t.Body(shot)->setAngularVelocity(btVector3(0, 300, 0));
  t.Frames(1);
  EXPECT_NEAR(glm::length(t.Velocity(shot)), kMaxLinearSpeed, 0.01f);
  EXPECT_NEAR(t.Body(shot)->getAngularVelocity().length(), kMaxAngularSpeed, 1e-3f);
}

// Each run builds its own scene and world. The tall, uneven pile of 24 crates creates many
// contacts at once, where any difference in the order of solving would grow into different final
// poses.
TEST(PhysicsWorldTest, TwoRunsOfTheSameLevelAreIdentical) {
  auto run = [](std::vector<Transform>& poses) {
    PhysicsTestScene t;
    t.AddFloor();
    std::vector<Entity> crates;
    for (int i = 0; i < 24; ++i) {
      crates.push_back(t.AddBox("Crate", BodyType::Dynamic, {0.3f * (i % 3), 1.0f + 1.1f * i, 0.2f * (i % 2)}));
    }
    t.Build();
    t.Frames(200);
    for (Entity crate : crates) poses.push_back(t.scene.registry.Get<Transform>(crate));
  };
  std::vector<Transform> first, second;
  run(first);
  run(second);
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) EXPECT_TRUE(Transform::Equals(first[i], second[i])) << i;
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(PhysicsWorldTest, SetBodyTransformTeleportsAndStopsDynamicBodies) {
  test::PhysicsTestScene t;
  const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 5, 0});
  const Entity wall = t.AddBox("Wall", BodyType::Static, {0, 0, 0});
  const Entity lift = t.AddBox("Lift", BodyType::Kinematic, {4, 0, 0});
  const Entity zone = t.AddBox("Zone", BodyType::Trigger, {8, 0, 0});
  const Entity bare = t.scene.CreateEntity("Bare");
  t.Build();
  for (const auto& [entity, dynamic] :
       {std::pair{crate, true}, {wall, false}, {lift, false}, {zone, false}, {bare, false}}) {
    EXPECT_EQ(t.world.IsDynamic(entity), dynamic) << NameOf(t.scene, entity);
  }
  // The flag makes IsDynamic false while the record's kind stays as it is, and clearing it
  // restores the answer.
  t.world.FindBody(crate)->networkKinematic = true;
  EXPECT_FALSE(t.world.IsDynamic(crate));
  t.world.FindBody(crate)->networkKinematic = false;

  t.Frames(10);
  ASSERT_LT(t.Velocity(crate).y, -1.0f);
  const glm::quat turn = glm::angleAxis(0.5f, glm::vec3(0, 0, 1));
  t.world.SetBodyTransform(crate, {10, 20, 30}, turn);
  EXPECT_EQ(t.Velocity(crate), glm::vec3(0.0f));
  // With the stored poses marked invalid, the next frame does not blend from the place the crate
  // was teleported from.
  EXPECT_FALSE(t.world.FindBody(crate)->interpolationValid);
  t.Frames(1);
  EXPECT_NEAR(t.Position(crate).x, 10.0f, 1e-3f);
  EXPECT_NEAR(t.Position(crate).y, 20.0f, 0.01f);  // one step of falling, no sweep back to the old place
  // A quaternion and its negative are the same rotation, so the sign of the dot product is
  // ignored.
  EXPECT_GT(std::abs(glm::dot(t.scene.registry.Get<Transform>(crate).rotation, turn)), 0.9999f);

  t.world.SetBodyTransform(wall, {0, 50, 0}, glm::quat(1, 0, 0, 0));
  EXPECT_NEAR(t.Body(wall)->getWorldTransform().getOrigin().y(), 50.0f, 1e-4f);
  t.world.SetBodyTransform(bare, {1, 1, 1}, glm::quat(1, 0, 0, 0));  // no body: nothing
}

// A stack of three crates falls asleep; its bottom is then teleported away. The two crates above
// must wake and fall instead of hanging in the air where they slept.
TEST(PhysicsWorldTest, TeleportingTheBottomOfAStackWakesTheCratesAbove) {
  // The three ways to take the support away: two direct calls to SetBodyTransform, and a moved
  // entity that its kinematic body picks up during the next frame.
  enum class Move { kPosition, kPositionAndRotation, kKinematicEntity };
  const std::pair<Move, const char*> moves[] = {{Move::kPosition, "position"},
                                                {Move::kPositionAndRotation, "position and rotation"},
                                                {Move::kKinematicEntity, "kinematic body following its entity"}};
  for (const auto& [move, name] : moves) {
    SCOPED_TRACE(name);
    test::PhysicsTestScene t;
    t.AddFloor();
    const Entity bottom = move == Move::kKinematicEntity ? t.AddBox("Bottom", BodyType::Kinematic, {0, 0.5f, 0})
                                                         : t.AddBox("Bottom", BodyType::Dynamic, {0, 0.5f, 0});
    const Entity middle = t.AddBox("Middle", BodyType::Dynamic, {0, 1.5f, 0});
    const Entity top = t.AddBox("Top", BodyType::Dynamic, {0, 2.5f, 0});
    t.Build();
    t.Frames(360);
    // The crates above must really be asleep before the move. If they were still awake they would
    // fall anyway and the test would prove nothing.
    ASSERT_FALSE(t.Body(middle)->isActive());
    ASSERT_FALSE(t.Body(top)->isActive());
    ASSERT_NEAR(t.Position(top).y, 2.5f, 0.03f);

    const glm::quat turn = glm::angleAxis(0.6f, glm::vec3(0, 1, 0));
    switch (move) {
      case Move::kPosition: t.world.SetBodyTransform(bottom, {5, 0.5f, 0}, glm::quat(1, 0, 0, 0)); break;
      case Move::kPositionAndRotation: t.world.SetBodyTransform(bottom, {0, 0.5f, 6}, turn); break;
      // Only the entity's Transform changes here; the body itself moves when Frames steps the
      // world below.
      case Move::kKinematicEntity: t.scene.registry.Get<Transform>(bottom).position = {-7, 0.5f, 0}; break;
    }
    t.Frames(60);
    // With the bottom gone, each remaining crate comes down by one crate height: the middle from
    // 1.5 to 0.5 and the top from 2.5 to 1.5.
    EXPECT_NEAR(t.Position(middle).y, 0.5f, 0.1f);
    EXPECT_NEAR(t.Position(top).y, 1.5f, 0.1f);
  }
}

}  // namespace
}  // namespace qv
