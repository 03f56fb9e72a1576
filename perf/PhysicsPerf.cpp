// The benchmark's physics stage: 2,000 dynamic boxes falling into a pit and settling, and 2,000
// small pieces of breakables scattering fast over a floor of triangles. One benchmark iteration
// is one frame of 1/60 s, which runs one fixed physics step; the figure is the time per step
// (target: well under 16.7 ms, one frame at 60 Hz). Beside each, its limit: the same world with
// no body swept by continuous collision detection.
#include <benchmark/benchmark.h>

#include "render/GlObjects.h"
#include "render/core/Mesh.h"
#include "scene/Scene.h"
#include "sim/BulletMath.h"
#include "sim/PhysicsWorld.h"
#include "sim/PhysicsWorldImpl.h"
#include "tests/support/GridPlane.h"

#include <cmath>
#include <random>
#include <vector>

namespace qv {
namespace {

constexpr int kBoxes = 2000;
/// Frames that run: the boxes fall, pile up and mostly come to rest within them.
constexpr int kFrames = 600;

Entity AddSlab(Scene& scene, const glm::vec3& position, const glm::vec3& size) {
  // A default sprite's collider is a unit cube (its quad and a slab one metre thick); scaled, any box.
  const Entity entity = scene.CreateEntity("Pit", Transform{position, glm::quat(1, 0, 0, 0), size});
  scene.registry.Emplace<Sprite>(entity);
  PhysicsBody& body = scene.registry.Emplace<PhysicsBody>(entity);
  body.type = BodyType::Static;
  body.shape = BodyShape::Box;
  return entity;
}

void BuildPit(Scene& scene) {
  const float half = 8.0f;  // the pit is 16 m square
  AddSlab(scene, {0, -0.5f, 0}, {2 * half + 2, 1, 2 * half + 2});
  AddSlab(scene, {-half - 0.5f, 5, 0}, {1, 10, 2 * half});
  AddSlab(scene, {half + 0.5f, 5, 0}, {1, 10, 2 * half});
  AddSlab(scene, {0, 5, -half - 0.5f}, {2 * half, 10, 1});
  AddSlab(scene, {0, 5, half + 0.5f}, {2 * half, 10, 1});
  for (int i = 0; i < kBoxes; ++i) {
    const int x = i % 12, z = (i / 12) % 12, y = i / 144;
    const glm::vec3 at(-6.6f + 1.2f * x, 1.0f + 1.2f * y, -6.6f + 1.2f * z);
    const Entity box = scene.CreateEntity("Box", Transform{at, glm::quat(1, 0, 0, 0), glm::vec3(1)});
    PhysicsBody& body = scene.registry.Emplace<PhysicsBody>(box);
    body.type = BodyType::Dynamic;
    body.shape = BodyShape::Box;
    body.mass = 10.0f;
  }
}

/// Takes every body off continuous collision detection: the limit the sweeps' cost is read
/// against.
void TurnOffSweeps(PhysicsWorld& world) {
  for (BodySlot& slot : world.ImplForTests().slots) {
    if (slot.body) slot.body->setCcdMotionThreshold(0.0f);
  }
}

/// Steps the scene's world one frame per iteration, after `launch` (when given) set its bodies
/// going; `swept` false turns continuous collision off first. Counts the dynamic bodies that
/// end below the floor (y = 0).
void StepFrames(benchmark::State& state, Scene& scene, bool swept, void (*launch)(Scene&, PhysicsWorld&) = nullptr) {
  PhysicsWorld world;
  world.StartLevel(scene);
  if (!swept) TurnOffSweeps(world);
  if (launch) launch(scene, world);
  CharacterInput input;
  for (auto _ : state) {
    world.Step(1.0f / 60.0f, scene, input);
    benchmark::DoNotOptimize(world.BodyCount());
  }
  int below = 0;
  for (Entity entity : scene.registry.View<PhysicsBody>()) {
    below += world.IsDynamic(entity) && scene.registry.Get<Transform>(entity).position.y < 0.0f;
  }
  state.counters["bodies"] = world.BodyCount();
  state.counters["fell_through"] = below;
}

void BM_PhysicsStepBoxesInPit(benchmark::State& state) {
  Scene scene;
  BuildPit(scene);
  StepFrames(state, scene, true);
}
BENCHMARK(BM_PhysicsStepBoxesInPit)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

// The limit: the same boxes, none of them swept. 1 m boxes falling and settling never move half
// their size in a step, so the two should match.
void BM_PhysicsStepBoxesInPitUnswept(benchmark::State& state) {
  Scene scene;
  BuildPit(scene);
  StepFrames(state, scene, false);
}
BENCHMARK(BM_PhysicsStepBoxesInPitUnswept)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

constexpr int kPieces = 2000;
/// Frames of the scatter: the pieces fly, hit the floor and walls, and mostly settle.
constexpr int kScatterFrames = 300;

/// The pit with a floor of triangles (a 16 m plane of 1 m squares) and 2,000 pieces of 0.27 m,
/// as breakables leave them, flying at 20 m/s in all directions but up.
void BuildScatter(Scene& scene) {
  SetGlObjectsEnabled(false);
  const float half = 8.0f;
  const Entity floor = scene.CreateEntity("Floor");
  scene.registry.Emplace<MeshRenderer>(floor).parts.push_back({test::GridPlane(2 * half, 16), nullptr});
  scene.registry.Emplace<PhysicsBody>(floor, PhysicsBody{BodyType::Static, BodyShape::Mesh});
  AddSlab(scene, {-half - 0.5f, 5, 0}, {1, 10, 2 * half});
  AddSlab(scene, {half + 0.5f, 5, 0}, {1, 10, 2 * half});
  AddSlab(scene, {0, 5, -half - 0.5f}, {2 * half, 10, 1});
  AddSlab(scene, {0, 5, half + 0.5f}, {2 * half, 10, 1});

  const std::shared_ptr<Mesh> piece = Mesh::MakeBox(glm::vec3(0.135f), 1.0f);
  for (int i = 0; i < kPieces; ++i) {
    const int x = i % 20, z = (i / 20) % 20, y = i / 400;
    const Entity entity =
        scene.CreateEntity("Piece", Transform{glm::vec3(-7.0f + 0.7f * x, 2.0f + 0.7f * y, -7.0f + 0.7f * z)});
    scene.registry.Emplace<MeshRenderer>(entity).parts.push_back({piece, nullptr});
    PhysicsBody& body = scene.registry.Emplace<PhysicsBody>(entity);
    body.type = BodyType::Dynamic;
    body.shape = BodyShape::Convex;
    body.mass = 0.5f;
    body.breakablePiece = true;
  }
  scene.UpdateWorldTransforms();
}

/// Every piece flies off at 20 m/s, sideways and down.
void LaunchPieces(Scene& scene, PhysicsWorld& world) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (Entity entity : scene.registry.View<PhysicsBody>()) {
    if (!world.IsDynamic(entity)) continue;
    const glm::vec3 direction(unit(random), -0.2f - std::abs(unit(random)), unit(random));
    world.SetVelocity(entity, 20.0f * glm::normalize(direction));
  }
}

void StepScatter(benchmark::State& state, bool swept) {
  Scene scene;
  BuildScatter(scene);
  StepFrames(state, scene, swept, LaunchPieces);
}

// One frame of 1/60 s per iteration while 2,000 small pieces scatter fast over a triangle floor:
// the cost of sweeping the pieces that move further than half their size in a step.
void BM_PhysicsStepScatteredPieces(benchmark::State& state) { StepScatter(state, true); }
BENCHMARK(BM_PhysicsStepScatteredPieces)->Iterations(kScatterFrames)->Unit(benchmark::kMillisecond);

// The limit: the same scatter with no body swept (and pieces lost through the floor).
void BM_PhysicsStepScatteredPiecesUnswept(benchmark::State& state) { StepScatter(state, false); }
BENCHMARK(BM_PhysicsStepScatteredPiecesUnswept)->Iterations(kScatterFrames)->Unit(benchmark::kMillisecond);

constexpr int kRays = 10000;

struct Ray {
  glm::vec3 origin, direction;
};

/// 10,000 rays from above the pit and from its sides into the settled boxes, 30 m long.
std::vector<Ray> PitRays() {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<Ray> rays;
  for (int i = 0; i < kRays; ++i) {
    const glm::vec3 origin(7.0f * unit(random), 12.0f + 3.0f * unit(random), 7.0f * unit(random));
    rays.push_back({origin, glm::vec3(0.5f * unit(random), -1.0f, 0.5f * unit(random))});
  }
  return rays;
}

/// The pit after its boxes have fallen and settled for five seconds.
struct SettledPit {
  Scene scene;
  PhysicsWorld world;
  SettledPit() {
    BuildPit(scene);
    world.StartLevel(scene);
    CharacterInput input;
    for (int frame = 0; frame < 300; ++frame) world.Step(1.0f / 60.0f, scene, input);
  }
};

// One iteration casts all 10,000 rays through PhysicsWorld::Raycast (closest hit, every layer,
// sensors and the character left out).
void BM_RaycastThroughTheWorld(benchmark::State& state) {
  SettledPit pit;
  const std::vector<Ray> rays = PitRays();
  int hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const Ray& ray : rays) hits += pit.world.Raycast(ray.origin, ray.direction, 30.0f).hit;
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = hits;
}
BENCHMARK(BM_RaycastThroughTheWorld)->Unit(benchmark::kMillisecond);

