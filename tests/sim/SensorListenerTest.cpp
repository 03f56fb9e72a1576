/*
 * Checks how contacts between pairs of bodies turn into sensor enter and leave events and into
 * impact records. Small builders fill in only the body fields a case needs, and the tests hand
 * these bodies straight to a listener, with no physics world. A pair with a sensor goes through a
 * count of its contacts, so that only the first start and the last end queue an event. Other pairs
 * are measured by ImpactOf and queued when the blow is hard enough. Nothing here drains the
 * queues, so their sizes count everything since the listener was made.
 */
#include "sim/SensorListener.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

ContactBody Sensor(BodyId id) {
  ContactBody body;
  body.id = id;
  body.sensor = true;
  return body;
}

// The body stores the inverse of the mass, so the mass must not be 0.
ContactBody Dynamic(BodyId id, float mass, glm::vec3 velocity = glm::vec3(0.0f)) {
  ContactBody body;
  body.id = id;
  body.motion = MotionType::kDynamic;
  body.inverseMass = 1.0f / mass;
  body.linearVelocity = velocity;
  return body;
}

// The inverse mass keeps its default, so the impact treats the body as immovable.
ContactBody Fixed(BodyId id, MotionType motion, glm::vec3 velocity = glm::vec3(0.0f)) {
  ContactBody body;
  body.id = id;
  body.motion = motion;
  body.linearVelocity = velocity;
  return body;
}

const ContactManifold kGroundContact{1, glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f)};

TEST(SensorListenerTest, OneEnterAndOneLeaveForTwoSubShapeContacts) {
  SensorListener listener;
  const ContactBody sensor = Sensor(3);
  const ContactBody crate = Dynamic(5, 1.0f);
  listener.OnContactAdded(sensor, crate, {});
  listener.OnContactAdded(crate, sensor, {});  // second sub-shape, either order
  ASSERT_EQ(listener.sensorQueue.size(), 1u);
  EXPECT_EQ(listener.sensorQueue[0].sensor, 3u);
  EXPECT_EQ(listener.sensorQueue[0].other, 5u);
  EXPECT_TRUE(listener.sensorQueue[0].entered);
  // The count belongs to the pair, so both contacts land under one key although they were reported
  // in opposite orders.
  EXPECT_EQ(listener.overlaps.at(SensorListener::OverlapKey(3, 5)), 2u);

  // Removal passes only ids, in either order; the event at the last removal still names 3 as the
  // sensor.
  listener.OnContactRemoved(5, 3);
  EXPECT_EQ(listener.sensorQueue.size(), 1u);
  listener.OnContactRemoved(3, 5);
  ASSERT_EQ(listener.sensorQueue.size(), 2u);
  EXPECT_EQ(listener.sensorQueue[1].sensor, 3u);
  EXPECT_EQ(listener.sensorQueue[1].other, 5u);
  EXPECT_FALSE(listener.sensorQueue[1].entered);
  EXPECT_TRUE(listener.overlaps.empty());
  listener.OnContactRemoved(3, 5);  // nothing left to end
  EXPECT_EQ(listener.sensorQueue.size(), 2u);
  EXPECT_TRUE(listener.impactQueue.empty());
}

TEST(SensorListenerTest, SensorsIgnoreTheCharacterAndOtherSensors) {
  SensorListener listener;
  listener.ignoredBody = 9;
  listener.OnContactAdded(Sensor(1), Dynamic(9, 70.0f), kGroundContact);
  listener.OnContactAdded(Sensor(1), Sensor(2), kGroundContact);
  EXPECT_TRUE(listener.sensorQueue.empty());
  EXPECT_TRUE(listener.overlaps.empty());
  EXPECT_TRUE(listener.impactQueue.empty());
}

TEST(SensorListenerTest, ImpactTable) {
  const glm::vec3 down(0.0f, -1.0f, 0.0f);
  // The impact is the closing speed along the normal divided by the sum of the inverse masses: 12
  // / 1 = 12 for 1 kg on the ground, 10 / (0.5 + 0.5) = 10 for the 2 kg pair. Recording starts
  // somewhere above 9 and no higher than 10.
  struct Case {
    const char* name;
    ContactBody a, b;
    float impact;
    bool recorded;
  } cases[] = {
      {"1 kg on ground at 9 m/s", Dynamic(1, 1.0f, 9.0f * down), Fixed(2, MotionType::kStatic), 9.0f, false},
      {"1 kg on ground at 12 m/s", Dynamic(1, 1.0f, 12.0f * down), Fixed(2, MotionType::kStatic), 12.0f, true},
      {"ground first", Fixed(2, MotionType::kStatic), Dynamic(1, 1.0f, 12.0f * down), 12.0f, true},
      {"2 kg and 2 kg closing at 10 m/s", Dynamic(1, 2.0f, 5.0f * down), Dynamic(2, 2.0f, -5.0f * down), 10.0f, true},
      {"kinematic against static", Fixed(1, MotionType::kKinematic, 30.0f * down), Fixed(2, MotionType::kStatic), 0.0f,
       false},
      {"sliding along the ground", Dynamic(1, 1.0f, glm::vec3(20.0f, 0.0f, 0.0f)), Fixed(2, MotionType::kStatic), 0.0f,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(ImpactOf(c.a, c.b, kGroundContact.point, kGroundContact.normal), c.impact, 1e-3f) << c.name;
    SensorListener listener;
    listener.OnContactAdded(c.a, c.b, kGroundContact);
    ASSERT_EQ(listener.impactQueue.size(), c.recorded ? 1u : 0u) << c.name;
    if (c.recorded) {
      // The ids keep the order in which the contact was reported, so the ground comes first in
      // that row.
      EXPECT_EQ(listener.impactQueue[0].first, c.a.id);
      EXPECT_EQ(listener.impactQueue[0].second, c.b.id);
      EXPECT_NEAR(listener.impactQueue[0].impact, c.impact, 1e-3f);
    }
  }
}

TEST(SensorListenerTest, ImpactUsesThePointVelocityOfASpinningBody) {
  // A 1 kg wheel spinning at 20 rad/s about Z touches the ground 1 m below its centre: the
  // point moves sideways, not into the ground, so there is no impact.
  ContactBody wheel = Dynamic(1, 1.0f);
  wheel.angularVelocity = glm::vec3(0.0f, 0.0f, 20.0f);
  // The arm to the origin is (0, -1, 0), and spin cross arm gives (20, 0, 0), at right angles to
  // the normal.
  wheel.centreOfMass = glm::vec3(0.0f, 1.0f, 0.0f);
  EXPECT_NEAR(ImpactOf(wheel, Fixed(2, MotionType::kStatic), glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f)), 0.0f,
              1e-4f);
  // Touching at its side (1 m along X from the centre) the same spin moves the point along the normal at 20 m/s.
  EXPECT_NEAR(ImpactOf(wheel, Fixed(2, MotionType::kStatic), glm::vec3(1.0f, 1.0f, 0.0f), glm::vec3(0.0f, 1.0f, 0.0f)),
              20.0f, 1e-3f);
}

TEST(SensorListenerTest, ContactWithoutPointsGivesNoImpact) {
  SensorListener listener;
  // At 50 m/s this would be an impact of 50, so only the missing contact point keeps it out.
  listener.OnContactAdded(Dynamic(1, 1.0f, glm::vec3(0.0f, -50.0f, 0.0f)), Fixed(2, MotionType::kStatic), {});
  EXPECT_TRUE(listener.impactQueue.empty());
}

}  // namespace
}  // namespace qv
