// Crowd agents, obstacle areas, carving and the queries, on small levels built in code.
#include <gtest/gtest.h>

#include <glm/gtc/quaternion.hpp>

#include <cmath>
#include <thread>

#include "sim/PhysicsWorld.h"
#include "tests/sim/NavigationTestScene.h"

namespace qv {
namespace {

using test::NavigationTestScene;

// Spelled out where Frames is also given a physics world, because the time step comes before that
// argument.
constexpr float kStep = 1.0f / 60.0f;

// Height is left out, since an entity's origin may stand above the floor by its foot offset.
float Horizontal(const glm::vec3& a, const glm::vec3& b) { return glm::length(glm::vec2(a.x - b.x, a.z - b.z)); }

TEST(NavigationAgentsTest, AgentsWalkToTheirTargetAndArrive) {
  NavigationTestScene t;
  t.AddFloor(20.0f);
  const Entity guard = t.AddAgent("Guard", {-5, 0, 0});
  ASSERT_TRUE(t.Build());
  ASSERT_TRUE(t.navigation.MoveTo(t.scene, guard, {5, 0, 0}));
  EXPECT_FALSE(t.navigation.Arrived(t.scene, guard));
  t.Frames(30);
  EXPECT_GT(glm::length(t.navigation.AgentVelocity(t.scene, guard)), 1.0f);
  // Walking along +x turns the entity's -Z axis toward +x.
  const glm::vec3 forward = t.scene.registry.Get<Transform>(guard).rotation * glm::vec3(0, 0, -1);
  EXPECT_GT(forward.x, 0.9f);
  // Ten more seconds at 60 frames a second for a walk of 10 m leaves ample time to slow down and
  // settle.
  t.Frames(600);
  EXPECT_TRUE(t.navigation.Arrived(t.scene, guard));
  // Checked besides Arrived, which is also true for an agent that has no target at all; this shows
  // that arriving clears the target.
  EXPECT_FALSE(t.scene.registry.Get<NavAgent>(guard).hasTarget);
  EXPECT_LT(Horizontal(t.WorldPosition(guard), {5, 0, 0}), 0.6f);
}

TEST(NavigationAgentsTest, ArrivalDistanceGrowsWithTheRadius) {
  struct Case {
    float radius;
    float distance;
    bool arrivedAtOnce;
  };
  // No fixed distance could pass all three rows: 0.45 m is too far for radius 0.1, while the
  // longer 0.55 m is near enough for radius 0.4.
  for (const Case& c : {Case{0.1f, 0.25f, true}, Case{0.1f, 0.45f, false}, Case{0.4f, 0.55f, true}}) {
    NavigationTestScene t;
    t.AddFloor(20.0f);
    const Entity guard = t.AddAgent("Guard", {0, 0, 0}, c.radius);
    ASSERT_TRUE(t.Build());
    ASSERT_TRUE(t.navigation.MoveTo(t.scene, guard, {c.distance, 0, 0}));
    // A step of one millisecond lets arrival be judged while the agent has hardly moved, so the
    // starting distance decides.
    t.Frames(1, 0.001f);
    EXPECT_EQ(t.navigation.Arrived(t.scene, guard), c.arrivedAtOnce) << c.radius << " " << c.distance;
    EXPECT_EQ(t.scene.registry.Get<NavAgent>(guard).hasTarget, !c.arrivedAtOnce) << c.radius << " " << c.distance;
  }
}

TEST(NavigationAgentsTest, ATimeStepOfZeroChangesNothing) {
  NavigationTestScene t;
  t.AddFloor(20.0f);
  const Entity door = t.AddDoor({0, 0, 3}, 2.0f, 0.2f);
  const Entity guard = t.AddAgent("Guard", {-5, 0, 0});
  ASSERT_TRUE(t.Build());
  ASSERT_TRUE(t.navigation.MoveTo(t.scene, guard, {5, 0, 0}));
  // The door is lifted clear before the frames run, so a frame with time in it would open its
  // area. The three empty frames must leave it closed and the single real one afterwards must open
  // it.
  t.MoveTo(door, {0, 10, 3});
  const Transform before = t.scene.registry.Get<Transform>(guard);
  t.Frames(3, 0.0f);
  EXPECT_TRUE(Transform::Equals(before, t.scene.registry.Get<Transform>(guard)));
  EXPECT_EQ(t.navigation.ClosedObstacleCount(), 1u) << "not even the door's area opens";
  t.Frames(1);
  EXPECT_EQ(t.navigation.ClosedObstacleCount(), 0u);
}

TEST(NavigationAgentsTest, SlowAgentsKeepTheirHeadingAndFastOnesTurn) {
  struct Case {
    float speed;
    float dt;
    bool turned;
  };
  // Both speeds are small; the limit below which an agent keeps its heading lies somewhere between
  // 0.15 and 0.3 m/s.
  for (const Case& c : {Case{0.15f, 0.125f, false}, Case{0.3f, 0.125f, true}}) {
    NavigationTestScene t;
    t.AddFloor(20.0f);
    const Entity guard = t.AddAgent("Guard", {0, 0, 0});
    ASSERT_TRUE(t.Build());
    t.navigation.SetAgentSpeed(t.scene, guard, c.speed);
    ASSERT_TRUE(t.navigation.MoveTo(t.scene, guard, {5, 0, 0}));
    Transform& transform = t.scene.registry.Get<Transform>(guard);
    // Eight steps of 0.125 s give one second to reach the set speed. The rotation is reset before
    // each step, so what is checked afterwards is the turn made in the last step alone, at full
    // speed.
    for (int i = 0; i < 8; ++i) {
      transform.rotation = glm::quat(1, 0, 0, 0);
      t.Frames(1, c.dt);
    }
    const glm::vec3 velocity = t.navigation.AgentVelocity(t.scene, guard);
    EXPECT_NEAR(glm::length(velocity), c.speed, 0.02f);
    const glm::vec3 forward = transform.rotation * glm::vec3(0, 0, -1);
    if (c.turned) {
      // dt 0.125 s interpolates all the way at once.
      EXPECT_NEAR(glm::dot(forward, glm::normalize(glm::vec3(velocity.x, 0, velocity.z))), 1.0f, 1e-3f);
    } else {
      EXPECT_NEAR(forward.z, -1.0f, 1e-6f);
    }
  }
}

TEST(NavigationAgentsTest, ChildAgentsAreWrittenInTheirParentsFrame) {
  NavigationTestScene t;
  t.AddFloor(20.0f);
  const Entity carrier = t.scene.CreateEntity(
      "Carrier", Transform{{3, 0, 1}, glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0)), glm::vec3(2.0f)});
  // In the world this is (4, 0, 0): scaled by 2 the offset is (1, 0, 1), the quarter turn about Y
  // makes it (1, 0, -1), and the carrier's position (3, 0, 1) is added. The distance check further
  // down starts from that point.
  const Entity rider = t.AddAgent("Rider", {0.5f, 0, 0.5f});
  t.scene.registry.Emplace<Parent>(rider, Parent{carrier});
  // A body mesh whose lowest point is 0.9 m below the origin gives a foot offset of 0.9 m.
  t.scene.registry.Emplace<MeshRenderer>(rider).parts.push_back({Mesh::MakeBox(glm::vec3(0.45f), 1.0f), nullptr});
  ASSERT_TRUE(t.Build());
  const NavAgent& agent = t.scene.registry.Get<NavAgent>(rider);
  // The box has a half height of 0.45, doubled by the carrier's scale, so the offset is measured
  // in world units and not in the rider's own.
  EXPECT_NEAR(agent.footOffset, 0.9f, 1e-4f);
  ASSERT_TRUE(t.navigation.MoveTo(t.scene, rider, {-4, 0, -4}));
  t.Frames(60);
  // The crowd keeps its positions in world space at the agent's feet. The rider's world position
  // must match that point raised by the foot offset, although its Transform is stored relative to
  // the turned and scaled carrier.
  const dtCrowdAgent* crowdAgent = t.Impl().crowd->getAgent(agent.crowdIndex);
  const glm::vec3 expected(crowdAgent->npos[0], crowdAgent->npos[1] + agent.footOffset, crowdAgent->npos[2]);
  const glm::vec3 world = t.WorldPosition(rider);
  EXPECT_NEAR(world.x, expected.x, 1e-4f);
  EXPECT_NEAR(world.y, expected.y, 1e-4f);
  EXPECT_NEAR(world.z, expected.z, 1e-4f);
  EXPECT_GT(Horizontal(world, {4, 0, 0}), 1.0f) << "it moved";

