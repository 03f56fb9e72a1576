// The six stages build what they claim, from fixed formulas and seeds: counts, positions,
// colours, masses, the camera's path, and which lights and agents the updates move.
#include "bench/Stages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "bench/StageBuilding.h"
#include "render/GlObjects.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "sim/Navigation.h"
#include "sim/PhysicsWorld.h"

namespace qv {
namespace {

// Builds each benchmark stage into a real scene and checks its contents against fixed numbers.
// Build finds a stage by id, clears the scene, runs the stage's setup and refreshes the world
// transforms; Update then calls the stage's update with a chosen frame number, from which the time
// is derived. Tests pick out entities with Named and read their components from the registry. The
// navmesh test must also build the navigation after Build and before Update. The StageBuilding
// tests check the shared helpers for colour, random numbers, orbit and bodies without the fixture.
class StagesTest : public ::testing::Test {
 protected:
  // No graphics context is created here, so GL objects are switched off before a setup makes its
  // meshes.
  void SetUp() override { SetGlObjectsEnabled(false); }

  /// Builds the stage of that id into a cleared scene, as the runner does.
  const bench::Stage& Build(const std::string& id) {
    for (const bench::Stage& stage : stages_) {
      if (stage.id != id) continue;
      // The scene is shared by every Build within a test. Without clearing, a second Build would
      // add its entities to those of the first and double the counts.
      scene_.Clear();
      stage.setup(scene_);
      scene_.UpdateWorldTransforms();
      return stage;
    }
    ADD_FAILURE() << "no stage " << id;
    // The function returns a reference and needs some stage to return; the failure is already
    // recorded, so the test fails regardless.
    return stages_.front();
  }
  void Update(const bench::Stage& stage, int frame) {
    // Time comes from the frame number at 60 frames per second, not from a clock: frame 30 is 0.5
    // s on any machine.
    bench::StageContext context{scene_, *navigation_, camera_, frame, static_cast<float>(frame) * 0.016666668f};
    stage.update(context);
  }
  // The result keeps the order of the registry's view, which meets the newest entity first, so
  // element 0 is the one created last.
  std::vector<Entity> Named(const std::string& name) {
    std::vector<Entity> found;
    for (Entity e : scene_.registry.View<NameComponent>()) {
      if (scene_.registry.Get<NameComponent>(e).name == name) found.push_back(e);
    }
    return found;
  }
  glm::vec3 PositionOf(Entity e) { return scene_.registry.Get<Transform>(e).position; }