// The practical limit: the same rays through Bullet's own rayTest with its closest-hit callback.
void BM_RaycastPlainBullet(benchmark::State& state) {
  SettledPit pit;
  const std::vector<Ray> rays = PitRays();
  btCollisionWorld& bullet = *pit.world.ImplForTests().physicsSystem;
  int hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const Ray& ray : rays) {
      const btVector3 from = ToBt(ray.origin), to = ToBt(ray.origin + glm::normalize(ray.direction) * 30.0f);
      btCollisionWorld::ClosestRayResultCallback callback(from, to);
      callback.m_collisionFilterGroup = callback.m_collisionFilterMask = -1;
      bullet.rayTest(from, to, callback);
      hits += callback.hasHit();
    }
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = hits;
}
BENCHMARK(BM_RaycastPlainBullet)->Unit(benchmark::kMillisecond);

constexpr int kCars = 50;

/// 50 cars (1200 kg bodies of 1.8 x 0.6 x 4 m on four wheels) in a 10 x 5 grid on a floor.
void BuildCarPark(Scene& scene) {
  AddSlab(scene, {0, -0.5f, 0}, {1000, 1, 1000});
  const std::shared_ptr<Mesh> body = Mesh::MakeBox({0.9f, 0.3f, 2.0f}, 1.0f);
  for (int i = 0; i < kCars; ++i) {
    const glm::vec3 at(-30.0f + 6.0f * (i % 10), 1.0f, -20.0f + 8.0f * (i / 10));
    const Entity car = scene.CreateEntity("Car", Transform{at});
    scene.registry.Emplace<MeshRenderer>(car).parts.push_back({body, nullptr});
    PhysicsBody& physics = scene.registry.Emplace<PhysicsBody>(car);
    physics.type = BodyType::Dynamic;
    physics.shape = BodyShape::Box;
    physics.mass = 1200.0f;
    scene.registry.Emplace<Vehicle>(car);
    for (const glm::vec3& position : {glm::vec3(-0.8f, -0.3f, -1.3f), glm::vec3(0.8f, -0.3f, -1.3f),
                                      glm::vec3(-0.8f, -0.3f, 1.4f), glm::vec3(0.8f, -0.3f, 1.4f)}) {
      const Entity wheel = scene.CreateEntity("Wheel", Transform{position});
      scene.registry.Emplace<Wheel>(wheel);
      scene.registry.Emplace<Parent>(wheel, Parent{car});
    }
  }
}

// One frame of 1/60 s (one fixed step) of 50 cars driving in circles, so none falls asleep: the
// figure is the time per step with 200 wheel casts.
void BM_PhysicsStepFiftyCars(benchmark::State& state) {
  SetGlObjectsEnabled(false);
  Scene scene;
  BuildCarPark(scene);
  PhysicsWorld world;
  world.StartLevel(scene);
  CharacterInput input;
  for (int frame = 0; frame < 60; ++frame) world.Step(1.0f / 60.0f, scene, input);  // land on the wheels
  for (Entity car : scene.registry.View<Vehicle>()) {
    scene.registry.Get<Vehicle>(car).forward = 0.6f;
    scene.registry.Get<Vehicle>(car).right = 0.5f;
  }
  for (auto _ : state) {
    world.Step(1.0f / 60.0f, scene, input);
    benchmark::DoNotOptimize(world.BodyCount());
  }
  state.counters["cars"] = kCars;
}
BENCHMARK(BM_PhysicsStepFiftyCars)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