  // A parent squashed flat has no inverse: the rider keeps its Transform.
  t.scene.registry.Get<Transform>(carrier).scale = glm::vec3(1, 0, 1);
  // Brings the flattened scale into the world matrices before the frames use them. A y scale of 0
  // makes the determinant 0, so no local position can be worked out.
  t.scene.UpdateWorldTransforms();
  const Transform before = t.scene.registry.Get<Transform>(rider);
  t.Frames(5);
  EXPECT_TRUE(Transform::Equals(before, t.scene.registry.Get<Transform>(rider)));
}

TEST(NavigationAgentsTest, MoveToAddsTheAgentAndKeepsTheTargetWhenNoPointIsNear) {
  NavigationTestScene t;
  t.AddFloor(20.0f);
  ASSERT_TRUE(t.Build());
  // The scene helper only creates the entity with its component. Coming after Build, it is not in
  // the crowd until MoveTo puts it there.
  const Entity late = t.AddAgent("Late", {0, 0, 0});
  NavAgent& agent = t.scene.registry.Get<NavAgent>(late);
  ASSERT_TRUE(t.navigation.MoveTo(t.scene, late, {3, 0, 0}));
  EXPECT_GE(agent.crowdIndex, 0);
  EXPECT_NEAR(agent.target.x, 3.0f, 1e-3f);
  // The first point is finite but 10 m above the floor, out of reach of the search; the other two
  // are not finite. A refused request must leave the earlier target in force.
  for (const glm::vec3& nowhere : {glm::vec3(3, 10, 0), glm::vec3(NAN, 0, 0), glm::vec3(0, 0, INFINITY)}) {
    EXPECT_FALSE(t.navigation.MoveTo(t.scene, late, nowhere));
    EXPECT_NEAR(agent.target.x, 3.0f, 1e-3f);
    EXPECT_TRUE(agent.hasTarget);
  }
  t.navigation.Stop(t.scene, late);
  EXPECT_FALSE(agent.hasTarget);
  EXPECT_TRUE(t.navigation.Arrived(t.scene, late));
  t.navigation.RemoveAgent(t.scene, late);
  EXPECT_EQ(agent.crowdIndex, -1);
}