  std::vector<bench::Stage> stages_ = bench::Stages();
  Scene scene_;
  // Held by pointer so that a test can swap in a fresh Navigation with an empty crowd.
  std::unique_ptr<Navigation> navigation_ = std::make_unique<Navigation>();
  Camera camera_;
};

TEST_F(StagesTest, SixStagesInOrderWithTheirTexts) {
  const char* expected[6][3] = {
      {"instancing", "Instancing", "20,000 boxes sharing one mesh, sun shadows on"},
      {"drawcalls", "Draw calls", "3,000 unique meshes (no instancing), sun shadows on"},
      {"lights", "Lights", "1,000 point lights + 8 moving shadowed lamps among 400 pillars, night"},
      {"physics", "Physics", "2,000 dynamic boxes falling into a pit (Bullet, 60 Hz)"},
      {"ai", "Navmesh AI", "300 Detour crowd agents re-planning across a maze"},
      {"particles", "Particles", "30 emitters, ~90,000 live particles (additive + sorted alpha)"},
  };
  ASSERT_EQ(stages_.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(stages_[i].id, expected[i][0]);
    EXPECT_EQ(stages_[i].name, expected[i][1]);
    EXPECT_EQ(stages_[i].description, expected[i][2]);
    // Calling an empty std::function throws, so both callbacks must be set, even for a stage that
    // animates little.
    EXPECT_TRUE(stages_[i].setup && stages_[i].update) << stages_[i].id;
  }
}

TEST(StageBuilding, HueMapsEachChannelIntoFromJustBelowPointTwoToOne) {
  // The float just below 0.2. The comparison in the loop tolerates a few units in the last place
  // and would accept 0.2 as well, which is why hue 0 is compared exactly afterwards.
  const float low = 0.19999999f;
  struct Case {
    float hue;
    glm::vec3 colour;
  } cases[] = {
      {0.0f, {1.0f, low, low}},        {1.0f / 3.0f, {low, 1.0f, low}},   {0.5f, {low, 1.0f, 1.0f}},
      {2.0f / 3.0f, {low, low, 1.0f}}, {1.0f / 12.0f, {1.0f, 0.6f, low}},
  };
  for (const Case& c : cases) {
    const glm::vec3 colour = bench::Hue(c.hue);
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(colour[k], c.colour[k]) << "hue " << c.hue << " channel " << k;
  }
  EXPECT_EQ(bench::Hue(0.0f).g, low);  // exactly the float below 0.2, not 0.2
  EXPECT_EQ(bench::Hue(0.0f).r, 1.0f);
}

TEST(StageBuilding, RandomDrawsTheTopTwentyFourBitsOfOneOutput) {
  std::mt19937 reference(1);
  bench::Random random(1);
  for (int i = 0; i < 100; ++i) {
    const std::uint32_t x = reference();
    // A float holds 24 significant bits, so the shifted value converts without rounding. Dividing
    // by 2 to the 24th keeps the result below 1; the largest is 16777215 / 16777216. Both
    // generators advance once per turn, so a helper that used two outputs for a draw would fall
    // out of step.
    EXPECT_EQ(random.Next(), static_cast<float>(x >> 8) / 16777216.0f);
  }
}

TEST(StageBuilding, OrbitStartsAtPointSixRadiansLookingAtTheCentre) {
  Camera camera;
  bench::Orbit(camera, 0.0f, glm::vec3(0.0f), 70.0f, 30.0f, 0.12f);
  // At time 0 the angle is 0.6 rad: cos(0.6) x 70 = 57.77 and sin(0.6) x 70 = 39.52.
  EXPECT_NEAR(camera.position.x, 57.77f, 0.01f);
  EXPECT_FLOAT_EQ(camera.position.y, 30.0f);
  EXPECT_NEAR(camera.position.z, 39.52f, 0.01f);
  const glm::vec3 towardCentre = glm::normalize(-camera.position);
  EXPECT_NEAR(glm::dot(camera.Forward(), towardCentre), 1.0f, 1e-5f);
  // Ten seconds later the angle has moved on by 1.2 rad about an off-origin centre.
  bench::Orbit(camera, 10.0f, glm::vec3(0.0f, 3.0f, 0.0f), 26.0f, 12.0f, 0.12f);
  EXPECT_NEAR(camera.position.x, std::cos(1.8f) * 26.0f, 1e-4f);
  // The height counts from the centre: 3 + 12 = 15.
  EXPECT_FLOAT_EQ(camera.position.y, 15.0f);
  EXPECT_NEAR(camera.position.z, std::sin(1.8f) * 26.0f, 1e-4f);
}

TEST(StageBuilding, BodiesWeighFourHundredKilogramsPerCubicMetreAndAtLeastOne) {
  SetGlObjectsEnabled(false);
  Scene scene;
  // The size is given as half extents. The crate is 0.7 m wide and weighs 0.7 x 0.7 x 0.7 x 400 =
  // 137.2 kg; the pebble would weigh 0.4 kg and is raised to 1.
  const Entity crate = bench::AddBody(scene, "Crate", glm::vec3(0.0f), glm::vec3(0.35f), nullptr, BodyType::Dynamic);
  const Entity pebble = bench::AddBody(scene, "Pebble", glm::vec3(0.0f), glm::vec3(0.05f), nullptr, BodyType::Dynamic);
  const Entity floor = bench::AddFloor(scene, 40.0f, nullptr);
  EXPECT_NEAR(scene.registry.Get<PhysicsBody>(crate).mass, 137.2f, 1e-3f);
  EXPECT_EQ(scene.registry.Get<PhysicsBody>(crate).shape, BodyShape::Box);
  EXPECT_EQ(scene.registry.Get<PhysicsBody>(pebble).mass, 1.0f);
  const PhysicsBody& slab = scene.registry.Get<PhysicsBody>(floor);
  EXPECT_EQ(slab.type, BodyType::Static);
  EXPECT_EQ(slab.shape, BodyShape::Mesh);
  // The slab's top face is at y = 0.
  const Mesh& mesh = *scene.registry.Get<MeshRenderer>(floor).parts[0].mesh;
  EXPECT_FLOAT_EQ(scene.registry.Get<Transform>(floor).position.y + mesh.BoundsMax().y, 0.0f);
  EXPECT_FLOAT_EQ(mesh.BoundsMax().x, 40.0f);
}

TEST_F(StagesTest, InstancingHasTwentyThousandBoxesOfOneMeshInEightMaterials) {
  Build("instancing");
  const std::vector<Entity> boxes = Named("Box");
  ASSERT_EQ(boxes.size(), 20000u);
  EXPECT_FLOAT_EQ(scene_.settings.fogDensity, 0.006f);
  std::set<const Mesh*> meshes;
  // Materials are told apart by address, so this counts shared objects, not equal contents.
  std::set<const Material*> materials;
  std::map<float, int> rows;  // z -> boxes in that row
  for (Entity e : boxes) {
    const MeshRenderer& renderer = scene_.registry.Get<MeshRenderer>(e);
    meshes.insert(renderer.parts[0].mesh.get());
    materials.insert(renderer.parts[0].material.get());
    const glm::vec3 p = PositionOf(e);
    // Exact comparison works because the three heights are expected as precisely these floats.
    // Likewise, the map below needs all boxes of a row to have the identical z.
    EXPECT_TRUE(p.y == 0.4f || p.y == 1.2f || p.y == 2.0f) << p.y;
    ++rows[p.z];
    EXPECT_FALSE(scene_.registry.AllOf<PhysicsBody>(e));
  }
  EXPECT_EQ(meshes.size(), 1u);
  EXPECT_EQ(materials.size(), 8u);
  // The 20,000 boxes fill rows of 142: 140 full rows hold 19,880, and the remaining 120 go into
  // row 141, which has the largest z.
  ASSERT_EQ(rows.size(), 141u);
  EXPECT_EQ(rows.rbegin()->second, 120);  // the last row, r = 140
  EXPECT_EQ(rows.begin()->second, 142);
  EXPECT_EQ(Named("PlayerStart").size(), 1u);
  EXPECT_EQ(PositionOf(Named("PlayerStart")[0]), glm::vec3(0.0f, 0.0f, 100.0f));
}

TEST_F(StagesTest, DrawCallsGivesEveryObjectAMeshOfItsOwn) {
  Build("drawcalls");
  const std::vector<Entity> objects = Named("Unique");
  ASSERT_EQ(objects.size(), 3000u);
  std::set<const Mesh*> meshes;
  std::set<const Material*> materials;
  int spheres = 0;
  for (Entity e : objects) {
    const Mesh& mesh = *scene_.registry.Get<MeshRenderer>(e).parts[0].mesh;
    meshes.insert(&mesh);
    materials.insert(scene_.registry.Get<MeshRenderer>(e).parts[0].material.get());
    // Anything that is not a 24-vertex box counts as a sphere, which should be every fourth
    // object: 3000 / 4 = 750.
    if (mesh.Vertices().size() != 24) ++spheres;  // a box has 24 vertices
    // Every object stands on the floor: its lowest point is at y = 0 whatever its yaw.
    EXPECT_NEAR(PositionOf(e).y + mesh.BoundsMin().y, 0.0f, 1e-5f);
  }
  EXPECT_EQ(meshes.size(), 3000u);
  EXPECT_EQ(spheres, 750);
  EXPECT_EQ(materials.size(), 64u);
}

TEST_F(StagesTest, LightsMovesOnlyTheEightShadowedLamps) {
  const bench::Stage& stage = Build("lights");
  EXPECT_EQ(Named("Pillar").size(), 400u);
  EXPECT_EQ(Named("Light").size(), 1000u);
  ASSERT_EQ(Named("Lamp").size(), 8u);
  EXPECT_FLOAT_EQ(scene_.settings.ambient, 0.05f);
  EXPECT_TRUE(Named("Sun").empty());

  std::map<Entity, glm::vec3> before;
  // Taken before the first update, so that movement in either of the two updates is noticed.
  for (Entity e : scene_.registry.View<Light>()) before[e] = PositionOf(e);
  Update(stage, 0);
  Update(stage, 30);
  std::set<float> radii;
  for (Entity e : scene_.registry.View<Light>()) {
    // Lamps are recognised by their shadows, not by name, so a point light that cast shadows would
    // be held to the lamp rules and fail.
    const bool lamp = scene_.registry.Get<Light>(e).castShadows;
    const glm::vec3 p = PositionOf(e);
    if (!lamp) {
      EXPECT_EQ(p, before[e]);
      continue;
    }
    EXPECT_FLOAT_EQ(p.y, 2.2f);
    // Rounding to whole metres removes the error of the square root, so that the set can be
    // compared exactly.
    radii.insert(std::round(std::sqrt(p.x * p.x + p.z * p.z)));
  }
  // Rings of 10 to 31 m, met newest first: the last lamp made is on the smallest ring.
  EXPECT_EQ(radii, (std::set<float>{10, 13, 16, 19, 22, 25, 28, 31}));
  const glm::vec3 newest = PositionOf(Named("Lamp")[0]);
  // Half a radian per second for the 0.5 s that frame 30 stands for, so 0.25 rad. The newest lamp
  // should be near x = 9.69 and z = 2.47.
  const float angle = 0.5f * 30.0f * 0.016666668f;
  EXPECT_NEAR(newest.x, std::cos(angle) * 10.0f, 1e-4f);
  EXPECT_NEAR(newest.z, std::sin(angle) * 10.0f, 1e-4f);
}

TEST_F(StagesTest, PhysicsStacksTwoThousandCratesInAWalledPit) {
  Build("physics");
  const std::vector<Entity> crates = Named("Crate");
  ASSERT_EQ(crates.size(), 2000u);
  EXPECT_EQ(Named("Wall").size(), 4u);
  float lowest = 1e9f, highest = -1e9f;
  for (Entity e : crates) {
    const PhysicsBody& body = scene_.registry.Get<PhysicsBody>(e);
    EXPECT_EQ(body.type, BodyType::Dynamic);
    EXPECT_NEAR(body.mass, 137.2f, 1e-3f);
    // Crates are placed with a rotation, which must stay a unit quaternion to describe a pure
    // turn.
    EXPECT_NEAR(glm::length(scene_.registry.Get<Transform>(e).rotation), 1.0f, 1e-5f);
    lowest = std::min(lowest, PositionOf(e).y);
    highest = std::max(highest, PositionOf(e).y);
  }
  // The lowest centre is at 3.0, half a crate above 2.65. The top centre of 19.15 is 19 steps of
  // 0.85 higher, which leaves gaps of 0.15 between crates 0.7 high.
  EXPECT_NEAR(lowest - 0.35f, 2.65f, 1e-5f);  // bottom faces of the first layer
  EXPECT_NEAR(highest, 19.15f, 1e-4f);        // layer 19's centre
  PhysicsWorld physics;
  physics.StartLevel(scene_);
  // 2000 crates, 4 walls and 1 floor. A body that the physics world refused would lower the sum.
  EXPECT_EQ(physics.BodyCount(), 2005);  // crates, walls and the floor
}

// The crowd holds 256 agents: the 44 met last never join it and draw again every frame.
TEST_F(StagesTest, NavmeshAiSendsTheCrowdsAgentsAndReplaysTheSameTargets) {
  const bench::Stage& stage = Build("ai");
  EXPECT_EQ(Named("Wall").size(), 90u);
  ASSERT_EQ(scene_.registry.Count<NavAgent>(), 300u);
  ASSERT_TRUE(navigation_->Build(scene_));

  auto targets = [&] {
    // Lists every agent in view order, with or without a target, so two lists can be compared
    // entry by entry.
    std::vector<std::pair<bool, glm::vec3>> list;
    for (Entity e : scene_.registry.View<NavAgent>()) {
      const NavAgent& agent = scene_.registry.Get<NavAgent>(e);
      list.push_back({agent.hasTarget, agent.target});
    }
    return list;
  };
  Update(stage, 0);
  const auto first = targets();
  int sent = 0;
  std::set<std::pair<float, float>> distinct;
  for (const auto& [has, target] : first) {
    if (!has) continue;
    ++sent;
    distinct.insert({target.x, target.z});
    EXPECT_LE(std::fabs(target.x), 34.5f);
    EXPECT_LE(std::fabs(target.z), 34.5f);
  }
  // The lower bounds leave room for a few agents without a target and a few shared ones. The upper
  // bound is the crowd's capacity, which the 300 agents exceed.
  EXPECT_GT(sent, 240);
  EXPECT_LE(sent, kNavMaxAgents);
  EXPECT_GT(distinct.size(), 230u);

  // The stage again in the same process: frame 0 re-seeds, so the same targets are drawn.
  Build("ai");
  // A new object drops the agents of the first run, so the second starts under the same
  // conditions.
  navigation_ = std::make_unique<Navigation>();
  ASSERT_TRUE(navigation_->Build(scene_));
  Update(stage, 0);
  // Compares the floats exactly, including which agents got no target, so any extra random draw
  // before or between the agents would show.
  EXPECT_EQ(targets(), first);
}

TEST_F(StagesTest, ParticlesRingsThirtyEmittersAlternatingAdditiveAndSorted) {
  Build("particles");
  const std::vector<Entity> emitters = Named("Emitter");
  ASSERT_EQ(emitters.size(), 30u);
  EXPECT_FLOAT_EQ(scene_.settings.ambient, 0.25f);
  int additive = 0;
  for (Entity e : emitters) {
    const ParticleEmitter& emitter = scene_.registry.Get<ParticleEmitter>(e);
    const glm::vec3 p = PositionOf(e);
    EXPECT_NEAR(std::sqrt(p.x * p.x + p.z * p.z), 14.0f, 1e-4f);
    EXPECT_EQ(emitter.rate, 2000.0f);
    // All 30 emitters together may hold 120,000 particles, above the roughly 90,000 live ones that
    // the stage's description promises.
    EXPECT_EQ(emitter.maxParticles, 4000);
    EXPECT_EQ(emitter.brightness, emitter.additive ? 2.0f : 1.0f);
    // Particles end fully transparent, so they fade out instead of vanishing at once.
    EXPECT_EQ(emitter.colorEnd.a, 0.0f);
    additive += emitter.additive ? 1 : 0;
  }
  EXPECT_EQ(additive, 15);
}

}  // namespace
}  // namespace qv
