// Vehicles: how a level's Vehicle entity and its Wheel children become a car, and how the car
// drives on a floor.
#include <gtest/gtest.h>

#include <glm/geometric.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "render/GlObjects.h"
#include "render/core/Mesh.h"
#include "sim/Vehicle.h"
#include "tests/sim/PhysicsTestScene.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

using test::PhysicsTestScene;

// Turns degrees into radians: Vehicle takes its steering angle in degrees, the constraint settings
// hold radians.
constexpr float kDegrees = 0.017453292f;

/// A car's four wheel centres in its frame, listed rear-right first so that sorting shows.
const std::vector<glm::vec3> kCarWheels = {
    {0.8f, -0.3f, 1.4f}, {-0.8f, -0.3f, -1.3f}, {-0.8f, -0.3f, 1.4f}, {0.8f, -0.3f, -1.3f}};

// MakeBox takes half extents, hence the 0.5. A centre other than zero shifts each vertex, giving a
// mesh that does not sit around its own origin.
std::shared_ptr<Mesh> BoxMesh(const glm::vec3& size, const glm::vec3& centre = glm::vec3(0.0f)) {
  const std::shared_ptr<Mesh> box = Mesh::MakeBox(0.5f * size, 1.0f);
  std::vector<Vertex> vertices = box->Vertices();
  for (Vertex& vertex : vertices) vertex.position += centre;
  return std::make_shared<Mesh>(std::move(vertices), box->Indices());
}

// A test adds entities, calls Build to turn them into bodies and vehicles, sets driver inputs
// through Drive, runs Frames and then reads Status, the entity transforms or the constraint
// itself. Settings on the Vehicle must be in place before Build; driver inputs may change at any
// time afterwards.
class VehicleTest : public ::testing::Test {
 protected:
  // Meshes are made here without a GL context, so they must not create GL objects.
  void SetUp() override { SetGlObjectsEnabled(false); }

  /// A 1200 kg car body (a 1.8 x 0.6 x 4 m box) with a Vehicle and one Wheel child per centre.
  Entity AddCar(const glm::vec3& at, const std::vector<glm::vec3>& wheels = kCarWheels, const Vehicle& settings = {},
                BodyType bodyType = BodyType::Dynamic) {
    const Entity car = t->scene.CreateEntity("Car", Transform{at});
    t->scene.registry.Emplace<MeshRenderer>(car).parts.push_back({BoxMesh({1.8f, 0.6f, 4.0f}), nullptr});
    PhysicsBody& body = t->scene.registry.Emplace<PhysicsBody>(car);
    body.type = bodyType;
    body.shape = BodyShape::Box;
    body.mass = 1200.0f;
    t->scene.registry.Emplace<Vehicle>(car, settings);
    // The names carry the index in the given list, which lets a test tell that order from the
    // sorted wheel order.
    for (size_t i = 0; i < wheels.size(); ++i) AddWheel(car, "Wheel" + std::to_string(i), wheels[i]);
    return car;
  }
  Entity AddWheel(Entity car, const std::string& name, const glm::vec3& position) {
    const Entity wheel = t->scene.CreateEntity(name, Transform{position});
    // A wheel counts for a car through two components: Wheel marks it, Parent says whose it is.
    // Its position is in the car's frame.
    t->scene.registry.Emplace<Wheel>(wheel);
    t->scene.registry.Emplace<Parent>(wheel, Parent{car});
    return wheel;
  }
  /// A static floor whose top is at y = 0, wide enough to drive on for seconds.
  Entity AddRoad() { return t->AddBox("Floor", BodyType::Static, {0, -0.5f, 0}, {400, 1, 400}); }
  // Records move or vanish when a body is removed or the level is built again, so a reference
  // taken from here must not be kept across either.
  std::vector<VehicleRecord>& Vehicles() { return t->world.ImplForTests().vehicles; }
  const VehicleConstraintSettings& Settings(size_t i = 0) { return Vehicles().at(i).constraint->Settings(); }
  std::vector<std::string> WheelNames(size_t i = 0) {
    std::vector<std::string> names;
    for (Entity wheel : Vehicles().at(i).wheelEntities)
      names.push_back(t->scene.registry.Get<NameComponent>(wheel).name);
    return names;
  }
  // Inputs stay as set until they are changed, so a test that wants to coast or brake has to put
  // forward back to 0 itself.
  Vehicle& Drive(Entity car) { return t->scene.registry.Get<Vehicle>(car); }
  VehicleTelemetry Status(Entity car) { return t->world.VehicleStatus(car); }
  /// The car's forward axis in the world.
  glm::vec3 Forward(Entity car) { return t->scene.registry.Get<Transform>(car).rotation * glm::vec3(0, 0, -1); }
  // Returns a number of fixed steps, not a time: the duration divided by the step length.
  float Seconds(float seconds) { return seconds / kFixedStep; }

  /// A fresh scene and world for the next case of a table.
  void Reset() {
    // The old scene and its world are destroyed here, so entities and references from an earlier
    // case are no longer usable, and the plain pointer must be taken anew.
    holder_ = std::make_unique<PhysicsTestScene>();
    t = holder_.get();
  }

  // Declared before the pointer below, because members are initialised in order and the pointer is
  // read from this one.
  std::unique_ptr<PhysicsTestScene> holder_ = std::make_unique<PhysicsTestScene>();
  PhysicsTestScene* t = holder_.get();
};