TEST(NavigationAgentsTest, BadValuesNeverReachTheCrowd) {
  NavigationTestScene t;
  t.AddFloor(20.0f);
  const Entity odd = t.AddAgent("Odd", {0, 0, 0});
  NavAgent& agent = t.scene.registry.Get<NavAgent>(odd);
  // Four kinds of bad value, one for each field: not a number, negative, infinite and zero. Build
  // writes the defaults back into the component itself, so later reads see the corrected values.
  agent.radius = NAN;
  agent.height = -1.0f;
  agent.speed = INFINITY;
  agent.acceleration = 0.0f;
  const Entity other = t.AddAgent("Other", {2, 0, 0});
  ASSERT_TRUE(t.Build());
  const NavAgent defaults;
  EXPECT_EQ(agent.radius, defaults.radius);
  EXPECT_EQ(agent.height, defaults.height);
  EXPECT_EQ(agent.speed, defaults.speed);
  EXPECT_EQ(agent.acceleration, defaults.acceleration);
  t.navigation.SetAgentSpeed(t.scene, odd, NAN);
  EXPECT_EQ(agent.speed, defaults.speed);
  // The two agents swap places and so have to steer around each other. A bad number in one would
  // spread to its neighbour through the avoidance, which is why both positions are checked.
  ASSERT_TRUE(t.navigation.MoveTo(t.scene, odd, {2, 0, 0}));
  ASSERT_TRUE(t.navigation.MoveTo(t.scene, other, {0, 0, 0}));
  t.Frames(60);
  for (Entity e : {odd, other}) {
    const glm::vec3 p = t.WorldPosition(e);
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
  }
}

