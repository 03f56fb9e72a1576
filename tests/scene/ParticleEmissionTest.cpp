// How many particles emitters ask for: the one-time burst, the rate with its carried fraction,
// script bursts, and the maximum.
#include <gtest/gtest.h>

#include <climits>

#include "scene/Scene.h"

namespace qv {
namespace {

struct EmitterScene {
  Scene scene;
  Entity Add(const ParticleEmitter& emitter) {
    const Entity e = scene.CreateEntity("Emitter");
    scene.registry.Emplace<ParticleEmitter>(e, emitter);
    return e;
  }
  ParticleEmitter& Get(Entity e) { return scene.registry.Get<ParticleEmitter>(e); }
};

ParticleEmitter Emitter(float rate, int burst = 0, int maximum = 2000, bool emitting = true) {
  ParticleEmitter e;
  e.rate = rate;
  e.burst = burst;
  e.maxParticles = maximum;
  e.emitting = emitting;
  return e;
}

TEST(ParticleEmission, TheRateYieldsItsCountPerSecondWithTheFractionsCarried) {
  // (rate, frames per second): every second gives exactly `rate` particles in total, also when
  // no single frame earns a whole one.
  const struct {
    float rate;
    int fps;
  } rows[] = {{20, 60}, {7, 60}, {60, 60}, {0.5f, 30}, {100, 144}};
  for (const auto& row : rows) {
    EmitterScene t;
    const Entity e = t.Add(Emitter(row.rate));
    int total = 0, framesWithOne = 0;
    for (int seconds = 1; seconds <= 2; ++seconds) {
      for (int frame = 0; frame < row.fps; ++frame) {
        t.scene.UpdateParticleEmitters(1.0f / static_cast<float>(row.fps));
        total += t.Get(e).pendingCount;
        framesWithOne += t.Get(e).pendingCount > 0;
        t.Get(e).pendingCount = 0;  // as the renderer does when it spawns them
      }
    }
    EXPECT_NEAR(total, 2.0f * row.rate, 1.0f) << "rate " << row.rate << " at " << row.fps << " fps";
    if (row.rate == 20.0f && row.fps == 60) {
      EXPECT_EQ(total, 40);
      EXPECT_EQ(framesWithOne, 40);
    }
  }
}

TEST(ParticleEmission, BurstsAndScriptEmissionStayWithinTheMaximum) {
  EmitterScene t;
  const Entity capped = t.Add(Emitter(0.0f, 100, 50));
  const Entity negative = t.Add(Emitter(0.0f, -5));
  const Entity stopped = t.Add(Emitter(20.0f, 30, 2000, false));
  t.scene.UpdateParticleEmitters(0.5f);
  t.scene.UpdateParticleEmitters(0.5f);
  EXPECT_EQ(t.Get(capped).pendingCount, 50);
  EXPECT_EQ(t.Get(negative).pendingCount, 0) << "a negative burst adds nothing";
  // A stopped emitter still bursts once and still counts the time since the renderer took it.
  EXPECT_EQ(t.Get(stopped).pendingCount, 30);
  EXPECT_FLOAT_EQ(t.Get(stopped).pendingTime, 1.0f);
  EXPECT_TRUE(t.Get(stopped).burstDone);

  t.scene.EmitParticles(negative, -5);
  EXPECT_EQ(t.Get(negative).pendingCount, 0);
  t.scene.EmitParticles(capped, 10);
  EXPECT_EQ(t.Get(capped).pendingCount, 50) << "a full emitter takes no more";
  t.scene.EmitParticles(negative, 10);
  EXPECT_EQ(t.Get(negative).pendingCount, 10);
  t.scene.EmitParticles(t.scene.CreateEntity("Plain"), 10);  // no emitter: ignored

  // The clamp also pulls a count above the maximum down, and a maximum of 0 keeps it at 0.
  t.Get(stopped).maxParticles = 12;
  t.scene.UpdateParticleEmitters(0.1f);
  EXPECT_EQ(t.Get(stopped).pendingCount, 12);
  const Entity none = t.Add(Emitter(1000.0f, 10, 0));
  t.scene.UpdateParticleEmitters(1.0f);
  EXPECT_EQ(t.Get(none).pendingCount, 0);
}

TEST(ParticleEmission, CountsNearTheIntegerLimitDoNotOverflow) {
  EmitterScene t;
  ParticleEmitter near = Emitter(1e30f, 0, INT_MAX);
  near.pendingCount = INT_MAX - 1;
  const Entity e = t.Add(near);
  t.scene.UpdateParticleEmitters(1.0f);  // rate x dt far beyond int: clamped before the cast
  EXPECT_EQ(t.Get(e).pendingCount, INT_MAX);
  EXPECT_GE(t.Get(e).rateCarry, 0.0f);
  EXPECT_LT(t.Get(e).rateCarry, 1.0f);
  t.scene.EmitParticles(e, INT_MAX);
  EXPECT_EQ(t.Get(e).pendingCount, INT_MAX);
  ParticleEmitter burst = Emitter(0.0f, INT_MAX, INT_MAX);
  burst.pendingCount = INT_MAX;
  const Entity b = t.Add(burst);
  t.scene.UpdateParticleEmitters(0.0f);
  EXPECT_EQ(t.Get(b).pendingCount, INT_MAX);
}

TEST(ParticleEmission, TemplatesAreLeftForTheirCopies) {
  EmitterScene t;
  const Entity original = t.Add(Emitter(60.0f, 5));
  t.scene.registry.Emplace<Template>(original);
  t.scene.UpdateParticleEmitters(1.0f);
  EXPECT_EQ(t.Get(original).pendingCount, 0);
  EXPECT_FALSE(t.Get(original).burstDone);
  EXPECT_EQ(t.Get(original).pendingTime, 0.0f);
}

}  // namespace
}  // namespace qv
