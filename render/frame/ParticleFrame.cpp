#include "render/frame/ParticleFrame.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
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

bool AllFinite(float value) { return std::isfinite(value); }
template <glm::length_t N>
bool AllFinite(const glm::vec<N, float>& value) {
  for (glm::length_t i = 0; i < N; ++i) {
    if (!std::isfinite(value[i])) return false;
  }
  return true;
}

template <class T>
bool Restore(T& value, const T& fallback) {
  if (AllFinite(value)) return false;
  value = fallback;
  return true;
}

template <class T>
bool RestoreCurve(std::vector<T>& curve) {
  if (std::all_of(curve.begin(), curve.end(), [](const T& key) { return AllFinite(key); })) return false;
  curve.clear();
  return true;
}

// Non-finite numbers of an emitter take the defaults: a lifetime that is not a number never ends
// and fills the ring, a size or speed that is not one spreads NaN over every pixel it touches.
// True when something was replaced.
bool RestoreNonFinite(ParticleEmitter& e) {
  static const ParticleEmitter d;
  bool changed = false;
  const std::pair<float*, float> numbers[] = {{&e.rate, d.rate},
                                              {&e.life, d.life},
                                              {&e.lifeRandom, d.lifeRandom},
                                              {&e.speed, d.speed},
                                              {&e.speedRandom, d.speedRandom},
                                              {&e.spread, d.spread},
                                              {&e.gravity, d.gravity},
                                              {&e.drag, d.drag},
                                              {&e.sizeStart, d.sizeStart},
                                              {&e.sizeEnd, d.sizeEnd},
                                              {&e.brightness, d.brightness},
                                              {&e.radius, d.radius},
                                              {&e.noise, d.noise},
                                              {&e.noiseScale, d.noiseScale},
                                              {&e.vortex, d.vortex},
                                              {&e.attract, d.attract},
                                              {&e.floor, d.floor},
                                              {&e.bounce, d.bounce},
                                              {&e.friction, d.friction},
                                              {&e.flipbookFps, d.flipbookFps},
                                              {&e.stretch, d.stretch}};
  for (const auto& [value, fallback] : numbers) {
    changed |= Restore(*value, fallback);
  }
  changed |= Restore(e.box, d.box);
  changed |= Restore(e.colorStart, d.colorStart);
  changed |= Restore(e.colorEnd, d.colorEnd);
  changed |= RestoreCurve(e.colorCurve);
  changed |= RestoreCurve(e.sizeCurve);
  return changed;
}

}  // namespace