TEST(NavigationAgentsTest, TheTwoHundredFiftySeventhAgentStandsStill) {
  NavigationTestScene t;
  t.AddFloor(40.0f);
  // The grid has 16 agents to a row, 2 m apart: i = 0 stands at (-15, -15) and i = 255 at (15,
  // 15). The extra agent at (17, 17) is clear of them all but still on the 40 m floor.
  for (int i = 0; i < kNavMaxAgents; ++i)
    t.AddAgent("Crowd", {-15.0f + (i % 16) * 2.0f, 0, -15.0f + (i / 16) * 2.0f}, 0.3f);
  ASSERT_TRUE(t.Build());
  const Entity extra = t.AddAgent("Extra", {17, 0, 17});
  EXPECT_FALSE(t.navigation.AddAgent(t.scene, extra));
  EXPECT_EQ(t.scene.registry.Get<NavAgent>(extra).crowdIndex, -1);
  EXPECT_FALSE(t.navigation.MoveTo(t.scene, extra, {0, 0, 0}));
  t.Frames(10);
  EXPECT_EQ(t.WorldPosition(extra), glm::vec3(17, 0, 17));
  // Having been refused, it has no target, and that counts as arrived; a script waiting for it
  // would not wait forever.
  EXPECT_TRUE(t.navigation.Arrived(t.scene, extra));
}

/// A floor split by a wall along z = 0 with a 2 m doorway at x in [-1, 1], a door in it.
struct Doorway : NavigationTestScene {
  Entity door;
  Doorway() {
    AddFloor(20.0f);
    // The wall reaches from x = -10, the floor's edge, to -1; its twin mirrors it. No path leads
    // around them, so the doorway is the only way across.
    AddBody("WallLeft", BodyType::Static, {-5.5f, 1.5f, 0}, {4.5f, 1.5f, 0.25f});
    AddBody("WallRight", BodyType::Static, {5.5f, 1.5f, 0}, {4.5f, 1.5f, 0.25f});
    door = AddDoor({0, 0, 0}, 2.0f, 0.2f);
  }
};

TEST(NavigationAgentsTest, PathsEndInFrontOfAClosedDoorAndPassAnOpenOne) {
  Doorway t;
  ASSERT_TRUE(t.Build());
  // The goal cannot be reached while the door is closed, and the answer is then a path to the
  // nearest reachable spot and not an empty one. Empty is kept for ends with no walkable point
  // near, as at the end of this test.
  std::vector<glm::vec3> path = t.navigation.FindPath({0, 0, -5}, {0, 0, 5});
  ASSERT_FALSE(path.empty());
  EXPECT_LT(path.back().z, -0.25f) << "ends on this side of the door";
  EXPECT_GT(path.back().z, -1.5f) << "right in front of it";
  EXPECT_LT(std::abs(path.back().x), 1.5f);

  t.MoveTo(t.door, {0, 3.0f, 0});  // risen 2 m: above the closed band
  // Moving the door does not change the paths by itself; this call compares its position with the
  // rest position and opens or closes the area.
  t.navigation.UpdateObstacleAreas(t.scene, false);
  EXPECT_EQ(t.navigation.ClosedObstacleCount(), 0u);
  path = t.navigation.FindPath({0, 0, -5}, {0, 0, 5});
  ASSERT_FALSE(path.empty());
  EXPECT_NEAR(path.back().z, 5.0f, 0.1f);

  EXPECT_TRUE(t.navigation.FindPath({NAN, 0, 0}, {0, 0, 5}).empty());
  EXPECT_TRUE(t.navigation.FindPath({0, 50, -5}, {0, 0, 5}).empty());
}

