// The player's third-person search for something nearby to use or pick up, in the built-in
// level: every scripted and every physical entity is tried against the view cone each frame
// the aim ray finds nothing usable. The figure is the time of one search (one frame's).
#include <benchmark/benchmark.h>

#include "app/Interaction.h"
#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "scene/import/TestLevel.h"
#include "script/ScriptSystem.h"
#include "sim/PhysicsWorld.h"

namespace qv {
namespace {

void BM_NearbySearchInTheBuiltInLevel(benchmark::State& state) {
  SetGlObjectsEnabled(false);
  Scene scene;
  BuildTestLevel(scene);
  scene.UpdateWorldTransforms();
  PhysicsWorld physics;
  physics.StartLevel(scene);
  const Entity player = scene.CreateEntity("Player");
  physics.CreateCharacter({3, 0, -3.5f}, player);
  CharacterInput input;
  for (int frame = 0; frame < 120; ++frame) physics.Step(1.0f / 60.0f, scene, input);  // the crates settle
  scene.UpdateWorldTransforms();
  ScriptSystem scripts;
  // In front of the crate pyramid, looking at it.
  const glm::vec3 eye(3, 1.65f, -3.5f), forward(0, -0.3f, -0.95f);
  Entity found = kNullEntity;
  for (auto _ : state) {
    found = FindNearbyTarget(scene, physics, scripts, eye, forward);
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = found != kNullEntity;
}
BENCHMARK(BM_NearbySearchInTheBuiltInLevel)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv
