// The read-back of live counts finds each emitter by its packed position where it can: every
// list of entities must land exactly where the plain look-up (alive, then the emitter) puts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "render/frame/ParticleFrame.h"
#include "scene/Scene.h"

namespace qv {
namespace {

// What every read-back gave before positions were used.
void ReferenceLiveCounts(Scene& scene, const std::vector<Entity>& entities, const std::vector<uint32_t>& counters) {
  for (size_t i = 0; i < entities.size(); ++i) {
    if (!scene.registry.Valid(entities[i])) continue;
    if (ParticleEmitter* emitter = scene.registry.TryGet<ParticleEmitter>(entities[i]))
      emitter->liveCount = static_cast<int>(std::min<uint32_t>(counters[i], INT32_MAX));
  }
}

// Every emitter's count, by packed position, after all counts were set to -1 and the list applied.
std::vector<int> Counts(Scene& scene, const std::vector<Entity>& entities, const std::vector<uint32_t>& counters,
                        bool reference) {
  Storage<ParticleEmitter>& pool = scene.registry.Pool<ParticleEmitter>();
  for (size_t p = 0; p < pool.Size(); ++p) pool.AtPosition(p).liveCount = -1;
  if (reference) {
    ReferenceLiveCounts(scene, entities, counters);
  } else {
    ParticleFrame::ApplyLiveCounts(scene, entities, counters.data());
  }
  std::vector<int> counts;
  for (size_t p = 0; p < pool.Size(); ++p) counts.push_back(pool.AtPosition(p).liveCount);
  return counts;
}

TEST(ParticleLiveCounts, EveryListLandsWhereTheLookUpPutsIt) {
  Scene scene;
  std::vector<Entity> made;
  for (int i = 0; i < 40; ++i) {
    const Entity e = scene.CreateEntity("E" + std::to_string(i), Transform{});
    if (i % 7 != 3) scene.registry.Emplace<ParticleEmitter>(e);  // some entities have none
    made.push_back(e);
  }
  // Holes and moves in the pool: a removal swaps the last emitter into its place, a destroyed
  // entity's index comes back with a new version (the old handle must find nothing).
  scene.registry.Remove<ParticleEmitter>(made[5]);
  const Entity stale = made[12];
  scene.registry.Destroy(stale);
  const Entity reborn = scene.CreateEntity("Reborn", Transform{});
  scene.registry.Emplace<ParticleEmitter>(reborn);
  ASSERT_EQ(EntityIndex(reborn), EntityIndex(stale));

  const Storage<ParticleEmitter>& pool = scene.registry.Pool<ParticleEmitter>();
  std::vector<Entity> walk;  // the frame's order: packed positions from the last down
  for (size_t p = pool.Size(); p-- > 0;) walk.push_back(pool.At(p));
  std::vector<Entity> everyThird, ascending(walk.rbegin(), walk.rend()), shuffled = walk, withForeign = walk;
  for (size_t i = 0; i < walk.size(); i += 3) everyThird.push_back(walk[i]);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  // Entities without an emitter, a stale handle and the null entity among the emitters.
  withForeign.insert(withForeign.begin() + 4, made[3]);
  withForeign.insert(withForeign.begin() + 9, stale);
  withForeign.insert(withForeign.begin() + 15, kNullEntity);
  withForeign.push_back(made[5]);
  std::vector<Entity> twice = walk;  // the same entity twice: the later count stands
  twice.insert(twice.begin() + 2, walk[6]);
  // Down to the second lowest position, then misses there: the positions tried stay in the pool.
  std::vector<Entity> nearTheBottom(walk.begin(), walk.end() - 1);
  nearTheBottom.push_back(walk[0]);
  nearTheBottom.push_back(made[3]);
  // A read-back two frames old: emitters destroyed or taken away since, one added.
  std::vector<Entity> beforeChanges = walk;

  struct Case {
    const char* name;
    const std::vector<Entity>& entities;
  };
  const std::vector<Entity> none, one = {walk[10]}, last = {walk.back()};
  const Case cases[] = {{"empty", none},
                        {"one", one},
                        {"the lowest position alone", last},
                        {"the walk's order", walk},
                        {"every third of it", everyThird},
                        {"ascending", ascending},
                        {"shuffled", shuffled},
                        {"with entities that have no emitter", withForeign},
                        {"an entity twice", twice},
                        {"misses near the lowest position", nearTheBottom}};
  for (const Case& c : cases) {
    std::vector<uint32_t> counters;
    for (size_t i = 0; i < c.entities.size(); ++i) counters.push_back(static_cast<uint32_t>(100 + i));
    if (!counters.empty()) counters.back() = 0xFFFFFFFFu;  // clamped to the largest int
    EXPECT_EQ(Counts(scene, c.entities, counters, false), Counts(scene, c.entities, counters, true)) << c.name;
  }

  scene.registry.Destroy(beforeChanges[0]);
  scene.registry.Remove<ParticleEmitter>(beforeChanges[8]);
  scene.registry.Emplace<ParticleEmitter>(scene.CreateEntity("Late", Transform{}));
  std::vector<uint32_t> counters(beforeChanges.size(), 5);
  for (size_t i = 0; i < counters.size(); ++i) counters[i] += static_cast<uint32_t>(i);
  EXPECT_EQ(Counts(scene, beforeChanges, counters, false), Counts(scene, beforeChanges, counters, true))
      << "a read-back from before the pool changed";
}

}  // namespace
}  // namespace qv