TEST(NavigationAgentsTest, DoorsCloseWhileTheyCoverMoreThanFortyPercentOfTheirDoorway) {
  NavigationTestScene t;
  t.AddFloor(20.0f);
  // Footprint 2.5 m by 0.5 m: a slide of 1.5 m leaves exactly 40 percent covered.
  const Entity door = t.AddDoor({0, 0, 0}, 2.5f, 0.5f);
  ASSERT_TRUE(t.Build());
  struct Case {
    glm::vec3 at;  // the door's origin (its centre is 1 m up)
    bool closed;
  };
  // Slid by 1.4 m the door covers (2.5 - 1.4) / 2.5 = 44 percent, which closes; 1.5 m leaves 40
  // percent, which is not more than 40 and opens. At rest the centre is at 1 m and the door spans
  // 0 to 2 m, so a centre at 2.79 puts the bottom at 1.79, and one at -0.49 puts the top at 0.51.
  // The rows run on one scene, so closing again after opening is covered too.
  const Case cases[] = {
      {{1.4f, 1, 0}, true},   {{1.5f, 1, 0}, false},   {{0, 1, 0}, true},
      {{0, 2.79f, 0}, true},  {{0, 2.81f, 0}, false},   // bottom risen 1.8 m
      {{0, -0.49f, 0}, true}, {{0, -0.51f, 0}, false},  // top sunk to 0.5 m above the rest bottom
  };
  for (const Case& c : cases) {
    t.MoveTo(door, c.at);
    t.navigation.UpdateObstacleAreas(t.scene, false);
    EXPECT_EQ(t.navigation.ClosedObstacleCount(), c.closed ? 1u : 0u) << c.at.x << " " << c.at.y;
    EXPECT_EQ(t.Impl().closedAreas[1], c.closed);
  }
  // A destroyed door no longer blocks anything.
  t.MoveTo(door, {0, 1, 0});
  // The last row left the door open. It is closed again first, so that the count of 0 after
  // destroying it comes from the destruction.
  t.navigation.UpdateObstacleAreas(t.scene, false);
  t.scene.registry.Destroy(door);
  t.navigation.UpdateObstacleAreas(t.scene, false);
  EXPECT_EQ(t.navigation.ClosedObstacleCount(), 0u);
}

