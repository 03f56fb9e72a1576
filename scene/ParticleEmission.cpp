// Particle emission counts: how many new particles each emitter asks the renderer for. The
// renderers simulate and draw the particles themselves and take the pending count.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "scene/Scene.h"

namespace qv {

namespace {

/// The pending count after adding `add`, in 64 bits so that counts near INT32_MAX cannot
/// overflow; never above the maximum (also when it already was), never below 0 from adding.
std::int32_t AddPending(std::int32_t pending, std::int64_t add, std::int32_t maximum) {
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(std::int64_t{pending} + std::max<std::int64_t>(add, 0), maximum));
}

}  // namespace

void Scene::EmitParticles(Entity entity, std::int32_t count) {
  // The emission state alone: the pool's change stamp stays (see kUnnotedState).
  ParticleEmitter* emitter = registry.Pool<ParticleEmitter>().TryGetUnnoted(entity);
  if (!emitter) return;
  emitter->pendingCount = AddPending(emitter->pendingCount, count, emitter->maxParticles);
}

void Scene::UpdateParticleEmitters(float dt) {
  if (!std::isfinite(dt)) return;
  Storage<ParticleEmitter>& emitters = registry.Pool<ParticleEmitter>();
  const Storage<Template>* templates = registry.FindPool<Template>();
  const bool anyTemplate = templates && !templates->Empty();
  // Straight over the packed pool: this runs for every emitter every frame. It writes the
  // emission state alone, which leaves the pool's change stamp as it was.
  for (std::size_t i = 0, n = emitters.Size(); i < n; ++i) {
    if (anyTemplate && templates->Contains(emitters.At(i))) continue;
    ParticleEmitter& e = emitters.AtPositionUnnoted(i);
    std::int64_t add = 0;
    if (!e.burstDone) {
      add = e.burst;  // a negative burst adds nothing (AddPending)
      e.burstDone = true;
    }
    if (e.emitting && e.rate > 0.0f) {
      // Clamped before it becomes an integer: a huge rate or frame time must not overflow.
      float c = e.rate * dt + e.rateCarry;
      const float most = static_cast<float>(std::max(e.maxParticles, 0));
      if (!(c >= 0.0f)) c = 0.0f;
      if (c > most) c = most;
      const float k = std::trunc(c);
      e.rateCarry = c - k;
      add += static_cast<std::int64_t>(k);
    }
    e.pendingCount = AddPending(e.pendingCount, add, e.maxParticles);
    e.pendingTime += dt;
  }
}

}  // namespace qv