std::optional<uint64_t> ParticleRangeAllocator::Allocate(uint64_t n, const Grow& grow) {
  if (n == 0 || n > limit_) return std::nullopt;
  for (auto range = free_.begin(); range != free_.end(); ++range) {
    if (range->count < n) continue;
    const uint64_t first = range->first;
    range->first += n;
    range->count -= n;
    if (range->count == 0) free_.erase(range);
    return first;
  }
  if (capacity_ + n > limit_) return std::nullopt;
  const uint64_t grown = std::min(std::max(2 * capacity_, capacity_ + n + kGrowthSlack), limit_);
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

void ParticleRangeAllocator::Start(uint64_t capacity) {
  capacity_ = capacity;
  Reset();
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
  const uint32_t index = EntityIndex(entity);
  if (index >= slots_.size() || slots_[index].entity != entity || slots_[index].range.capacity == 0) return nullptr;
  return &slots_[index].range;
}

void ParticleFrame::ResetLevel() {
  slots_.clear();
  owned_.clear();
  warned_.clear();
  records_.clear();
  emitters_.clear();
  draws_.clear();
  jobs_.clear();
}

void ParticleFrame::DropSorting() {
  for (ParticleDraw& draw : draws_) {
    if (!draw.sorted) continue;
    draw.sorted = false;
    draw.first = static_cast<uint32_t>(RangeOf(draw.entity)->first);
  }
  jobs_.clear();
  orderLength_ = 0;
}

void ParticleFrame::Warn(const Scene& scene, Entity entity, const char* format) {
  const uint64_t key = (uint64_t{static_cast<uint32_t>(entity)} << 32) ^ reinterpret_cast<uintptr_t>(format);
  if (!warned_.insert(key).second) return;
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
  // A template is not in the world: its copies emit.
  for (Entity e : registry.View<ParticleEmitter, WorldTransform>(Exclude<Template>)) {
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
      if (!source->burstFrom.empty()) {
        // The second simulation pass steps every sub-emitter at once: this one would read
        // particles that the same dispatch is writing.
        Warn(scene, e, "Particles: emitter %s bursts from another sub-emitter; it is skipped");
        continue;
      }
      // In 64 bits: a burst count of 10^9 times a large maximum overflows 32.
      const int64_t wanted = int64_t{std::max(emitter.burstCount, 1)} * int64_t{source->maxParticles};
      capacity = static_cast<uint64_t>(std::clamp<int64_t>(wanted, 1, kMaxBurstParticles));
    } else {
      capacity = static_cast<uint64_t>(std::max(emitter.maxParticles, 1));
      if (capacity > limits_.emitterCapacity) {
        Warn(scene, e, "Particles: emitter %s asks for more particles than one emitter may have; it keeps fewer");
        capacity = limits_.emitterCapacity;
      }
    }
    if (RestoreNonFinite(emitter)) {
      Warn(scene, e, "Particles: emitter %s has settings that are not numbers; they take their defaults");
    }

    const uint32_t index = EntityIndex(e);
    if (index >= slots_.size()) slots_.resize(index + 1);
    Slot& slot = slots_[index];
    if (slot.entity != e) {
      // The index's last entity is gone: its range is free before this one takes its own.
      if (slot.range.capacity > 0) allocator.Release(slot.range.first, slot.range.capacity);
      slot.entity = e;
      slot.range = ParticleSlotRange{};
    }
    if (!slot.listed) {
      owned_.push_back(index);
      slot.listed = true;
    }
    ParticleSlotRange& range = slot.range;
    if (range.capacity != capacity) {
      if (range.capacity > 0) allocator.Release(range.first, range.capacity);
      range = ParticleSlotRange{};
      const std::optional<uint64_t> first = allocator.Allocate(capacity, grow);
      if (!first) {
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
    candidates_.push_back({e, &emitter, &matrix, parent, nullptr, index, glm::dot(offset, offset)});
  }
  for (Candidate& c : candidates_) c.range = &slots_[c.slot].range;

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
    const int64_t spawn =
        sub ? 0
            : std::clamp<int64_t>(std::min(e.maxParticles, e.pendingCount), 0, static_cast<int64_t>(range.capacity));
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
  std::erase_if(owned_, [&](uint32_t index) {
    Slot& slot = slots_[index];
    if (slot.range.capacity > 0 && slot.range.stamp == frameCounter) return false;
    if (slot.range.capacity > 0) allocator.Release(slot.range.first, slot.range.capacity);
    slot = Slot{};
    return true;
  });
  BuildDraws();
}

void ParticleFrame::BuildDraws() {
  draws_.clear();
  jobs_.clear();
  orderLength_ = 0;
  // Alpha-blended before additive, each farthest first; a distance that is not a number sorts
  // as the farthest.
  // One integer key per record, so the sort compares integers: additive above alpha, then the
  // distance's bits inverted (larger distances are larger non-negative floats), then the record
  // index, which keeps equal distances in visiting order.
  order_.resize(records_.size());
  for (uint32_t i = 0; i < order_.size(); ++i) {
    const float d = candidates_[i].distance2;
    const uint32_t bits = std::bit_cast<uint32_t>(std::isnan(d) ? std::numeric_limits<float>::infinity() : d);
    order_[i] = (uint64_t{candidates_[i].emitter->additive} << 52) | (uint64_t{~bits} << 20) | i;
  }
  std::sort(order_.begin(), order_.end());
  uint64_t offset = 0;
  for (const uint64_t key : order_) {
    const uint32_t i = static_cast<uint32_t>(key & kEntityIndexMask);
    const Candidate& c = candidates_[i];
    ParticleDraw draw{
        c.entity, c.emitter,    static_cast<uint32_t>(c.range->first), static_cast<uint32_t>(c.range->capacity),
        false,    curveRows_[i]};
    // The order buffer must stay within what one binding may cover: past that, unsorted.
    if (!c.emitter->additive && jobs_.size() < kMaxSortJobs && offset + c.range->capacity <= limits_.sortedParticles) {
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

std::vector<ParticleSortStep> ParticleSortSchedule(uint64_t length) {
  std::vector<ParticleSortStep> steps{{0, 0, 0}};
  for (uint64_t k = 2048; k <= length; k *= 2) {
    for (uint64_t j = k / 2; j >= 1024; j /= 2)
      steps.push_back({1, static_cast<uint32_t>(k), static_cast<uint32_t>(j)});
    steps.push_back({2, static_cast<uint32_t>(k), 0});
  }
  return steps;
}

}  // namespace qv