TEST(NavigationAgentsTest, RandomPointsRepeatFromRunToRun) {
  auto run = [] {
    std::vector<glm::vec3> points;
    NavigationTestScene t;
    t.AddFloor(20.0f);
    // An ASSERT cannot be used in a lambda that returns a value. A failed build returns an empty
    // list, which the size check below catches.
    if (!t.Build()) return points;
    // A missing point becomes NaN, which is not equal to itself, so it fails the comparison of the
    // two runs even if both miss at the same place.
    for (int i = 0; i < 4; ++i) points.push_back(t.navigation.RandomPoint(std::nullopt, 0.0f).value_or(glm::vec3(NAN)));
    for (int i = 0; i < 4; ++i)
      points.push_back(t.navigation.RandomPoint(glm::vec3(2, 0, 2), 3.0f).value_or(glm::vec3(NAN)));
    return points;
  };
  // Each thread starts its own generator at the fixed seed, as a new run does.
  std::vector<glm::vec3> first, second;
  // Joined before the second thread starts, so the runs follow one another and cannot mix their
  // draws.
  std::thread([&] { first = run(); }).join();
  std::thread([&] { second = run(); }).join();
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(first, second);
  EXPECT_NE(first[0], first[1]);
  for (const glm::vec3& p : first) EXPECT_LT(std::abs(p.x) + std::abs(p.z), 20.0f) << "on the floor";

  // This scene is never built, so there is no mesh to ask and both queries return nothing.
  NavigationTestScene empty;
  EXPECT_FALSE(empty.navigation.RandomPoint(std::nullopt, 1.0f));
  EXPECT_FALSE(empty.navigation.NearestPoint({0, 0, 0}));
  NavigationTestScene t;
  t.AddFloor(20.0f);
  ASSERT_TRUE(t.Build());
  EXPECT_FALSE(t.navigation.RandomPoint(glm::vec3(NAN), 1.0f));
  EXPECT_FALSE(t.navigation.RandomPoint(glm::vec3(0), NAN));
  EXPECT_FALSE(t.navigation.RandomPoint(glm::vec3(0), -1.0f));
  EXPECT_FALSE(t.navigation.RandomPoint(glm::vec3(0, 50, 0), 1.0f));
  // Asked from 1 m above the floor. The height is compared loosely, because the mesh follows the
  // floor only to within its voxel size.
  const std::optional<glm::vec3> nearest = t.navigation.NearestPoint({1, 1, 1});
  ASSERT_TRUE(nearest);
  EXPECT_NEAR(nearest->y, 0.0f, 0.3f);
}

TEST(NavRandomFloatTest, TwentyFourBitsBelowOne) {
  float lowest = 1.0f, highest = 0.0f;
  for (int i = 0; i < 10000; ++i) {
    const float x = NavRandomFloat();
    ASSERT_GE(x, 0.0f);
    ASSERT_LT(x, 1.0f);
    // 16777216 is 2^24, and multiplying a float by a power of two is exact here. A whole product
    // therefore shows that the value is a multiple of 2^-24, of which the largest below 1 is still
    // a float and does not round up.
    ASSERT_EQ(x * 16777216.0f, std::floor(x * 16777216.0f));
    lowest = std::min(lowest, x);
    highest = std::max(highest, x);
  }
  EXPECT_LT(lowest, 0.01f);
  EXPECT_GT(highest, 0.99f);
}

/// A floor with physics bodies, for carving.
struct CarvingScene : NavigationTestScene {
  PhysicsWorld physics;
  CharacterInput input;
  CarvingScene() { AddFloor(20.0f); }
  // Takes the point on the floor under the crate and raises the centre by half the size. Place
  // takes the centre itself, hence its 0.5 for a 1 m crate.
  Entity AddCrate(const glm::vec3& at, float size) {
    return AddBody("Crate", BodyType::Dynamic, at + glm::vec3(0, 0.5f * size, 0), glm::vec3(0.5f * size));
  }
  // The world transforms come first because both the bodies and the mesh are built from them. A
  // failed ASSERT leaves only this function, not the test that called it.
  void BuildAll() {
    scene.UpdateWorldTransforms();
    physics.StartLevel(scene);
    ASSERT_TRUE(navigation.Build(scene));
  }
  /// Teleports a body (it stops) and lets the navigation see it.
  void Place(Entity e, const glm::vec3& at) {
    // The scene and the physics world each hold the position, so both are set; changing one alone
    // would leave them in disagreement.
    MoveTo(e, at);
    physics.SetBodyTransform(e, at, glm::quat(1, 0, 0, 0));
  }
  // Returns 0 for an entity that is not carved, so tests can compare references without looking
  // into the map.
  dtObstacleRef Carving(Entity e) {
    auto found = Impl().carvedObstacles.find(e);
    return found == Impl().carvedObstacles.end() ? 0 : found->second.obstacle;
  }
};

