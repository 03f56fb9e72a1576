// The benchmark's physics stage: 2,000 dynamic boxes falling into a pit and settling. One
// benchmark iteration is one frame of 1/60 s, which runs one fixed physics step; the figure is
// the time per step (target: well under 16.7 ms, one frame at 60 Hz).
#include <benchmark/benchmark.h>

#include "scene/Scene.h"
#include "sim/PhysicsWorld.h"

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
  body.type = PhysicsBody::kStatic;
  body.shape = PhysicsBody::kShapeBox;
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
    body.type = PhysicsBody::kDynamic;
    body.shape = PhysicsBody::kShapeBox;
    body.mass = 10.0f;
  }
}

void BM_PhysicsStepBoxesInPit(benchmark::State& state) {
  Scene scene;
  BuildPit(scene);
  PhysicsWorld world;
  world.Build(scene);
  CharacterInput input;
  for (auto _ : state) {
    world.Step(1.0f / 60.0f, scene, input);
    benchmark::DoNotOptimize(world.BodyCount());
  }
  state.counters["bodies"] = world.BodyCount();
}
BENCHMARK(BM_PhysicsStepBoxesInPit)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
