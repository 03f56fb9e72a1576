#include "render/frame/ParticleFrame.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <glm/gtc/type_ptr.hpp>

#include "app/core/Log.h"
#include "render/frame/RadixOrder.h"
#include "scene/Scene.h"

namespace qv {
namespace {

// NaN or an infinity, from the bits alone: no branch, so the checks of many numbers fold into
// one test (every emitter is checked every frame).
bool NotFinite(float x) { return (std::bit_cast<uint32_t>(x) & 0x7F800000u) == 0x7F800000u; }

template <glm::length_t N>
bool NotFinite(const glm::vec<N, float>& value) {
  bool bad = false;
  for (glm::length_t i = 0; i < N; ++i) bad |= NotFinite(value[i]);
  return bad;
}

bool Finite(const glm::mat4& m) {
  const float* v = glm::value_ptr(m);
  bool bad = false;
  for (int i = 0; i < 16; ++i) bad |= NotFinite(v[i]);
  return !bad;
}

// A number the GPU may use: NaN and infinities become `fallback`.
float Sane(float value, float fallback = 0.0f) { return NotFinite(value) ? fallback : value; }

template <class T>
bool Restore(T& value, const T& fallback) {
  if (!NotFinite(value)) return false;
  value = fallback;
  return true;
}

template <class T>
bool NotFiniteCurve(const std::vector<T>& curve) {
  bool bad = false;
  for (const T& key : curve) bad |= NotFinite(key);
  return bad;
}

template <class T>
bool RestoreCurve(std::vector<T>& curve) {
  if (!NotFiniteCurve(curve)) return false;
  curve.clear();
  return true;
}

// The plain numbers of an emitter that must be finite.
constexpr float ParticleEmitter::*kEmitterNumbers[] = {
    &ParticleEmitter::rate,     &ParticleEmitter::life,        &ParticleEmitter::lifeRandom,
    &ParticleEmitter::speed,    &ParticleEmitter::speedRandom, &ParticleEmitter::spread,
    &ParticleEmitter::gravity,  &ParticleEmitter::drag,        &ParticleEmitter::sizeStart,
    &ParticleEmitter::sizeEnd,  &ParticleEmitter::brightness,  &ParticleEmitter::radius,
    &ParticleEmitter::noise,    &ParticleEmitter::noiseScale,  &ParticleEmitter::vortex,
    &ParticleEmitter::attract,  &ParticleEmitter::floor,       &ParticleEmitter::bounce,
    &ParticleEmitter::friction, &ParticleEmitter::flipbookFps, &ParticleEmitter::stretch};

// Non-finite numbers of an emitter take the defaults: a lifetime that is not a number never ends
// and fills the ring, a size or speed that is not one spreads NaN over every pixel it touches.
// True when something was replaced.
bool RestoreNonFinite(ParticleEmitter& e) {
  bool bad = NotFinite(e.box) | NotFinite(e.colorStart) | NotFinite(e.colorEnd) | NotFiniteCurve(e.colorCurve) |
             NotFiniteCurve(e.sizeCurve);
  for (float ParticleEmitter::*number : kEmitterNumbers) bad |= NotFinite(e.*number);
  if (!bad) return false;
  static const ParticleEmitter d;
  for (float ParticleEmitter::*number : kEmitterNumbers) Restore(e.*number, d.*number);
  Restore(e.box, d.box);
  Restore(e.colorStart, d.colorStart);
  Restore(e.colorEnd, d.colorEnd);
  RestoreCurve(e.colorCurve);
  RestoreCurve(e.sizeCurve);
  return true;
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

namespace {

// Equal to the bit, so rows kept for these inputs are exactly the rows they would give.
template <class T>
bool SameBits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}
template <class T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

}  // namespace

void ParticleFrame::AppendCurves(const ParticleEmitter& e, Slot& slot) {
  KeptCurves* kept = slot.curves.get();
  if (!kept || !SameBits(kept->colorCurve, e.colorCurve) || !SameBits(kept->sizeCurve, e.sizeCurve) ||
      !SameBits(kept->colorStart, e.colorStart) || !SameBits(kept->colorEnd, e.colorEnd) ||
      !SameBits(kept->sizeStart, e.sizeStart) || !SameBits(kept->sizeEnd, e.sizeEnd)) {
    if (!kept) {
      slot.curves = std::make_unique<KeptCurves>();
      kept = slot.curves.get();
    }
    kept->colorCurve = e.colorCurve;
    kept->sizeCurve = e.sizeCurve;
    kept->colorStart = e.colorStart;
    kept->colorEnd = e.colorEnd;
    kept->sizeStart = e.sizeStart;
    kept->sizeEnd = e.sizeEnd;
    glm::vec4* colour = kept->rows;
    glm::vec4* size = colour + kCurveSamples;
    for (int j = 0; j < kCurveSamples; ++j) {
      const float t = static_cast<float>(j) / static_cast<float>(kCurveSamples - 1);
      colour[j] = e.colorCurve.empty() ? glm::mix(e.colorStart, e.colorEnd, t) : SampleCurve(e.colorCurve, t);
      const float scale =
          e.sizeCurve.empty() ? e.sizeStart + (e.sizeEnd - e.sizeStart) * t : SampleCurve(e.sizeCurve, t);
      size[j] = glm::vec4(scale, 0.0f, 0.0f, 0.0f);
    }
  }
  curves_.insert(curves_.end(), std::begin(kept->rows), std::end(kept->rows));
}

void ParticleFrame::Prepare(Scene& scene, glm::vec3 cameraPosition, uint64_t frameCounter,
                            ParticleRangeAllocator& allocator, const ParticleRangeAllocator::Grow& grow) {
  records_.clear();
  emitters_.clear();
  curveRows_.clear();
  curves_.clear();
  candidates_.clear();
  subEmitters_.clear();
  clock_ += kClockStep;
  largest_ = 0;
  Registry& registry = scene.registry;
  const glm::vec3 gravity = scene.settings.gravity;
  const uint32_t seedBase = static_cast<uint32_t>(frameCounter * 2654435761ull);
  const float clock = static_cast<float>(std::fmod(clock_, 1000.0));

  // One walk over the emitters, each record written whole while its emitter is at hand. A
  // sub-emitter's burst waits until every emitter has its range of this frame, so it finds its
  // parent's whatever the order of the pool.
  // A template is not in the world: its copies emit.
  const auto visit = [&](Entity e, ParticleEmitter& emitter, const glm::mat4& matrix) {
    uint64_t capacity = 0;
    Entity parent = kNullEntity;
    if (!emitter.burstFrom.empty()) {
      parent = scene.FindEntity(emitter.burstFrom);
      if (parent == e) {
        // Bursting from its own particles would read and write the same slots in one dispatch.
        Warn(scene, e, "Particles: emitter %s bursts from its own particles; it is skipped");
        return;
      }
      const ParticleEmitter* source = IsNull(parent) ? nullptr : registry.TryGet<ParticleEmitter>(parent);
      if (!source) {
        Warn(scene, e, "Particles: emitter %s bursts from an emitter the level does not have; it is skipped");
        return;
      }
      if (!source->burstFrom.empty()) {
        // The second simulation pass steps every sub-emitter at once: this one would read
        // particles that the same dispatch is writing.
        Warn(scene, e, "Particles: emitter %s bursts from another sub-emitter; it is skipped");
        return;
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
    // From here on every number of the emitter is finite.
    if (RestoreNonFinite(emitter)) {
      Warn(scene, e, "Particles: emitter %s has settings that are not numbers; they take their defaults");
    }

    const uint32_t index = EntityIndex(e);
    if (index >= slots_.size()) slots_.resize(index + 1);
    Slot& slot = slots_[index];
    if (slot.entity != e) {
      // The index's last entity is gone: its range is free before this one takes its own.
      if (slot.range.capacity > 0) allocator.Release(slot.range.first, slot.range.capacity);
      slot = Slot{e, {}, slot.listed};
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
        return;
      }
      range.first = *first;
      range.capacity = capacity;
      range.reset = true;
    }
    range.stamp = frameCounter;

    const glm::vec3 offset = WorldTransform::Position(matrix) - cameraPosition;
    const bool sub = !IsNull(parent);
    candidates_.push_back({e, parent, &emitter, glm::dot(offset, offset), static_cast<uint32_t>(range.first),
                           static_cast<uint32_t>(range.capacity), emitter.additive});
    const bool finite = Finite(matrix);
    if (!finite) Warn(scene, e, "Particles: emitter %s has a transform that is not a number; it stands still");
    // The cosine only when the cone changes: most emitters keep theirs for their whole life.
    const float spread = std::clamp(emitter.spread, 0.0f, 180.0f);
    if (spread != slot.spread) {
      slot.spread = spread;
      slot.spreadCosine = std::cos(glm::radians(spread));
    }
    const int64_t spawn = sub ? 0
                              : std::clamp<int64_t>(std::min(emitter.maxParticles, emitter.pendingCount), 0,
                                                    static_cast<int64_t>(range.capacity));
    const float dt = finite ? std::max(Sane(emitter.pendingTime), 0.0f) : 0.0f;
    const uint32_t seed = seedBase ^ static_cast<uint32_t>(e);
    if (sub) subEmitters_.push_back(static_cast<uint32_t>(records_.size()));
    // Every field given at once: a default record changed field by field is written twice.
    records_.push_back(EmitterRecord{
        finite ? matrix : glm::mat4(1.0f),
        glm::vec4(emitter.box, slot.spreadCosine),
        glm::vec4(emitter.speed, emitter.speedRandom, emitter.life, emitter.lifeRandom),
        glm::vec4(gravity * emitter.gravity, emitter.drag),
        glm::uvec4(static_cast<uint32_t>(range.first), static_cast<uint32_t>(range.capacity),
                   static_cast<uint32_t>(range.ring), static_cast<uint32_t>(spawn)),
        glm::vec4(dt, std::bit_cast<float>(seed), range.reset ? 1.0f : 0.0f, clock),
        glm::vec4(static_cast<float>(emitter.shape), emitter.radius, emitter.noise, emitter.noiseScale),
        glm::vec4(emitter.vortex, emitter.attract, 0.0f, 0.0f),
        glm::vec4(static_cast<float>(emitter.collide), emitter.floor, emitter.bounce, emitter.friction),
        glm::uvec4(0u),
    });
    int curveRow = -1;
    if (!emitter.colorCurve.empty() || !emitter.sizeCurve.empty()) {
      curveRow = CurveRows();
      AppendCurves(emitter, slot);
    }
    // ring < capacity and spawn <= capacity: one subtraction instead of a 64-bit division.
    range.ring += static_cast<uint64_t>(spawn);
    if (range.ring >= range.capacity) range.ring -= range.capacity;
    range.reset = false;
    emitter.pendingCount = 0;
    emitter.pendingTime = 0.0f;
    emitters_.push_back(e);
    curveRows_.push_back(curveRow);
    largest_ = std::max(largest_, static_cast<uint32_t>(range.capacity));
  };
  // The view's order (newest first in the smaller pool), walked by packed position when the
  // emitters lead, which spares each emitter its look-ups.
  Storage<ParticleEmitter>& pool = registry.Pool<ParticleEmitter>();
  const Storage<WorldTransform>& transforms = registry.Pool<WorldTransform>();
  const Storage<Template>* templates = registry.FindPool<Template>();
  if (pool.Size() <= transforms.Size()) {
    for (size_t position = pool.Size(); position-- > 0;) {
      const Entity e = pool.At(position);
      const WorldTransform* world = transforms.TryGet(e);
      if (!world || (templates && templates->Contains(e))) continue;
      visit(e, pool.AtPosition(position), world->matrix);
    }
  } else {
    auto view = registry.View<ParticleEmitter, WorldTransform>(Exclude<Template>);
    for (Entity e : view) visit(e, view.Get<ParticleEmitter>(e), view.Get<WorldTransform>(e).matrix);
  }

  // Sub-emitters burst from parents simulated this frame; without one they stand still.
  for (const uint32_t i : subEmitters_) {
    const Candidate& c = candidates_[i];
    const ParticleSlotRange* parent = RangeOf(c.parent);
    if (parent && parent->stamp == frameCounter) {
      records_[i].burst =
          glm::uvec4(static_cast<uint32_t>(parent->first), static_cast<uint32_t>(parent->capacity),
                     static_cast<uint32_t>(std::max(c.emitter->burstCount, 1)), c.emitter->burstOnHit ? 2u : 1u);
    } else {
      records_[i].step.x = 0.0f;
    }
  }

  // Ranges nobody used this frame: their entity or its emitter is gone, or it was skipped. Each
  // record's emitter stamped its own, so with as many listed as records there is none.
  if (owned_.size() != records_.size()) {
    std::erase_if(owned_, [&](uint32_t index) {
      Slot& slot = slots_[index];
      if (slot.range.capacity > 0 && slot.range.stamp == frameCounter) return false;
      if (slot.range.capacity > 0) allocator.Release(slot.range.first, slot.range.capacity);
      slot = Slot{};
      return true;
    });
  }
  BuildDraws();
}

void ParticleFrame::BuildDraws() {
  draws_.clear();
  jobs_.clear();
  orderLength_ = 0;
  // Alpha-blended before additive, each farthest first, equal distances in record order; a
  // distance that is not a number sorts as the farthest. As ascending keys: the additive flag
  // above the distance's bits turned around (squared distances are never negative, so their
  // bits order as their values).
  sortKeys_.resize(records_.size());
  for (size_t i = 0; i < sortKeys_.size(); ++i) {
    const float d = candidates_[i].distance2;
    const uint32_t bits = std::bit_cast<uint32_t>(std::isnan(d) ? std::numeric_limits<float>::infinity() : d);
    sortKeys_[i] = uint64_t{candidates_[i].additive} << 32 | ~bits;
  }
  RadixOrder(sortKeys_, order_, sortScratch_);
  uint64_t offset = 0;
  for (const uint32_t i : order_) {
    const Candidate& c = candidates_[i];
    // The order buffer must stay within what one binding may cover: past that, unsorted.
    if (!c.additive && jobs_.size() < kMaxSortJobs && offset + c.capacity <= limits_.sortedParticles) {
      const uint32_t rank = static_cast<uint32_t>(jobs_.size());
      jobs_.push_back({c.first, c.capacity, static_cast<uint32_t>(offset), rank});
      draws_.push_back({c.entity, c.emitter, static_cast<uint32_t>(offset), c.capacity, true, curveRows_[i]});
      offset += c.capacity;
    } else {
      draws_.push_back({c.entity, c.emitter, c.first, c.capacity, false, curveRows_[i]});
    }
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