TEST(NavigationAgentsTest, RestingCratesAreCarvedAndRecarvedOnlyWhenMovedFar) {
  CarvingScene t;
  const Entity crate = t.AddCrate({3, 0, 3}, 1.0f);
  const Entity pebble = t.AddCrate({-3, 0, -3}, 0.2f);
  t.BuildAll();
  const std::size_t linesBefore = t.navigation.debugLines.size();
  t.Frames(10, kStep, &t.physics);
  EXPECT_EQ(t.navigation.CarvedObstacleCount(), 1u) << "the 0.2 m pebble is never carved";
  EXPECT_EQ(t.Carving(pebble), 0u);
  const dtObstacleRef first = t.Carving(crate);
  ASSERT_NE(first, 0u);
  EXPECT_NE(t.navigation.debugLines.size(), linesBefore) << "the carved tiles were rebuilt into the lines";
  // The crate's footprint is no longer walkable.
  const std::optional<glm::vec3> onCrate = t.navigation.NearestPoint({3, 0, 3});
  ASSERT_TRUE(onCrate);
  // The crate's edge is 0.5 m from its centre. The nearest walkable point is farther still,
  // because the mesh keeps a clearance around obstacles.
  EXPECT_GT(Horizontal(*onCrate, {3, 0, 3}), 0.6f);

  t.Place(crate, {3.1f, 0.5f, 3});
  t.Frames(5, kStep, &t.physics);
  EXPECT_EQ(t.Carving(crate), first) << "0.1 m keeps the carving";
  t.Place(crate, {3.5f, 0.5f, 3});
  t.Frames(5, kStep, &t.physics);
  // A new reference shows that the old obstacle was removed and another one added, and the count
  // of 1 shows that the old one did not linger.
  const dtObstacleRef second = t.Carving(crate);
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first) << "0.5 m re-carves";
  EXPECT_EQ(t.navigation.CarvedObstacleCount(), 1u);

  // Picked up, it is uncarved and its floor walkable again.
  t.physics.SetHeldEntity(crate);
  t.Frames(10, kStep, &t.physics);
  EXPECT_EQ(t.navigation.CarvedObstacleCount(), 0u);
  const std::optional<glm::vec3> freed = t.navigation.NearestPoint({3.5f, 0, 3});
  ASSERT_TRUE(freed);
  EXPECT_LT(Horizontal(*freed, {3.5f, 0, 3}), 0.2f);
}

TEST(NavigationAgentsTest, CarvingStopsAtTheObstacleCapAndRetriesWithoutGrowing) {
  CarvingScene t;
  // Rows of 20 crates, from (-9, -9) for i = 0 to (8.1, 7.8) for i = 299, all on the floor. There
  // have to be more crates than kNavMaxObstacles, with at least ten to spare for the removal
  // below.
  for (int i = 0; i < 300; ++i) t.AddCrate({-9.0f + (i % 20) * 0.9f, 0, -9.0f + (i / 20) * 1.2f}, 0.4f);
  t.BuildAll();
  t.Frames(90, kStep, &t.physics);
  EXPECT_EQ(t.navigation.CarvedObstacleCount(), static_cast<std::size_t>(kNavMaxObstacles));
  // The crates left over keep asking for a place during these frames; the count must not creep
  // past the cap.
  t.Frames(30, kStep, &t.physics);
  EXPECT_EQ(t.navigation.CarvedObstacleCount(), static_cast<std::size_t>(kNavMaxObstacles));
  // Freeing some lets the waiting ones in.
  int removed = 0;
  // Loops over a copy of the map, so changes to the live one cannot disturb the iteration. Ten
  // bodies are removed; the eleventh round breaks off.
  for (const auto& [entity, carved] : std::unordered_map(t.Impl().carvedObstacles)) {
    if (removed++ == 10) break;
    t.physics.RemoveBody(entity);
  }
  t.Frames(60, kStep, &t.physics);
  // Back at the cap: the ten freed places have been taken by crates that were refused before.
  EXPECT_EQ(t.navigation.CarvedObstacleCount(), static_cast<std::size_t>(kNavMaxObstacles));
}

}  // namespace
}  // namespace qv
