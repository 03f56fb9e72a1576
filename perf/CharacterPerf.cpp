// The player's character: the cost of its part of a fixed step (velocity, sweep and slide,
// floor and stair checks, trigger overlaps) while it walks round a course of steps, walls,
// crates and triggers. One iteration is one frame of 1/60 s, one fixed step; the figure is the
// time per step of the whole world, which holds few other bodies so that the character's
// queries dominate (target: a small fraction of a millisecond).
#include <benchmark/benchmark.h>

#include <cmath>

#include "scene/Scene.h"
#include "sim/PhysicsWorld.h"

namespace qv {
namespace {

Entity AddBox(Scene& scene, BodyType type, const glm::vec3& position, const glm::vec3& size) {
  // A default sprite's collider is a unit cube; the scale stretches it.
  const Entity entity = scene.CreateEntity("Box", Transform{position, glm::quat(1, 0, 0, 0), size});
  scene.registry.Emplace<Sprite>(entity);
  PhysicsBody& body = scene.registry.Emplace<PhysicsBody>(entity);
  body.type = type;
  body.shape = BodyShape::Box;
  return entity;
}

void BuildCourse(Scene& scene) {
  AddBox(scene, BodyType::Static, {0, -0.5f, 0}, {40, 1, 40});
  // Steps of 0.25 m and walls round a circle of radius 6 m, crates and triggers between them.
  for (int i = 0; i < 16; ++i) {
    const float angle = i * 6.2831853f / 16.0f;
    const glm::vec3 at(6.0f * std::cos(angle), 0.0f, 6.0f * std::sin(angle));
    if (i % 4 == 0) AddBox(scene, BodyType::Static, at + glm::vec3(0, 0.125f, 0), {1.5f, 0.25f, 1.5f});
    if (i % 4 == 1) AddBox(scene, BodyType::Dynamic, at + glm::vec3(0, 0.5f, 0), glm::vec3(0.8f));
    if (i % 4 == 2) AddBox(scene, BodyType::Trigger, at + glm::vec3(0, 1, 0), {2, 2, 2});
    if (i % 4 == 3) AddBox(scene, BodyType::Static, at * 1.3f + glm::vec3(0, 1, 0), {0.5f, 2, 3});
  }
}

void BM_CharacterWalksACourse(benchmark::State& state) {
  Scene scene;
  BuildCourse(scene);
  const Entity player = scene.CreateEntity("Player", Transform{});
  PhysicsWorld world;
  world.StartLevel(scene);
  world.CreateCharacter({6, 0, 0}, player);
  CharacterInput input;
  float time = 0.0f;
  for (auto _ : state) {
    // Round the circle at 4.5 m/s, jumping now and then.
    time += 1.0f / 60.0f;
    const float angle = time * 4.5f / 6.0f;
    input.desiredVelocity = 4.5f * glm::vec3(-std::sin(angle), 0.0f, std::cos(angle));
    input.jump = static_cast<int>(time * 60.0f) % 180 == 0;
    world.Step(1.0f / 60.0f, scene, input);
    benchmark::DoNotOptimize(world.CharacterPosition());
  }
}
BENCHMARK(BM_CharacterWalksACourse)->Iterations(1200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv
