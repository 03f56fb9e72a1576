// The Entity members that drive the simulation as scripts use them: body pushes and locks,
// break requests, the vehicle table and driver input, navigation without a mesh, particles,
// shape-key overrides and the entity's own sound, with their neutral values and refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "render/GlObjects.h"
#include "tests/script/ScriptFixture.h"
#include "tests/sim/PhysicsTestScene.h"

namespace qv {
namespace {

using test::ScriptFixture;

// Runs Entity members from Lua and checks what they leave in components, in the physics world or
// in the request queue. Tests add their entities first, then call Start, or StartWithPhysics when
// bodies must exist, and only then run script lines. Script vectors have z up and engine vectors y
// up, so (x, y, z) in a script is (x, z, -y) in the engine. Non-finite numbers are refused with
// one line in ErrorLines, wrong kinds of required arguments raise an error, and calls on an entity
// without the needed component do nothing or return a neutral value.
class LuaEntitySimTest : public ::testing::Test, public ScriptFixture {
 protected:
  LuaEntitySimTest() { SetGlObjectsEnabled(false); }
  Entity AddBox(const char* name, BodyType type, const glm::vec3& position, const glm::vec3& size = glm::vec3(1.0f)) {
    return test::AddBoxBody(scene, name, type, position, size);
  }
  // Call this after the scene is filled. The physics service is set before Start, and world
  // transforms are updated before StartLevel receives the scene, so children have their places by
  // then.
  void StartWithPhysics() {
    context.services.physics = &physics;
    scene.UpdateWorldTransforms();
    physics.StartLevel(scene);
    Start();
  }
  glm::vec3 Vec(const std::string& expression) { return Eval<glm::vec3>(expression); }
  PhysicsWorld physics;
};

TEST_F(LuaEntitySimTest, BodiesTakeImpulsesVelocitiesLocksAndSwitches) {
  const Entity ball = AddBox("Ball", BodyType::Dynamic, {0, 5, 0});
  const Entity wall = AddBox("Wall", BodyType::Static, {5, 0, 0});
  StartWithPhysics();
  ASSERT_FALSE(RunLua("b, w = find('Ball'), find('Wall') b.velocity = vec3(1, 2, 3)"));
  const glm::vec3 v = Vec("b.velocity");
  EXPECT_LT(glm::length(v - glm::vec3(1, 2, 3)), 1e-4f);
  // The script's (1, 2, 3) is (1, 3, -2) here: script z goes to engine y, and script y to engine
  // -z. Reading the velocity back through Lua alone would not notice a conversion missing in both
  // directions.
  EXPECT_LT(glm::length(physics.Velocity(ball) - glm::vec3(1, 3, -2)), 1e-4f);  // engine axes
  ASSERT_FALSE(RunLua("b:impulse(0, 0, 2)"));                                   // 1 kg: 2 m/s more upwards
  EXPECT_NEAR(Vec("b.velocity").z, 5.0f, 1e-3f);
  // Neither call raises an error on the static body, so a script need not know the body type
  // before it pushes.
  ASSERT_FALSE(RunLua("w:impulse(0, 0, 50) w.velocity = vec3(9, 9, 9)"));  // static: untouched
  EXPECT_EQ(Vec("w.velocity"), glm::vec3(0.0f));
  // Non-finite pushes are refused with a report; a body never turns NaN.
  ASSERT_FALSE(RunLua("b.velocity = vec3(0/0, 0, 0) b:impulse(math.huge, 0, 0)"));
  EXPECT_NEAR(Vec("b.velocity").z, 5.0f, 1e-3f);
  EXPECT_EQ(ErrorLines().size(), 2u);

  struct Row {
    const char* value;
    const char* reads;
    Lock2D stored;
  } rows[] = {
      {"true", "plane", Lock2D::Plane},    {"'fixed'", "fixed", Lock2D::Fixed}, {"'off'", "false", Lock2D::None},
      {"'plane'", "plane", Lock2D::Plane}, {"nil", "false", Lock2D::None},      {"'fixed'", "fixed", Lock2D::Fixed},
      {"5", "false", Lock2D::None},        {"'planar'", "false", Lock2D::None},
  };
  // The rows share one body, and a lock is in place before 'off', nil and 5, so each of these is
  // seen to clear it. The number 5 clears without a report, while the unknown text 'planar'
  // reports as well.
  for (const Row& row : rows) {
    ASSERT_FALSE(RunLua(std::string("b.lock_2d = ") + row.value)) << row.value;
    EXPECT_EQ(Eval<std::string>("tostring(b.lock_2d)"), row.reads) << row.value;
    EXPECT_EQ(scene.registry.Get<PhysicsBody>(ball).lock2d, row.stored) << row.value;
  }
  const auto errors = ErrorLines();
  // ErrorLines keeps growing through the test: two lines from the refused pushes above and one
  // from 'planar'.
  ASSERT_EQ(errors.size(), 3u);  // only the unknown text
  EXPECT_EQ(errors[2].rfind("Script lock_2d: use \"plane\", \"fixed\" or false, not \"planar\"", 0), 0u) << errors[2];
  EXPECT_EQ(Eval<std::string>("tostring(find('Wall').lock_2d)"), "false");

  ASSERT_FALSE(RunLua("b:set_physics(false)"));
  // Switching physics off takes the body out of the simulation but keeps its record, so FindBody
  // still returns it and it can be added again.
  EXPECT_FALSE(physics.FindBody(ball)->added);
  ASSERT_FALSE(RunLua("b:set_physics(true)"));
  EXPECT_TRUE(physics.FindBody(ball)->added);
  for (const char* wrong : {"b:set_physics()", "b:impulse(1, 2)", "b.velocity = 3", "b:set_physics(1)"}) {
    EXPECT_TRUE(RunLua(wrong)) << wrong;
  }
  (void)wall;
}

TEST_F(LuaEntitySimTest, BreakApartQueuesARequestWithTheForce) {
  const Entity vase = scene.CreateEntity("Vase", Transform{{1, 2, 3}});
  scene.registry.Emplace<Breakable>(vase);
  scene.CreateEntity("Rock");
  Start();
  // Without a Breakable the call returns false and queues nothing.
  EXPECT_FALSE(Eval<bool>("find('Rock'):break_apart()"));
  EXPECT_FALSE(Eval<bool>("find('Vase').broken"));
  EXPECT_TRUE(Eval<bool>("find('Vase'):break_apart()"));
  EXPECT_TRUE(Eval<bool>("find('Vase'):break_apart(vec3(1, 2, 3), 50)"));
  EXPECT_TRUE(Eval<bool>("find('Vase'):break_apart('here', 70)"));  // a point of another kind is absent
  EXPECT_FALSE(Eval<bool>("find('Vase'):break_apart(vec3(0/0, 0, 0))"));
  EXPECT_FALSE(Eval<bool>("find('Vase').broken"));  // the break itself comes later
  // Four calls were made on the vase, but the one with a NaN point returned false and must leave
  // no request behind.
  ASSERT_EQ(context.requests.breaks.size(), 3u);
  EXPECT_EQ(context.requests.breaks[0].entity, vase);
  // The default point is already in engine space and is taken unchanged. The point given in the
  // next request has the same numbers but comes from a script, so it turns into (1, 3, -2).
  EXPECT_EQ(context.requests.breaks[0].point, glm::vec3(1, 2, 3));  // its own place, engine space
  // With no force given, 200 is used.
  EXPECT_FLOAT_EQ(context.requests.breaks[0].force, 200.0f);
  EXPECT_EQ(context.requests.breaks[1].point, glm::vec3(1, 3, -2));
  EXPECT_FLOAT_EQ(context.requests.breaks[1].force, 50.0f);
  EXPECT_FLOAT_EQ(context.requests.breaks[2].force, 70.0f);
  // No simulation runs in this test, so the flag is set by hand to show that broken reads the
  // component.
  scene.registry.Get<Breakable>(vase).broken = true;
  EXPECT_TRUE(Eval<bool>("find('Vase').broken"));
}

TEST_F(LuaEntitySimTest, VehicleTableAndStoredDriverInput) {
  AddBox("Floor", BodyType::Static, {0, -0.5f, 0}, {100, 1, 100});
  const Entity car = AddBox("Car", BodyType::Dynamic, {0, 1, 0}, {1.8f, 0.6f, 4.0f});
  scene.registry.Get<PhysicsBody>(car).mass = 1200.0f;
  scene.registry.Emplace<Vehicle>(car);
  // Positions relative to the car, two wheels on each side. With the car at height 1 the wheel
  // centres start at 0.7.
  const glm::vec3 wheels[] = {{0.8f, -0.3f, 1.4f}, {-0.8f, -0.3f, 1.4f}, {0.8f, -0.3f, -1.3f}, {-0.8f, -0.3f, -1.3f}};
  for (const glm::vec3& at : wheels) {
    const Entity wheel = scene.CreateEntity("Wheel", Transform{at});
    scene.registry.Emplace<Wheel>(wheel);
    scene.registry.Emplace<Parent>(wheel, Parent{car});
  }
  StartWithPhysics();
  EXPECT_TRUE(Eval<bool>("find('Floor').vehicle == nil"));
  ASSERT_FALSE(RunLua("v = find('Car').vehicle"));
  // No step has run yet, so all speeds are exactly zero; the wheels are already counted from the
  // car's children.
  EXPECT_TRUE(Eval<bool>("v.speed == 0 and v.kmh == 0 and v.mph == 0 and v.wheels == 4"));
  EXPECT_TRUE(Eval<bool>("math.type(v.gear) == 'integer' and math.type(v.wheels_on_ground) == 'integer'"));
  // Each read builds a new table, so v is a snapshot: a script must read vehicle again to see
  // later values.
  EXPECT_FALSE(Eval<bool>("rawequal(v, find('Car').vehicle)"));

  ASSERT_FALSE(RunLua("find('Car'):drive(3, -2)"));  // stored as given; the step clamps
  const Vehicle& input = scene.registry.Get<Vehicle>(car);
  // Brake and hand brake were not given and are stored as 0.
  EXPECT_EQ(glm::vec4(input.forward, input.right, input.brake, input.handBrake), glm::vec4(3, -2, 0, 0));
  // Three cases in one line: all four inputs stored, a NaN that refuses the whole call so the
  // first values remain, and a drive on an entity that is no vehicle, which is ignored without a
  // report.
  ASSERT_FALSE(RunLua("find('Car'):drive(0.5, 0.25, 1, 0.5) find('Car'):drive(0/0, 0) find('Floor'):drive(1, 1)"));
  EXPECT_EQ(glm::vec4(input.forward, input.right, input.brake, input.handBrake), glm::vec4(0.5f, 0.25f, 1, 0.5f));
  EXPECT_EQ(ErrorLines().size(), 1u);
  EXPECT_TRUE(RunLua("find('Car'):drive(1)"));

  // Telemetry follows the world: wheels touch the floor once the car has settled.
  CharacterInput nobody;
  // World transforms are refreshed before every step, so the physics does not work from the places
  // of the step before.
  for (int i = 0; i < 60; ++i) {
    scene.UpdateWorldTransforms();
    physics.Step(kFixedStep, scene, nobody);
  }
  EXPECT_GT(Eval<int>("find('Car').vehicle.wheels_on_ground"), 0);
}

TEST_F(LuaEntitySimTest, NavigationMembersAreNeutralWithoutAMesh) {
  const Entity walker = scene.CreateEntity("Walker");
  scene.registry.Emplace<NavAgent>(walker).speed = 2.5f;
  scene.CreateEntity("Rock");
  Start();
  // With no navigation mesh the request returns false, and the walker then reads as arrived and
  // not moving, so a script that waits for arrival does not hang.
  EXPECT_FALSE(Eval<bool>("find('Walker'):move_to(vec3(1, 2, 0))"));
  EXPECT_TRUE(Eval<bool>("find('Walker').arrived and not find('Walker').moving"));
  EXPECT_FLOAT_EQ(Eval<float>("find('Walker').nav_speed"), 2.5f);
  EXPECT_FLOAT_EQ(Eval<float>("find('Rock').nav_speed"), 0.0f);
  // The stop and the speed of 4 pass quietly; only the NaN adds a report.
  ASSERT_FALSE(RunLua("find('Walker'):stop() find('Walker').nav_speed = 4 find('Walker').nav_speed = 0/0"));
  EXPECT_EQ(ErrorLines().size(), 1u);
  // Three numbers do not stand in for a vec3 here, so this is an error and not a false result.
  EXPECT_TRUE(RunLua("find('Walker'):move_to(1, 2, 0)"));
}

TEST_F(LuaEntitySimTest, ShapeKeysByNumberOrNameAndTheirClearing) {
  const Entity face = scene.CreateEntity("Face");
  MorphWeights& weights = scene.registry.Emplace<MorphWeights>(face);
  weights.defaults = {0.1f, 0.2f, 0.3f};
  // The name smile appears twice on purpose, so that writing and reading by name can be told apart
  // below.
  weights.targetNames = {"smile", "blink", "smile"};
  scene.CreateEntity("Rock");
  Start();
  ASSERT_FALSE(RunLua("f = find('Face')"));
  struct Row {
    const char* call;
    bool result;
  } rows[] = {
      {"f:set_shape(1, 0.9)", true},
      {"f:set_shape('smile', 0.7)", true},  // the last target of that name
      {"f:set_shape(1.0, 0.5)", false},     // a float is not an integer key
      {"f:set_shape(4, 1)", false},
      {"f:set_shape(0, 1)", false},
      {"f:set_shape(math.mininteger, 1)", false},
      {"f:set_shape((1 << 32) + 1, 1)", false},  // never wraps onto key 1
      {"f:set_shape('frown', 1)", false},
      {"f:set_shape({}, 1)", false},
      {"find('Rock'):set_shape(1, 1)", false},
  };
  // After all rows, key 1 holds 0.9 and key 3 holds 0.7. The failed calls in between must not
  // change either of them.
  for (const Row& row : rows) EXPECT_EQ(Eval<bool>(row.call), row.result) << row.call;
  EXPECT_FLOAT_EQ(Eval<float>("f:get_shape(1)"), 0.9f);
  // Writing by name went to key 3 but reading by name finds key 1, so this gives 0.9 and not the
  // 0.7 just written under the same name.
  EXPECT_FLOAT_EQ(Eval<float>("f:get_shape('smile')"), 0.9f);  // the first target of that name
  EXPECT_FLOAT_EQ(Eval<float>("f:get_shape(3)"), 0.7f);
  EXPECT_FLOAT_EQ(Eval<float>("f:get_shape('blink')"), 0.2f);  // no override: the default
  for (const char* none : {"f:get_shape(9)", "f:get_shape('frown')", "f:get_shape(2.0)", "find('Rock'):get_shape(1)"}) {
    EXPECT_FLOAT_EQ(Eval<float>(none), 0.0f) << none;
  }
  // No weight clears the override: the animated default shows again.
  EXPECT_TRUE(Eval<bool>("f:set_shape(1)"));
  EXPECT_FLOAT_EQ(Eval<float>("f:get_shape(1)"), 0.1f);
  // One slot for each target, with NaN meaning no override. Slot 0 was cleared and slot 1 was
  // never set; 0 could not serve as the mark because it is a valid weight.
  ASSERT_EQ(weights.overrides.size(), 3u);
  EXPECT_TRUE(std::isnan(weights.overrides[0]));
  EXPECT_TRUE(std::isnan(weights.overrides[1]));
}

TEST_F(LuaEntitySimTest, ParticlesAndSoundSettingsWithTheirLimits) {
  const Entity fire = scene.CreateEntity("Fire");
  scene.registry.Emplace<ParticleEmitter>(fire).liveCount = 42;
  const Entity radio = scene.CreateEntity("Radio");
  scene.registry.Emplace<SoundSource>(radio);
  scene.CreateEntity("Rock");
  Start();
  EXPECT_TRUE(Eval<bool>("find('Fire').emitting"));
  ASSERT_FALSE(RunLua("find('Fire').emitting = false find('Rock').emitting = true"));
  EXPECT_FALSE(scene.registry.Get<ParticleEmitter>(fire).emitting);
  EXPECT_EQ(Eval<int>("find('Fire').particle_count"), 42);

  // Counts are Lua integers only; anything else asks for 20. 64-bit counts never wrap.
  struct Emit {
    const char* call;
    // The total so far, not the amount of one call: no frame runs in between to use up the
    // particles. A negative count adds nothing, and the total stops at 2000. Cut to 32 bits, (1 <<
    // 32) + 5 would be 5 and give 92.
    int pending;
  } emits[] = {{"f:emit()", 20},
               {"f:emit(20)", 40},
               {"f:emit(5.0)", 60},
               {"f:emit('x')", 80},
               {"f:emit(-3)", 80},
               {"f:emit(7)", 87},
               {"f:emit((1 << 32) + 5)", 2000},
               {"f:emit(math.mininteger)", 2000}};
  ASSERT_FALSE(RunLua("f = find('Fire')"));
  for (const Emit& emit : emits) {
    ASSERT_FALSE(RunLua(emit.call)) << emit.call;
    EXPECT_EQ(scene.registry.Get<ParticleEmitter>(fire).pendingCount, emit.pending) << emit.call;
  }
  // An entity without an emitter accepts the call without an error, and its particle count reads
  // 0.
  ASSERT_FALSE(RunLua("find('Rock'):emit(5)"));
  EXPECT_EQ(Eval<int>("find('Rock').particle_count"), 0);

  struct Row {
    const char* member;
    const char* value;
    float stored;
  } rows[] = {
      {"sound_volume", "0.5", 0.5f}, {"sound_volume", "-2", 0.0f},        {"sound_volume", "7", 7.0f},
      {"sound_pitch", "2", 2.0f},    {"sound_pitch", "0.01", 0.05f},      {"sound_pitch", "100", 8.0f},
      {"sound_pitch", "0/0", 8.0f},  {"sound_volume", "math.huge", 7.0f},
  };
  for (const Row& row : rows) {
    ASSERT_FALSE(RunLua(std::string("find('Radio').") + row.member + " = " + row.value));
    // Volume has a floor of 0 but lets 7 through, while pitch is held within 0.05 to 8. The last
    // two rows are refused and so expect the value an earlier row left: pitch 8 and volume 7.
    EXPECT_FLOAT_EQ(Eval<float>(std::string("find('Radio').") + row.member), row.stored)
        << row.member << " = " << row.value;
  }
  // Only the NaN and the infinity are reported; values that were clamped pass without a word.
  EXPECT_EQ(ErrorLines().size(), 2u);
  EXPECT_FLOAT_EQ(Eval<float>("find('Rock').sound_volume"), 0.0f);
  // Without a SoundSource the pitch reads 1, the neutral factor, and not 0 as the volume does.
  EXPECT_FLOAT_EQ(Eval<float>("find('Rock').sound_pitch"), 1.0f);
  // No audio service: nothing plays, nothing fails.
  ASSERT_FALSE(RunLua("find('Radio'):play_sound() find('Radio'):stop_sound()"));
  EXPECT_FALSE(Eval<bool>("find('Radio').sound_playing"));
}

}  // namespace
}  // namespace qv
