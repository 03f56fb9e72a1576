#include "render/frame/ParticleFrame.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <glm/gtc/type_ptr.hpp>

#include "app/core/Log.h"
#include "scene/Scene.h"

namespace qv {
namespace {

bool Finite(const glm::mat4& m) {
  const float* v = glm::value_ptr(m);
  return std::all_of(v, v + 16, [](float x) { return std::isfinite(x); });
}

// A number the GPU may use: NaN and infinities become `fallback`.
float Sane(float value, float fallback = 0.0f) { return std::isfinite(value) ? value : fallback; }

}  // namespace

std::optional<uint64_t> ParticleRangeAllocator::Allocate(uint64_t n, const Grow& grow) {
  if (n == 0 || n > kMaxParticles) return std::nullopt;
  for (auto range = free_.begin(); range != free_.end(); ++range) {
    if (range->count < n) continue;
    const uint64_t first = range->first;
    range->first += n;
    range->count -= n;
    if (range->count == 0) free_.erase(range);
    return first;
  }
  if (capacity_ + n > kMaxParticles) return std::nullopt;
  const uint64_t grown = std::min(std::max(2 * capacity_, capacity_ + n + kGrowthSlack), kMaxParticles);
  if (!grow || !grow(capacity_, grown)) return std::nullopt;
  const uint64_t first = capacity_;
  capacity_ = grown;
  if (first + n < grown) Release(first + n, grown - first - n);
  return first;
}

void ParticleRangeAllocator::Release(uint64_t first, uint64_t count) {
  if (count == 0) return;
  auto next = std::lower_bound(free_.begin(), free_.end(), first,
                               [](const ParticleFreeRange& r, uint64_t at) { return r.first < at; });
  auto at = free_.insert(next, {first, count});
  // Merge with the following range, then with the preceding one.
  auto after = at + 1;
  if (after != free_.end() && at->first + at->count == after->first) {
    at->count += after->count;
    at = free_.erase(after) - 1;
  }
  if (at != free_.begin()) {
    auto before = at - 1;
    if (before->first + before->count == at->first) {
      before->count += at->count;
      free_.erase(at);
    }
  }
}

void ParticleRangeAllocator::Reset() {
  free_.clear();
  if (capacity_ > 0) free_.push_back({0, capacity_});
}

namespace {

template <class T>
T Sample(std::span<const T> curve, float t) {
  if (curve.empty()) return T(0.0f);
  const float x = std::clamp(Sane(t), 0.0f, 1.0f) * static_cast<float>(curve.size() - 1);
  const size_t i = std::min(static_cast<size_t>(x), curve.size() - 1);
  const size_t j = std::min(i + 1, curve.size() - 1);
  return curve[i] + (curve[j] - curve[i]) * (x - static_cast<float>(i));
}

}  // namespace

glm::vec4 SampleCurve(std::span<const glm::vec4> curve, float t) { return Sample(curve, t); }
float SampleCurve(std::span<const float> curve, float t) { return Sample(curve, t); }

const ParticleSlotRange* ParticleFrame::RangeOf(Entity entity) const {
  const auto found = ranges_.find(static_cast<uint32_t>(entity));
  return found == ranges_.end() ? nullptr : &found->second;
}

void ParticleFrame::ResetLevel() {
  ranges_.clear();
  warned_.clear();
  records_.clear();
  emitters_.clear();
  draws_.clear();
  jobs_.clear();
}

void ParticleFrame::Warn(const Scene& scene, Entity entity, const char* format) {
  if (!warned_.insert(static_cast<uint32_t>(entity)).second) return;
  const NameComponent* name = scene.registry.TryGet<NameComponent>(entity);
  Log(kLogWarn, format, name && !name->name.empty() ? name->name.c_str() : "(unnamed)");
}

void ParticleFrame::ApplyLiveCounts(Scene& scene, std::span<const Entity> entities, const uint32_t* counters) {
  for (size_t i = 0; i < entities.size(); ++i) {
    if (!scene.registry.Valid(entities[i])) continue;
    ParticleEmitter* emitter = scene.registry.TryGet<ParticleEmitter>(entities[i]);
    if (emitter) emitter->liveCount = static_cast<int>(std::min<uint32_t>(counters[i], INT32_MAX));
  }
}

void ParticleFrame::AppendCurves(const ParticleEmitter& e) {
  for (int j = 0; j < kCurveSamples; ++j) {
    const float t = static_cast<float>(j) / static_cast<float>(kCurveSamples - 1);
    curves_.push_back(e.colorCurve.empty() ? glm::mix(e.colorStart, e.colorEnd, t) : SampleCurve(e.colorCurve, t));
  }
  for (int j = 0; j < kCurveSamples; ++j) {
    const float t = static_cast<float>(j) / static_cast<float>(kCurveSamples - 1);
    const float size = e.sizeCurve.empty() ? e.sizeStart + (e.sizeEnd - e.sizeStart) * t : SampleCurve(e.sizeCurve, t);
    curves_.push_back(glm::vec4(size, 0.0f, 0.0f, 0.0f));
  }
}

void ParticleFrame::Prepare(Scene& scene, glm::vec3 cameraPosition, uint64_t frameCounter,
                            ParticleRangeAllocator& allocator, const ParticleRangeAllocator::Grow& grow) {
  records_.clear();
  emitters_.clear();
  curveRows_.clear();
  curves_.clear();
  candidates_.clear();
  clock_ += kClockStep;
  largest_ = 0;
  Registry& registry = scene.registry;

  // Capacities and slot ranges first, so a sub-emitter finds its parent's range of this frame
  // whatever the order of the pool.
  for (Entity e : registry.View<ParticleEmitter, WorldTransform>()) {
    ParticleEmitter& emitter = registry.Get<ParticleEmitter>(e);
    uint64_t capacity = 0;
    Entity parent = kNullEntity;
    if (!emitter.burstFrom.empty()) {
      parent = scene.FindEntity(emitter.burstFrom);
      if (parent == e) {
        // Bursting from its own particles would read and write the same slots in one dispatch.
        Warn(scene, e, "Particles: emitter %s bursts from its own particles; it is skipped");
        continue;
      }
      const ParticleEmitter* source = IsNull(parent) ? nullptr : registry.TryGet<ParticleEmitter>(parent);
      if (!source) {
        Warn(scene, e, "Particles: emitter %s bursts from an emitter the level does not have; it is skipped");
        continue;
      }
      // In 64 bits: a burst count of 10^9 times a large maximum overflows 32.
      const int64_t wanted = int64_t{std::max(emitter.burstCount, 1)} * int64_t{source->maxParticles};
      capacity = static_cast<uint64_t>(std::clamp<int64_t>(wanted, 1, kMaxBurstParticles));
    } else {
      capacity = static_cast<uint64_t>(std::max(emitter.maxParticles, 1));
    }

    ParticleSlotRange& range = ranges_[static_cast<uint32_t>(e)];
    if (range.capacity != capacity) {
      if (range.capacity > 0) allocator.Release(range.first, range.capacity);
      range = ParticleSlotRange{};
      const std::optional<uint64_t> first = allocator.Allocate(capacity, grow);
      if (!first) {
        ranges_.erase(static_cast<uint32_t>(e));
        Warn(scene, e, "Particles: emitter %s cannot get room for its particles; it is skipped");
        continue;
      }
      range.first = *first;
      range.capacity = capacity;
      range.reset = true;
    }
    range.stamp = frameCounter;
    const glm::mat4& matrix = registry.Get<WorldTransform>(e).matrix;
    const glm::vec3 offset = WorldTransform::Position(matrix) - cameraPosition;
    candidates_.push_back({e, &emitter, &matrix, parent, &range, glm::dot(offset, offset)});
  }

  // The records.
  const glm::vec3 gravity = scene.settings.gravity;
  const uint32_t seedBase = static_cast<uint32_t>(frameCounter * 2654435761ull);
  for (const Candidate& c : candidates_) {
    ParticleEmitter& e = *c.emitter;
    ParticleSlotRange& range = *c.range;
    const bool sub = !IsNull(c.parent);
    EmitterRecord r;
    const bool finite = Finite(*c.matrix);
    if (!finite) Warn(scene, c.entity, "Particles: emitter %s has a transform that is not a number; it stands still");
    r.matrix = finite ? *c.matrix : glm::mat4(1.0f);
    const float spread = std::clamp(Sane(e.spread), 0.0f, 180.0f);
    r.box = glm::vec4(Sane(e.box.x), Sane(e.box.y), Sane(e.box.z), std::cos(glm::radians(spread)));
    r.motion = glm::vec4(Sane(e.speed), Sane(e.speedRandom), Sane(e.life), Sane(e.lifeRandom));
    r.forces = glm::vec4(gravity * Sane(e.gravity), Sane(e.drag));
    const int64_t spawn = sub ? 0 : std::clamp<int64_t>(std::min(e.maxParticles, e.pendingCount), 0, range.capacity);
    r.range = glm::uvec4(static_cast<uint32_t>(range.first), static_cast<uint32_t>(range.capacity),
                         static_cast<uint32_t>(range.ring), static_cast<uint32_t>(spawn));
    float dt = std::max(Sane(e.pendingTime), 0.0f);
    if (!finite) dt = 0.0f;
    if (sub) {
      const ParticleSlotRange* parent = RangeOf(c.parent);
      if (parent && parent->stamp == frameCounter) {
        r.burst = glm::uvec4(static_cast<uint32_t>(parent->first), static_cast<uint32_t>(parent->capacity),
                             static_cast<uint32_t>(std::max(e.burstCount, 1)), e.burstOnHit ? 2u : 1u);
      } else {
        dt = 0.0f;
      }
    }
    const uint32_t seed = seedBase ^ static_cast<uint32_t>(c.entity);
    r.step = glm::vec4(dt, std::bit_cast<float>(seed), range.reset ? 1.0f : 0.0f,
                       static_cast<float>(std::fmod(clock_, 1000.0)));
    r.shape = glm::vec4(static_cast<float>(e.shape), Sane(e.radius), Sane(e.noise), Sane(e.noiseScale, 1.0f));
    r.swirl = glm::vec4(Sane(e.vortex), Sane(e.attract), 0.0f, 0.0f);
    r.ground = glm::vec4(static_cast<float>(e.collide), Sane(e.floor), Sane(e.bounce), Sane(e.friction));

    int curveRow = -1;
    if (!e.colorCurve.empty() || !e.sizeCurve.empty()) {
      curveRow = CurveRows();
      AppendCurves(e);
    }
    range.ring = (range.ring + static_cast<uint64_t>(spawn)) % range.capacity;
    range.reset = false;
    e.pendingCount = 0;
    e.pendingTime = 0.0f;
    records_.push_back(r);
    emitters_.push_back(c.entity);
    curveRows_.push_back(curveRow);
    largest_ = std::max(largest_, static_cast<uint32_t>(range.capacity));
  }

  // Ranges nobody used this frame: their entity or its emitter is gone, or it was skipped.
  for (auto it = ranges_.begin(); it != ranges_.end();) {
    if (it->second.stamp == frameCounter) {
      ++it;
      continue;
    }
    allocator.Release(it->second.first, it->second.capacity);
    it = ranges_.erase(it);
  }
  BuildDraws();
}

void ParticleFrame::BuildDraws() {
  draws_.clear();
  jobs_.clear();
  orderLength_ = 0;
  // Alpha-blended before additive, each farthest first; a distance that is not a number sorts
  // as the farthest.
  order_.resize(records_.size());
  for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  auto far = [this](uint32_t i) {
    const float d = candidates_[i].distance2;
    return std::isnan(d) ? std::numeric_limits<float>::infinity() : d;
  };
  std::stable_sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    const bool addA = candidates_[a].emitter->additive, addB = candidates_[b].emitter->additive;
    if (addA != addB) return !addA;
    return far(a) > far(b);
  });
  uint64_t offset = 0;
  for (uint32_t i : order_) {
    const Candidate& c = candidates_[i];
    ParticleDraw draw{
        c.entity, c.emitter,    static_cast<uint32_t>(c.range->first), static_cast<uint32_t>(c.range->capacity),
        false,    curveRows_[i]};
    if (!c.emitter->additive && jobs_.size() < kMaxSortJobs) {
      const uint32_t rank = static_cast<uint32_t>(jobs_.size());
      jobs_.push_back({draw.first, draw.count, static_cast<uint32_t>(offset), rank});
      draw.first = static_cast<uint32_t>(offset);
      draw.sorted = true;
      offset += c.range->capacity;
    }
    draws_.push_back(draw);
  }
  if (!jobs_.empty()) orderLength_ = std::max<uint64_t>(kMinOrderLength, std::bit_ceil(offset));
}

}  // namespace qv