TEST_F(VehicleTest, WheelsAreOrderedAndGroupedFrontToBack) {
  // Wheels are sorted by axle from the front (-Z), then by x. Those ahead of the mean z steer and
  // form the front group, the rest the rear group. A group of two or more gets an anti-roll bar
  // between its first and last wheel. The rear group also gets a differential between the same
  // two, and with four-wheel drive the front one does too.
  struct Case {
    const char* name;
    std::vector<glm::vec3> wheels;
    bool fourWheelDrive;
    std::vector<std::string> order;  // wheel names in wheel order
    std::vector<bool> steers;        // by wheel order
    // The last number is the share of engine torque: 1 for a single differential, 0.5 each for
    // two, so the shares add up to 1. In the truck, 2 and 5 are the first and last of four rear
    // wheels and sit on different axles.
    std::vector<VehicleDifferential> differentials;
    std::vector<std::pair<int, int>> antiRollBars;
  } cases[] = {
      {"four-wheel car",
       kCarWheels,
       false,
       {"Wheel1", "Wheel3", "Wheel2", "Wheel0"},
       {true, true, false, false},
       {{2, 3, 3.42f, 0.5f, 1.4f, 1.0f}},
       {{0, 1}, {2, 3}}},
      {"four-wheel drive",
       kCarWheels,
       true,
       {"Wheel1", "Wheel3", "Wheel2", "Wheel0"},
       {true, true, false, false},
       {{0, 1, 3.42f, 0.5f, 1.4f, 0.5f}, {2, 3, 3.42f, 0.5f, 1.4f, 0.5f}},
       {{0, 1}, {2, 3}}},
      // 0.15 m apart along the car: one axle, ordered by x; the mean still splits front from rear,
      // and with no group of two there is neither a differential nor an anti-roll bar.
      {"one axle by 0.15 m",
       {{0.5f, 0, -0.075f}, {-0.5f, 0, 0.075f}},
       false,
       {"Wheel1", "Wheel0"},
       {false, true},
       {},
       {}},
      {"all at z 0",
       {{1.5f, 0, 0}, {-0.5f, 0, 0}, {0.5f, 0, 0}, {-1.5f, 0, 0}},
       false,
       {"Wheel3", "Wheel1", "Wheel2", "Wheel0"},
       {false, false, false, false},
       {{0, 3, 3.42f, 0.5f, 1.4f, 1.0f}},
       {{0, 3}}},
      // Axles at z -2, 1 and 2: the mean is 1/3, so only the first axle steers.
      {"six-wheeled truck",
       {{-1, 0, 2}, {1, 0, 1}, {-1, 0, -2}, {1, 0, 2}, {1, 0, -2}, {-1, 0, 1}},
       false,
       {"Wheel2", "Wheel4", "Wheel5", "Wheel1", "Wheel0", "Wheel3"},
       {true, true, false, false, false, false},
       {{2, 5, 3.42f, 0.5f, 1.4f, 1.0f}},
       {{0, 1}, {2, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With all wheels at z 0 the mean is 0 as well and no wheel lies ahead of it, so none steers
    // and all four belong to the rear group.
    Reset();
    Vehicle settings;
    settings.fourWheelDrive = c.fourWheelDrive;
    AddCar({0, 5, 0}, c.wheels, settings);
    t->Build();
    ASSERT_EQ(Vehicles().size(), 1u);
    EXPECT_EQ(WheelNames(), c.order);
    const VehicleConstraintSettings& s = Settings();
    ASSERT_EQ(s.wheels.size(), c.steers.size());
    for (size_t i = 0; i < c.steers.size(); ++i) {
      EXPECT_NEAR(s.wheels[i].maxSteerAngle, c.steers[i] ? 30 * kDegrees : 0.0f, 1e-6f) << "wheel " << i;
      // The hand brake acts on exactly the wheels that do not steer.
      EXPECT_EQ(s.wheels[i].maxHandBrakeTorque, c.steers[i] ? 0.0f : 4000.0f) << "wheel " << i;
    }
    ASSERT_EQ(s.differentials.size(), c.differentials.size());
    for (size_t i = 0; i < c.differentials.size(); ++i) {
      const VehicleDifferential &got = s.differentials[i], &want = c.differentials[i];
      EXPECT_EQ(got.leftWheel, want.leftWheel);
      EXPECT_EQ(got.rightWheel, want.rightWheel);
      EXPECT_FLOAT_EQ(got.differentialRatio, want.differentialRatio);
      EXPECT_FLOAT_EQ(got.leftRightSplit, want.leftRightSplit);
      EXPECT_FLOAT_EQ(got.limitedSlipRatio, want.limitedSlipRatio);
      EXPECT_FLOAT_EQ(got.engineTorqueRatio, want.engineTorqueRatio);
    }
    ASSERT_EQ(s.antiRollBars.size(), c.antiRollBars.size());
    for (size_t i = 0; i < c.antiRollBars.size(); ++i) {
      EXPECT_EQ(s.antiRollBars[i].leftWheel, c.antiRollBars[i].first);
      EXPECT_EQ(s.antiRollBars[i].rightWheel, c.antiRollBars[i].second);
      EXPECT_EQ(s.antiRollBars[i].stiffness, 1000.0f);
    }
  }
}

TEST_F(VehicleTest, EngineTurnsOnlyTheWheelsItsDifferentialsJoin) {
  struct Case {
    const char* name;
    std::vector<glm::vec3> wheels;
    bool fourWheelDrive;
    std::vector<bool> driven;  // by wheel order
  } cases[] = {
      {"rear-wheel drive", kCarWheels, false, {false, false, true, true}},
      {"four-wheel drive", kCarWheels, true, {true, true, true, true}},
      {"all at z 0", {{1.5f, 0, 0}, {-0.5f, 0, 0}, {0.5f, 0, 0}, {-1.5f, 0, 0}}, false, {true, false, false, true}},
      {"one front, one rear", {{0, 0, -1.3f}, {0, 0, 1.4f}}, false, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Vehicle settings;
    settings.fourWheelDrive = c.fourWheelDrive;
    // In the air no ground can turn a wheel, so any spin comes from the engine, and an undriven
    // wheel stays at exactly 0. With the wheels at z 0 only the two outer ones are joined; with
    // one wheel per group there is no differential, and full throttle turns nothing.
    const Entity car = AddCar({0, 100, 0}, c.wheels, settings);  // falling: no wheel touches anything
    t->Build();
    Drive(car).forward = 1;
    t->Frames(Seconds(0.5f));
    for (size_t i = 0; i < c.driven.size(); ++i) {
      const float spin = Vehicles()[0].constraint->Wheel(static_cast<int>(i)).angularVelocity;
      if (c.driven[i]) {
        EXPECT_GT(spin, 10.0f) << "wheel " << i;
      } else {
        EXPECT_EQ(spin, 0.0f) << "wheel " << i;
      }
    }
  }
}

TEST_F(VehicleTest, SettingsAreClampedIntoTheirRanges) {
  struct Case {
    const char* name;
    Vehicle vehicle;
    float steer, maxRpm, shiftUp, shiftDown, suspension, frequency, damping;
  };
  // Fields not listed keep their defaults, so a row tests only these five.
  auto make = [](float steer, float rpm, float suspension, float stiffness, float damping) {
    Vehicle v;
    v.steeringAngle = steer;
    v.maxRpm = rpm;
    v.suspension = suspension;
    v.stiffness = stiffness;
    v.damping = damping;
    return v;
  };
  // The shift points follow the clamped engine speed at 0.85 and 0.4 of it: 6000 gives 5100 and
  // 2400. A limit of 1500 is first raised to 2000, which gives 1700 and 800. Steering is held
  // between 0 and 80 degrees, and suspension, stiffness and damping do not go below 0.05, 0.1 and
  // 0.
  const Case cases[] = {
      {"defaults", Vehicle{}, 30, 6000, 5100, 2400, 0.3f, 1.5f, 0.5f},
      {"too far", make(100, 1500, 0.01f, 0.0f, -1.0f), 80, 2000, 1700, 800, 0.05f, 0.1f, 0.0f},
      {"negative steering", make(-10, 8000, 0.5f, 3.0f, 1.0f), 0, 8000, 6800, 3200, 0.5f, 3.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddCar({0, 5, 0}, kCarWheels, c.vehicle);
    t->Build();
    const VehicleConstraintSettings& s = Settings();
    // Wheel 0 is a front wheel after sorting; a rear one would show 0 whatever the setting.
    EXPECT_NEAR(s.wheels[0].maxSteerAngle, c.steer * kDegrees, 1e-6f);
    EXPECT_EQ(s.engine.maxRpm, c.maxRpm);
    EXPECT_NEAR(s.transmission.shiftUpRpm, c.shiftUp, 1e-2f);
    EXPECT_NEAR(s.transmission.shiftDownRpm, c.shiftDown, 1e-2f);
    EXPECT_NEAR(s.maxPitchRollAngle, 30 * kDegrees, 1e-6f);
    for (const VehicleWheelSettings& wheel : s.wheels) {
      EXPECT_EQ(wheel.suspensionMinLength, 0.0f);
      EXPECT_FLOAT_EQ(wheel.suspensionMaxLength, c.suspension);
      EXPECT_FLOAT_EQ(wheel.suspensionFrequency, c.frequency);
      EXPECT_FLOAT_EQ(wheel.suspensionDamping, c.damping);
    }
    // The attachment sits half the suspension above the wheel's centre.
    EXPECT_NEAR(s.wheels[0].position.y, -0.3f + 0.5f * c.suspension, 1e-5f);
  }
}

TEST_F(VehicleTest, WheelSizeComesFromItsMesh) {
  // The radius is half the 0.7 m height, not half the 0.68 m length, and the width is the x size
  // times the x scale: 0.3 x 2 = 0.6. A mesh shifted by 0.1 moves the wheel centre from 0.8 to
  // 0.9. Without a usable mesh the size is 0.35 by 0.25.
  struct Case {
    const char* name;
    std::shared_ptr<Mesh> mesh;  // null: no MeshRenderer
    glm::vec3 scale;
    float radius, width;
    glm::vec3 centre;  // wheel centre in the car frame
  } cases[] = {
      {"no mesh", nullptr, glm::vec3(1), 0.35f, 0.25f, {0.8f, -0.3f, 1.4f}},
      {"0.7 tall, 0.68 long, 0.3 wide", BoxMesh({0.3f, 0.7f, 0.68f}), glm::vec3(1), 0.35f, 0.3f, {0.8f, -0.3f, 1.4f}},
      {"scaled", BoxMesh({0.3f, 0.7f, 0.68f}), {2, 1, 1}, 0.35f, 0.6f, {0.8f, -0.3f, 1.4f}},
      {"off-centre mesh", BoxMesh({0.3f, 0.7f, 0.7f}, {0.1f, 0, 0}), glm::vec3(1), 0.35f, 0.3f, {0.9f, -0.3f, 1.4f}},
      // A mesh without vertices has no size to give.
      {"empty mesh",
       std::make_shared<Mesh>(std::vector<Vertex>{}, std::vector<uint32_t>{}),
       glm::vec3(1),
       0.35f,
       0.25f,
       {0.8f, -0.3f, 1.4f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // This wheel is at the front, so the measured one, at z 1.4, sorts to index 1.
    const Entity car = AddCar({0, 5, 0}, {{-0.8f, -0.3f, -1.3f}});
    const Entity wheel = AddWheel(car, "Measured", {0.8f, -0.3f, 1.4f});
    t->scene.registry.Get<Transform>(wheel).scale = c.scale;
    if (c.mesh) t->scene.registry.Emplace<MeshRenderer>(wheel).parts.push_back({c.mesh, nullptr});
    t->Build();
    ASSERT_EQ(Vehicles().size(), 1u);
    const VehicleWheelSettings& measured = Settings().wheels[1];  // the rear wheel
    EXPECT_NEAR(measured.radius, c.radius, 1e-5f);
    EXPECT_NEAR(measured.width, c.width, 1e-5f);
    EXPECT_NEAR(measured.position.x, c.centre.x, 1e-5f);
    EXPECT_NEAR(measured.position.z, c.centre.z, 1e-5f);
    EXPECT_EQ(Vehicles()[0].wheelScales[1], c.scale);
  }
}

TEST_F(VehicleTest, TyreRuleScalesFrictionByGripLoadAndHandBrake) {
  // Without the hand brake the factors are 10 along the wheel and 1 across it, or 1.2 across for
  // rear wheels, all times grip. The hand brake moves a rear wheel's factors in a straight line
  // towards 0.8 and 0.36: at 0.5 they are 5.4 and 0.78, so with load 50 the limits are 5.4 x 0.9 x
  // 50 = 243 and 0.78 x 0.7 x 50 = 27.3. Front wheels ignore it.
  struct Case {
    float grip, handBrake;
    bool rear;
    float longitudinal, lateral;  // times friction times load
  } cases[] = {
      {1, 0, false, 10, 1},         {1, 0, true, 10, 1.2f},  {2, 0, true, 20, 2.4f},    {0, 0, true, 0, 0},
      {1, 0.5f, true, 5.4f, 0.78f}, {1, 0.5f, false, 10, 1}, {1, 3, true, 0.8f, 0.36f},  // the hand brake counts at
                                                                                         // most 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "grip " << c.grip << " hand brake " << c.handBrake << " rear " << c.rear);
    VehicleTireImpulse rule;
    rule.grip = c.grip;
    rule.handBrake = std::make_shared<float>(c.handBrake);
    rule.rearWheels = {2, 3};
    // Starting at -1 shows whether the rule wrote both outputs, even where the expected value is
    // 0.
    float longitudinal = -1, lateral = -1;
    const float load = 50, fl = 0.9f, ft = 0.7f;
    rule(c.rear ? 2 : 0, longitudinal, lateral, load, fl, ft, 0.1f, 0.1f, kFixedStep);
    EXPECT_NEAR(longitudinal, c.longitudinal * fl * load, 1e-3f);
    EXPECT_NEAR(lateral, c.lateral * ft * load, 1e-3f);
  }
}

TEST_F(VehicleTest, NegativeGripTransmitsNothing) {
  Vehicle settings;
  settings.grip = -2;
  AddCar({0, 5, 0}, kCarWheels, settings);
  t->Build();
  // The created vehicle's tyre rule keeps the grip cut to 0.
  const VehicleTireImpulse* rule = Vehicles()[0].constraint->TireMaxImpulse().target<VehicleTireImpulse>();
  // target() gives null if the stored callable has another type, so this must hold before the rule
  // is read.
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->grip, 0.0f);
  EXPECT_EQ(rule->rearWheels, (std::unordered_set<int>{2, 3}));
  // Compares the pointers, not the values: the rule and the vehicle record share one number, so a
  // change made through the record reaches the tyres without replacing the rule.
  EXPECT_EQ(rule->handBrake.get(), Vehicles()[0].handBrake.get());
}

TEST_F(VehicleTest, CarsThatCannotBeMadeSayWhy) {
  const struct Case {
    const char* name;
    std::optional<BodyType> bodyType;  // none: no PhysicsBody
    int wheels;
    const char* message;
  } cases[] = {
      {"static body", BodyType::Static, 4, "Vehicle 'Car' needs a Dynamic body"},
      {"no body", std::nullopt, 4, "Vehicle 'Car' needs a Dynamic body"},
      {"one wheel", BodyType::Dynamic, 1, "Vehicle 'Car' has 1 wheels (tick Wheel on its wheel children)"},
      {"no wheels", BodyType::Dynamic, 0, "Vehicle 'Car' has 0 wheels (tick Wheel on its wheel children)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const std::vector<glm::vec3> wheels(kCarWheels.begin(), kCarWheels.begin() + c.wheels);
    const Entity car = AddCar({0, 5, 0}, wheels, {}, c.bodyType.value_or(BodyType::Dynamic));
    // AddCar gives each car a body, so the row without one takes it away again before Build.
    if (!c.bodyType) t->scene.registry.Remove<PhysicsBody>(car);
    // A wheel of another entity is not this car's.
    const Entity other = t->scene.CreateEntity("Other");
    // If wheels were counted without regard to their parent, the one-wheel row would find two,
    // which is enough for a vehicle.
    AddWheel(other, "Stray", {0, 0, 0});
    // Must exist before Build, which is when the messages are printed.
    test::CaptureStderr capture;
    t->Build();
    EXPECT_NE(capture.Text().find(c.message), std::string::npos) << capture.Text();
    // The number of bodies is read from the world because it depends on the row; the number of
    // vehicles must be 0 in each.
    EXPECT_NE(capture.Text().find("Physics: " + std::to_string(t->world.BodyCount()) + " bodies, 0 vehicles"),
              std::string::npos);
    EXPECT_TRUE(Vehicles().empty());
    EXPECT_FALSE(Status(car).valid);
  }
}

TEST_F(VehicleTest, TelemetryOfAnEntityWithoutAVehicleIsEmpty) {
  t->AddFloor();
  const Entity crate = t->AddBox("Crate", BodyType::Dynamic, {0, 2, 0});
  t->Build();
  // One entity has a body but no Vehicle, the other is no entity at all; both give the same empty
  // answer.
  for (Entity entity : {crate, kNullEntity}) {
    const VehicleTelemetry status = Status(entity);
    EXPECT_FALSE(status.valid);
    EXPECT_EQ(status.speed, 0.0f);
    EXPECT_EQ(status.rpm, 0.0f);
    EXPECT_EQ(status.gear, 0);
    EXPECT_EQ(status.wheelsOnGround, 0);
    EXPECT_EQ(status.wheelCount, 0);
  }
}

TEST_F(VehicleTest, CarComesToRestOnItsSuspension) {
  AddRoad();
  const Entity car = AddCar({0, 1.2f, 0});
  test::CaptureStderr capture;
  t->Build();
  // The bodies are the floor and the car. The four wheels are part of the vehicle and add none.
  EXPECT_NE(capture.Text().find("Physics: 2 bodies, 1 vehicles"), std::string::npos);
  t->Frames(Seconds(3));
  const VehicleTelemetry status = Status(car);
  EXPECT_TRUE(status.valid);
  EXPECT_EQ(status.wheelCount, 4);
  EXPECT_EQ(status.wheelsOnGround, 4);
  EXPECT_NEAR(status.speed, 0.0f, 0.05f);
  // Without driver input the gearbox stays in neutral.
  EXPECT_EQ(status.gear, 0);
  const Transform& pose = t->scene.registry.Get<Transform>(car);
  EXPECT_LT(glm::length(Forward(car) - glm::vec3(0, 0, -1)), 0.02f);  // level, facing -Z
  // The wheel bottoms (0.3 + 0.35 below the body centre, give or take the suspension's 0.15)
  // stand on the floor; the body itself does not touch it.
  EXPECT_GT(pose.position.y, 0.3f + 0.35f - 0.15f);
  EXPECT_LT(pose.position.y, 0.3f + 0.35f + 0.15f);
  EXPECT_NEAR(pose.position.x, 0.0f, 0.01f);
  EXPECT_NEAR(pose.position.z, 0.0f, 0.2f);  // the wheels roll freely; landing may nudge it
  for (int i = 0; i < 4; ++i) {
    const WheelState& wheel = Vehicles()[0].constraint->Wheel(i);
    // A length strictly inside the travel of 0 to 0.3 m means the springs carry the car: they are
    // neither fully pressed in nor hanging at full length.
    EXPECT_GT(wheel.suspensionLength, 0.0f) << "wheel " << i;
    EXPECT_LT(wheel.suspensionLength, 0.3f) << "wheel " << i;
    // The wheels must find the floor and not the body of their own car.
    EXPECT_EQ(wheel.contactBody, t->world.FindBody(t->scene.FindEntity("Floor"))->bodyId);
  }
}

TEST_F(VehicleTest, ForwardAcceleratesAlongMinusZAndShiftsUp) {
  AddRoad();
  const Entity car = AddCar({0, 1.0f, 15});
  t->Build();
  // Gives the car a second to drop and settle on its springs before it is driven.
  t->Frames(Seconds(1));
  Drive(car).forward = 1;
  int highestGear = 0;
  float lastRpm = 0;
  for (int frame = 0; frame < Seconds(4); ++frame) {
    t->Frames(1);
    const VehicleTelemetry status = Status(car);
    highestGear = std::max(highestGear, status.gear);
    lastRpm = status.rpm;
    // Checked after each step, so a gear change may not push the engine below 1000 or above its
    // limit of 6000 even for a moment.
    ASSERT_GE(status.rpm, 1000.0f);
    ASSERT_LE(status.rpm, 6000.0f);
  }
  const VehicleTelemetry status = Status(car);
  EXPECT_GT(status.speed, 10.0f);
  EXPECT_GE(highestGear, 2);
  EXPECT_GT(lastRpm, 2000.0f);
  const Transform& pose = t->scene.registry.Get<Transform>(car);
  // The car starts at z 15, so a negative z means that it has covered more than 15 m.
  EXPECT_LT(pose.position.z, 15.0f - 15.0f);
  EXPECT_NEAR(pose.position.x, 0.0f, 0.5f);
  EXPECT_EQ(status.wheelsOnGround, 4);
  EXPECT_GT(Forward(car).y, -0.1f);  // still upright, nose not dug in
}

TEST_F(VehicleTest, BrakeStopsTheCar) {
  AddRoad();
  const Entity car = AddCar({0, 1.0f, 15});
  t->Build();
  Drive(car).forward = 1;
  t->Frames(Seconds(3));
  ASSERT_GT(Status(car).speed, 8.0f);
  // Inputs persist, so the throttle must be released or the engine would go on pulling against the
  // brake.
  Drive(car).forward = 0;
  Drive(car).brake = 1;
  t->Frames(Seconds(2.5f));
  EXPECT_NEAR(Status(car).speed, 0.0f, 0.1f);
  const float z = t->scene.registry.Get<Transform>(car).position.z;
  t->Frames(Seconds(1));
  EXPECT_NEAR(t->scene.registry.Get<Transform>(car).position.z, z, 0.05f);  // held, not creeping
}

TEST_F(VehicleTest, ReverseDrivesBackwards) {
  AddRoad();
  const Entity car = AddCar({0, 1.0f, 0});
  t->Build();
  Drive(car).forward = -1;
  t->Frames(Seconds(2));
  EXPECT_LT(Status(car).gear, 0);
  // Speed is signed along the car's forward axis, so reversing reads as negative, while the car
  // itself moves towards +Z.
  EXPECT_LT(Status(car).speed, -2.0f);
  EXPECT_GT(t->scene.registry.Get<Transform>(car).position.z, 1.0f);
}

TEST_F(VehicleTest, SteeringTurnsTheCarAndTheFrontWheels) {
  AddRoad();
  const Entity car = AddCar({0, 1.0f, 10});
  t->Build();
  t->Frames(Seconds(1));
  Drive(car).forward = 0.5f;
  Drive(car).right = 1;
  t->Frames(Seconds(2));
  // Driving along -Z and steering right turns the nose towards +X.
  EXPECT_GT(Forward(car).x, 0.3f);
  EXPECT_GT(t->scene.registry.Get<Transform>(car).position.x, 1.0f);
  // The wheel entities show it: front axles turned by the steering angle, rear ones straight
  // (spinning about the axle does not move the axle).
  const std::vector<Entity>& wheels = Vehicles()[0].wheelEntities;
  for (int i = 0; i < 4; ++i) {
    const glm::vec3 axle = t->scene.registry.Get<Transform>(wheels[i]).rotation * glm::vec3(1, 0, 0);
    // The angle is measured against the car's own x axis. Rounding can leave axle.x slightly above
    // 1, where acos gives NaN, hence the clamp.
    const float angle = std::acos(std::clamp(axle.x, -1.0f, 1.0f));
    EXPECT_NEAR(angle, i < 2 ? 30 * kDegrees : 0.0f, 1e-3f) << "wheel " << i;
    if (i < 2) {
      // The angle alone has no sign. For a 30 degree right turn the axle is about (0.87, 0, 0.5),
      // for a left turn z would be negative.
      EXPECT_GT(axle.z, 0.0f) << "turned right";
    }
  }
}

TEST_F(VehicleTest, WheelEntitiesFollowSpinAndSuspensionInTheirParentsSpace) {
  AddRoad();
  const Entity car = AddCar({0, 1.0f, 10});
  t->Build();
  t->Frames(Seconds(2));
  const VehicleRecord& record = Vehicles()[0];
  for (int i = 0; i < 4; ++i) {
    // At rest: the wheel hangs below its attachment by the suspension length, where it was put
    // along x and z, in the car's space.
    const Transform& wheel = t->scene.registry.Get<Transform>(record.wheelEntities[i]);
    const VehicleWheelSettings& settings = Settings().wheels[i];
    // The attachment is at y -0.15 by default, so a suspension length of 0.15 puts the wheel back
    // at the -0.3 where it was placed.
    EXPECT_NEAR(wheel.position.y, settings.position.y - record.constraint->Wheel(i).suspensionLength, 1e-4f);
    EXPECT_NEAR(wheel.position.x, settings.position.x, 1e-4f);
    EXPECT_NEAR(wheel.position.z, settings.position.z, 1e-4f);
    EXPECT_NEAR(wheel.scale.x, 1.0f, 1e-4f);
  }
  Drive(car).forward = 1;
  t->Frames(Seconds(1));
  // A reference, so the second reading below sees the pose after the extra step; the first
  // direction is copied out before it. Wheel 3 is at the rear and therefore driven.
  const Transform& wheel = t->scene.registry.Get<Transform>(record.wheelEntities[3]);
  const glm::vec3 upBefore = wheel.rotation * glm::vec3(0, 1, 0);
  t->Frames(1);
  const glm::vec3 upAfter = wheel.rotation * glm::vec3(0, 1, 0);
  // Rolling forward, the top of the wheel moves forward: a turn about -X, a few degrees a frame.
  const float turn = glm::dot(glm::cross(upBefore, upAfter), glm::vec3(1, 0, 0));
  EXPECT_LT(turn, -0.01f);
  EXPECT_GT(record.constraint->Wheel(3).angularVelocity, 1.0f);
}

TEST_F(VehicleTest, SleepingCarWakesOnlyWhenDriven) {
  AddRoad();
  const Entity car = AddCar({0, 1.0f, 0});
  t->Build();
  t->Frames(Seconds(5));
  // Whether Bullet still simulates the body is what tells sleep from merely standing still.
  btRigidBody& body = *t->Body(car);
  ASSERT_FALSE(body.isActive()) << "a car resting on its wheels falls asleep";
  const glm::vec3 rested = t->scene.registry.Get<Transform>(car).position;
  t->Frames(Seconds(1));
  EXPECT_FALSE(body.isActive());
  // Exact equality holds only if a sleeping car's pose is left alone, with no drift from the
  // springs.
  EXPECT_EQ(t->scene.registry.Get<Transform>(car).position, rested);

  // Changing the input is all the test does; the next step has to notice it and wake the body.
  Drive(car).forward = 1;
  t->Frames(1);
  EXPECT_TRUE(body.isActive());
  t->Frames(Seconds(1));
  EXPECT_LT(t->scene.registry.Get<Transform>(car).position.z, rested.z - 0.5f);
}

TEST_F(VehicleTest, HandBrakeLocksTheRearWheels) {
  AddRoad();
  const Entity car = AddCar({0, 1.0f, 0});
  t->Build();
  t->Frames(Seconds(1));
  Drive(car).handBrake = 1;
  // The rear wheels are both the driven and the hand-braked ones, so the brake has to win against
  // full throttle on the same wheels.
  Drive(car).forward = 1;
  t->Frames(Seconds(1));
  // Running the steps copies the driver's input into the number that the tyre rule shares.
  EXPECT_EQ(*Vehicles()[0].handBrake, 1.0f);
  for (int i = 2; i < 4; ++i)
    EXPECT_NEAR(Vehicles()[0].constraint->Wheel(i).angularVelocity, 0.0f, 0.5f) << "wheel " << i;
}

TEST_F(VehicleTest, HandBrakeHoldsACarOnASlope) {
  // A 10 degree ramp rising towards -Z; the car faces up it.
  const Entity ramp = t->AddBox("Ramp", BodyType::Static, {0, -0.5f, 0}, {40, 1, 40});
  t->scene.registry.Get<Transform>(ramp).rotation = glm::angleAxis(10 * kDegrees, glm::vec3(1, 0, 0));
  const Entity car = AddCar({0, 1.5f, 0});
  // The car gets the ramp's tilt, so all four wheels meet the surface together instead of the nose
  // or tail landing first.
  t->scene.registry.Get<Transform>(car).rotation = glm::angleAxis(10 * kDegrees, glm::vec3(1, 0, 0));
  // Set before Build, so the car is held from the first step and cannot start to roll while it
  // settles.
  Drive(car).handBrake = 1;
  t->Build();
  t->Frames(Seconds(2));
  ASSERT_EQ(Status(car).wheelsOnGround, 4);
  const glm::vec3 parked = t->scene.registry.Get<Transform>(car).position;
  t->Frames(Seconds(2));
  EXPECT_LT(glm::length(t->scene.registry.Get<Transform>(car).position - parked), 0.05f);

  // Releasing the brake shows that the slope is steep enough to move the car, so it was the hand
  // brake that kept it parked.
  Drive(car).handBrake = 0;
  t->Frames(Seconds(2));
  EXPECT_GT(t->scene.registry.Get<Transform>(car).position.z, parked.z + 0.5f) << "rolls back down";
}

TEST_F(VehicleTest, BodyNeverTiltsFarBeyondThirtyDegrees) {
  struct Case {
    const char* name;
    glm::vec3 spin;  // rad/s
  } cases[] = {{"roll", {0, 0, 6}}, {"pitch", {-6, 0, 0}}, {"roll and pitch", {4, 0, -4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const Entity car = AddCar({0, 30, 0});  // in the air: nothing else holds it
    t->Build();
    // The body exists only after Build, so the spin is set on it directly here.
    t->Body(car)->setAngularVelocity(ToBt(c.spin));
    float steepest = 0.0f;
    for (int frame = 0; frame < Seconds(1); ++frame) {
      t->Frames(1);
      const glm::vec3 up = t->scene.registry.Get<Transform>(car).rotation * glm::vec3(0, 1, 0);
      // The y part of the body's up axis is the cosine of its tilt, which measures roll and pitch
      // together. At 6 rad/s a free body would turn about 344 degrees in the second.
      steepest = std::max(steepest, std::acos(std::clamp(up.y, -1.0f, 1.0f)));
    }
    // Unchecked, the spin would turn it over within the second.
    EXPECT_LT(steepest, 36 * kDegrees);
    // The lower bound shows that the car did reach the limit, rather than the spin having died
    // away early.
    EXPECT_GT(steepest, 25 * kDegrees);
  }
}

TEST_F(VehicleTest, RemovingTheBodyOrClearingTheWorldRemovesTheVehicle) {
  AddRoad();
  const Entity first = AddCar({-5, 1.0f, 0});
  const Entity second = AddCar({5, 1.0f, 0});
  t->Build();
  ASSERT_EQ(Vehicles().size(), 2u);
  // Built from the last Vehicle to the first.
  EXPECT_EQ(Vehicles()[0].entity, second);
  // A weak pointer watches the constraint without keeping it alive; a shared one would hide
  // whether the world has let go of it.
  const std::weak_ptr<VehicleConstraint> removed = Vehicles()[0].constraint;
  t->world.RemoveBody(second);
  EXPECT_TRUE(removed.expired());
  ASSERT_EQ(Vehicles().size(), 1u);
  EXPECT_EQ(Vehicles()[0].entity, first);
  EXPECT_FALSE(Status(second).valid);
  t->Frames(10);  // the world no longer runs the removed car

  const std::weak_ptr<VehicleConstraint> kept = Vehicles()[0].constraint;
  t->Build();  // a new level start clears and makes them again (both: the entities remain)
  EXPECT_TRUE(kept.expired());
  EXPECT_EQ(Vehicles().size(), 2u);
}

TEST_F(VehicleTest, InactiveVehicleLeavesTheSimulationAndComesBack) {
  AddRoad();
  const Entity car = AddCar({0, 1.0f, 0});
  t->Build();
  t->Frames(Seconds(1));
  // The record stays in the list with its flag cleared, so the same vehicle can be switched on
  // again.
  t->world.ImplForTests().SetVehicleActive(car, false);
  EXPECT_FALSE(Vehicles()[0].active);
  // Without its wheels the body drops onto the floor.
  t->Frames(Seconds(1));
  // The body box is 0.6 m high, so lying on the floor its centre is at 0.3. On its wheels it
  // stands at 0.5 or more.
  EXPECT_LT(t->scene.registry.Get<Transform>(car).position.y, 0.35f);
  t->world.ImplForTests().SetVehicleActive(car, true);
  Drive(car).forward = 1;
  t->Frames(Seconds(2));
  EXPECT_TRUE(Vehicles()[0].active);
  // The wheels have to lift the body off the floor again before it can drive.
  EXPECT_GT(t->scene.registry.Get<Transform>(car).position.y, 0.4f);
  EXPECT_GT(Status(car).speed, 2.0f);
}

TEST_F(VehicleTest, KinematicForTheNetworkAndBackDrivesAgain) {
  AddRoad();
  const Entity car = AddCar({0, 1.0f, 0});
  t->Build();
  t->Frames(Seconds(1));
  // Making the body kinematic also switches the vehicle off, and restoring it switches it back on.
  t->world.MakeKinematic(car);
  EXPECT_FALSE(Vehicles()[0].active);
  // Another peer moves it: it follows its entity instead of driving.
  t->scene.registry.Get<Transform>(car).position = {0, 2, 5};
  t->Frames(Seconds(0.5f));
  EXPECT_NEAR(t->Body(car)->getCenterOfMassPosition().z(), 5.0f, 0.01f);
  t->world.RestoreDynamic(car);
  EXPECT_TRUE(Vehicles()[0].active);
  // The car was left at a height of 2 m, so it needs time to fall and settle before the throttle.
  t->Frames(Seconds(1));
  Drive(car).forward = 1;
  t->Frames(Seconds(2));
  EXPECT_GT(Status(car).speed, 2.0f);
  EXPECT_EQ(Status(car).wheelsOnGround, 4);
}

TEST_F(VehicleTest, NumbersThatAreNotFiniteNeverReachTheWorld) {
  t->AddFloor();
  Vehicle settings;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Clamping alone cannot be relied on for these: comparisons with NaN are false. The engine
  // torque falls back to 500 and the suspension to 0.3, each with its own message.
  settings.engineTorque = nan;
  settings.suspension = std::numeric_limits<float>::infinity();
  settings.grip = nan;
  const Entity car = AddCar({0, 1.0f, 0}, kCarWheels, settings);
  test::CaptureStderr capture;
  t->Build();
  EXPECT_NE(capture.Text().find("Vehicle 'Car': its engine torque is not a finite number; using 500"),
            std::string::npos);
  EXPECT_NE(capture.Text().find("Vehicle 'Car': its suspension is not a finite number; using 0.3"), std::string::npos);
  EXPECT_EQ(Settings().engine.maxTorque, 500.0f);
  EXPECT_FLOAT_EQ(Settings().wheels[0].suspensionMaxLength, 0.3f);

  // Driver inputs are read while the world runs, so they are set after Build, unlike the settings
  // above.
  Drive(car).forward = nan;
  Drive(car).right = nan;
  Drive(car).brake = nan;
  Drive(car).handBrake = nan;
  t->Frames(Seconds(2));
  const std::string log = capture.Text();
  const std::string warning = "Vehicle 'Car': a driver input is not a number; it counts as 0";
  ASSERT_NE(log.find(warning), std::string::npos);
  // The first and the last match are the same, so four bad inputs over two seconds of steps give a
  // single warning.
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << "said once";
  EXPECT_EQ(*Vehicles()[0].handBrake, 0.0f);
  const Transform& pose = t->scene.registry.Get<Transform>(car);
  EXPECT_TRUE(IsFinite(pose.position) && IsFinite(pose.rotation));
  // With the fallbacks in place the car stands on its wheels like any other.
  EXPECT_EQ(Status(car).wheelsOnGround, 4);
}

}  // namespace
}  // namespace qv
