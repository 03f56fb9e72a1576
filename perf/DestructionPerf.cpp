// Particle emission counts and sprite flipbooks over 100,000 entities each, against a plain loop
// doing the same arithmetic over the same packed component arrays (the practical limit; the
// target is within 1.5x of it). Reported: one break of a 200-piece object, and the impact
// processing of a full frame of 4,096 impacts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "render/GlObjects.h"
#include "render/core/Mesh.h"
#include "scene/Scene.h"
#include "sim/Destruction.h"
#include "sim/EntityScripts.h"
#include "sim/PhysicsWorld.h"

namespace qv {
namespace {

constexpr int kEntities = 100000;

void BuildEmitters(Scene& scene) {
  for (int i = 0; i < kEntities; ++i) {
    ParticleEmitter e;
    e.rate = 10.0f + static_cast<float>(i % 50);
    e.burst = i % 7;
    e.maxParticles = 500;
    scene.registry.Emplace<ParticleEmitter>(scene.CreateEntity("Emitter"), e);
  }
}

void BuildSprites(Scene& scene) {
  for (int i = 0; i < kEntities; ++i) {
    Sprite s;
    s.grid = {4, 4};
    s.firstFrame = i % 4;
    s.frameCount = 8;
    s.fps = 8.0f + static_cast<float>(i % 5);
    s.loop = i % 3 != 0;
    scene.registry.Emplace<Sprite>(scene.CreateEntity("Sprite"), s);
  }
}

void BM_UpdateParticleEmitters(benchmark::State& state) {
  Scene scene;
  BuildEmitters(scene);
  for (auto _ : state) {
    scene.UpdateParticleEmitters(1.0f / 60.0f);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_UpdateParticleEmitters)->Unit(benchmark::kMicrosecond);

/// The same arithmetic straight over the emitter pool, without the template check.
void BM_PlainEmitterLoop(benchmark::State& state) {
  Scene scene;
  BuildEmitters(scene);
  Storage<ParticleEmitter>& pool = scene.registry.Pool<ParticleEmitter>();
  const float dt = 1.0f / 60.0f;
  for (auto _ : state) {
    for (std::size_t i = 0, n = pool.Size(); i < n; ++i) {
      ParticleEmitter& e = pool.AtPosition(i);
      std::int64_t add = e.burstDone ? 0 : e.burst;
      e.burstDone = true;
      const float c = std::min(e.rate * dt + e.rateCarry, static_cast<float>(e.maxParticles));
      const float k = std::trunc(c);
      e.rateCarry = c - k;
      add += static_cast<std::int64_t>(k);
      e.pendingCount = static_cast<int>(std::min<std::int64_t>(e.pendingCount + add, e.maxParticles));
      e.pendingTime += dt;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_PlainEmitterLoop)->Unit(benchmark::kMicrosecond);

void BM_UpdateSpriteAnimations(benchmark::State& state) {
  Scene scene;
  BuildSprites(scene);
  for (auto _ : state) {
    scene.UpdateSpriteAnimations(1.0f / 60.0f);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_UpdateSpriteAnimations)->Unit(benchmark::kMicrosecond);

/// The same arithmetic straight over the sprite pool.
void BM_PlainSpriteLoop(benchmark::State& state) {
  Scene scene;
  BuildSprites(scene);
  Storage<Sprite>& pool = scene.registry.Pool<Sprite>();
  const float dt = 1.0f / 60.0f;
  for (auto _ : state) {
    for (std::size_t i = 0, n = pool.Size(); i < n; ++i) {
      Sprite& s = pool.AtPosition(i);
      const std::int64_t frames = std::int64_t{s.grid.x} * s.grid.y;
      std::int64_t frame = s.currentFrame;
      if (s.playing && s.fps > 0.0f && s.frameCount > 1) {
        double time = static_cast<double>(s.frameTime) + dt;
        std::int64_t offset;
        if (s.loop) {
          time = std::fmod(time, s.frameCount / static_cast<double>(s.fps));
          offset = static_cast<std::int64_t>(time * s.fps);
        } else {
          offset = std::min<std::int64_t>(static_cast<std::int64_t>(time * s.fps), s.frameCount - 1);
          s.playing = offset < s.frameCount - 1;
        }
        s.frameTime = static_cast<float>(time);
        frame = s.firstFrame + offset;
      }
      s.currentFrame = static_cast<int>(std::clamp<std::int64_t>(frame, 0, frames - 1));
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_PlainSpriteLoop)->Unit(benchmark::kMicrosecond);

/// Scripts that do nothing: the figures are the simulation's own.
struct NoScripts final : EntityScripts {
  void CallFunction(Entity, const std::string&) override {}
  void DestroyEntity(Entity) override {}
};

/// A static floor and `count` breakable crates in a row, each with `pieces` pieces of 0.1 m.
std::vector<Entity> BuildCrates(Scene& scene, int count, int pieces) {
  SetGlObjectsEnabled(false);
  const auto box = Mesh::MakeBox(glm::vec3(0.05f), 1.0f);
  std::vector<Entity> crates;
  for (int c = 0; c < count; ++c) {
    const Entity crate = scene.CreateEntity("Crate", Transform{glm::vec3(static_cast<float>(c) * 3.0f, 1, 0)});
    scene.registry.Emplace<MeshRenderer>(crate).parts.push_back({box, nullptr});
    PhysicsBody& body = scene.registry.Emplace<PhysicsBody>(crate);
    body.type = BodyType::Dynamic;
    body.shape = BodyShape::Box;
    body.mass = 20.0f;
    scene.registry.Emplace<Breakable>(crate, Breakable{1.0f, 10.0f, false});
    for (int p = 0; p < pieces; ++p) {
      const float x = static_cast<float>(p % 6) * 0.1f, y = static_cast<float>((p / 6) % 6) * 0.1f,
                  z = static_cast<float>(p / 36) * 0.1f;
      const Entity piece = scene.CreateEntity("Piece", Transform{glm::vec3(x, y, z) - 0.25f});
      scene.registry.Emplace<Parent>(piece, Parent{crate});
      scene.registry.Emplace<MeshRenderer>(piece).parts.push_back({box, nullptr});
      scene.registry.Emplace<BreakablePiece>(piece);
    }
    crates.push_back(crate);
  }
  scene.UpdateWorldTransforms();
  return crates;
}

/// A fresh scene and physics world per iteration, made and torn down outside the timing.
struct CrateWorld {
  std::unique_ptr<PhysicsWorld> physics;  // goes before the scene it names
  std::unique_ptr<Scene> scene;
  std::vector<Entity> crates;
  void Rebuild(int count, int pieces) {
    physics.reset();
    scene = std::make_unique<Scene>();
    physics = std::make_unique<PhysicsWorld>();
    crates = BuildCrates(*scene, count, pieces);
    physics->StartLevel(*scene);
  }
};

void BM_BreakTwoHundredPieces(benchmark::State& state) {
  NoScripts scripts;
  CrateWorld world;
  for (auto _ : state) {
    state.PauseTiming();
    world.Rebuild(1, 200);
    state.ResumeTiming();
    benchmark::DoNotOptimize(destruction::Break(*world.scene, *world.physics, scripts, world.crates.front(),
                                                glm::vec3(0, 1, 0), 500.0f, 1.0f));
  }
}
BENCHMARK(BM_BreakTwoHundredPieces)->Unit(benchmark::kMillisecond)->Iterations(5);

/// 4,096 impacts (the most a frame keeps) on 512 crates of 4 pieces: the first impact on each
/// crate breaks it, the other seven find it broken.
void BM_ProcessImpacts4096(benchmark::State& state) {
  NoScripts scripts;
  CrateWorld world;
  std::vector<ImpactEvent> impacts;
  for (auto _ : state) {
    state.PauseTiming();
    world.Rebuild(512, 4);
    impacts.clear();
    for (std::size_t i = 0; i < kMaxImpactEvents; ++i)
      impacts.push_back({world.crates[i % world.crates.size()], kNullEntity, glm::vec3(0.0f), 100.0f});
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        destruction::ProcessImpacts(*world.scene, *world.physics, scripts, impacts, 1.0f, [](Entity) { return true; }));
  }
}
BENCHMARK(BM_ProcessImpacts4096)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace qv
