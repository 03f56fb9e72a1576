#include "render/frame/ParticleFrame.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include <emmintrin.h>
#include <xmmintrin.h>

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

// The matrix into a record, or the identity when one of its numbers is not finite (then false).
// Every emitter's matrix is checked and stored every frame: each column is loaded once for both.
bool StoreFinite(glm::mat4& to, const glm::mat4& from) {
  const float* v = glm::value_ptr(from);
  const __m128 c0 = _mm_loadu_ps(v), c1 = _mm_loadu_ps(v + 4), c2 = _mm_loadu_ps(v + 8), c3 = _mm_loadu_ps(v + 12);
  const __m128i exponent = _mm_set1_epi32(0x7F800000);
  const auto bad = [&](__m128 column) {
    return _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(column), exponent), exponent);
  };
  if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(bad(c0), bad(c1)), _mm_or_si128(bad(c2), bad(c3)))) != 0) {
    to = glm::mat4(1.0f);
    return false;
  }
  float* out = glm::value_ptr(to);
  _mm_storeu_ps(out, c0);
  _mm_storeu_ps(out + 4, c1);
  _mm_storeu_ps(out + 8, c2);
  _mm_storeu_ps(out + 12, c3);
  return true;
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
  keptStamp_ = 0;
  slots_.clear();
  seen_.clear();
  owned_.clear();
  curves_.clear();
  curveOwners_.clear();
  warned_.clear();
  records_ = {};
  bursting_ = false;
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
  // The frame walks the pool from its last packed position down, so the next entity of a
  // read-back is most often at the position below the one before: the packed entity there is
  // compared first, and only a mismatch asks the sparse set. Equal packed entities are the same
  // entity at the same version, so the component found is the one the look-up would give.
  constexpr size_t kLookAhead = 4;  // positions below the last one tried before the look-up
  Registry& registry = scene.registry;
  Storage<ParticleEmitter>& pool = registry.Pool<ParticleEmitter>();
  size_t next = pool.Size();  // one past the position to try first
  for (size_t i = 0; i < entities.size(); ++i) {
    const Entity e = entities[i];
    if (!registry.Valid(e)) continue;
    // The emission state alone: the pool's change stamp stays.
    ParticleEmitter* emitter = nullptr;
    for (size_t tried = 0; tried < kLookAhead && next > tried; ++tried) {
      if (pool.At(next - 1 - tried) == e) {
        next -= 1 + tried;
        emitter = &pool.AtPositionUnnoted(next);
        break;
      }
    }
    if (!emitter) emitter = pool.TryGetUnnoted(e);
    if (emitter) emitter->liveCount = static_cast<int>(std::min<uint32_t>(counters[i], INT32_MAX));
  }
}

namespace {

// Equal to the bit, so rows kept for these inputs are exactly the rows they would give.
template <class T>
bool SameBits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}
// Curves are a few keys long: sixteen bytes at a time inline, then four, rather than a call.
template <class T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  static_assert(sizeof(T) % 4 == 0);
  if (a.size() != b.size()) return false;
  const size_t bytes = a.size() * sizeof(T);
  const auto* x = reinterpret_cast<const std::byte*>(a.data());
  const auto* y = reinterpret_cast<const std::byte*>(b.data());
  __m128i differ = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    differ = _mm_or_si128(differ, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i))));
  }
  uint32_t rest = 0;
  for (; i < bytes; i += 4) {
    uint32_t u, v;
    std::memcpy(&u, x + i, 4);
    std::memcpy(&v, y + i, 4);
    rest |= u ^ v;
  }
  return rest == 0 && _mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) == 0xFFFF;
}

}  // namespace

int ParticleFrame::AppendCurves(Entity entity, const ParticleEmitter& e, Slot& slot, bool keptSettings) {
  // Kept settings hold the start and end values, and the curves' contents were compared with
  // these rows' own: the rows are the same.
  KeptCurves* kept = slot.curves.get();
  const bool same =
      kept && (keptSettings || (SameBits(kept->colorCurve, e.colorCurve) && SameBits(kept->sizeCurve, e.sizeCurve) &&
                                SameBits(kept->colorStart, e.colorStart) && SameBits(kept->colorEnd, e.colorEnd) &&
                                SameBits(kept->sizeStart, e.sizeStart) && SameBits(kept->sizeEnd, e.sizeEnd)));
  if (!same) {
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
  // The rows stay where they are when this place held this emitter's same rows last frame (the
  // places past last frame's pairs were dropped, so an owner here was written then).
  const size_t pair = curvePairs_++;
  const size_t first = pair * 2 * kCurveSamples;
  if (curves_.size() < first + 2 * kCurveSamples) curves_.resize(first + 2 * kCurveSamples);
  if (pair >= curveOwners_.size()) curveOwners_.resize(pair + 1);
  if (pair >= curveChanges_.size()) curveChanges_.resize(pair + 1);
  if (!same || curveOwners_[pair] != entity) {
    std::copy(std::begin(kept->rows), std::end(kept->rows), curves_.begin() + static_cast<std::ptrdiff_t>(first));
    curveOwners_[pair] = entity;
    curveChanges_[pair] = prepared_;
    curvesChanged_ = prepared_;
  }
  return static_cast<int>(pair * 2);
}

namespace {

// The draw order's key of an emitter: alpha-blended before additive, each farthest first, a
// distance that is not a number as the farthest. Squared distances are never negative, so their
// bits order as their values and the top one is always clear: the additive flag takes its place
// above the distance's other bits turned around.
uint32_t DrawKey(float distance2, bool additive) {
  const uint32_t bits =
      std::bit_cast<uint32_t>(std::isnan(distance2) ? std::numeric_limits<float>::infinity() : distance2);
  return uint32_t{additive} << 31 | (~bits & 0x7FFFFFFFu);
}

}  // namespace

void ParticleFrame::Prefetch(Entity e, const ParticleEmitter& emitter, bool settingsToo) const {
  // The walk waits on the first reads of each emitter and its kept settings (a few kilobytes
  // ahead of where the hardware would fetch them on its own): ask for them early.
  const auto lines = [](const void* at, size_t bytes) {
    const char* first = static_cast<const char*>(at);
    for (size_t offset = 0; offset < bytes; offset += 64) _mm_prefetch(first + offset, _MM_HINT_T0);
    _mm_prefetch(first + bytes - 1, _MM_HINT_T0);
  };
  if (settingsToo) {
    lines(&emitter, sizeof(ParticleEmitter));
  } else {
    lines(&emitter.pendingCount, sizeof(emitter.pendingCount) + sizeof(emitter.pendingTime));
  }
  if (EntityIndex(e) < slots_.size()) {
    if (settingsToo) lines(&seen_[EntityIndex(e)], sizeof(KeptSettings));
    _mm_prefetch(reinterpret_cast<const char*>(&slots_[EntityIndex(e)]), _MM_HINT_T0);
  }
}

namespace {

// The packed position of a component the pool holds, from its address: the pool's pages are
// looked at in turn (a handful), so this is only for emitters whose kept position failed.
uint32_t PositionOf(const Storage<WorldTransform>& pool, const WorldTransform* component) {
  const auto at = reinterpret_cast<uintptr_t>(component);
  for (size_t first = 0; first < pool.Size(); first += kComponentPageSize) {
    const auto page = reinterpret_cast<uintptr_t>(&pool.AtPosition(first));
    if (at >= page && (at - page) / sizeof(WorldTransform) < kComponentPageSize) {
      return static_cast<uint32_t>(first + (at - page) / sizeof(WorldTransform));
    }
  }
  return UINT32_MAX;
}

}  // namespace

void ParticleFrame::ForgetKeptInputs() {
  for (Slot& slot : slots_) {
    slot.known = false;
    slot.spread = -1.0f;
    slot.curves.reset();
    slot.transformAt = UINT32_MAX;
  }
  curveOwners_.clear();
  sortedKeys_.clear();
  keptStamp_ = 0;
}

void ParticleFrame::Prepare(Scene& scene, glm::vec3 cameraPosition, uint64_t frameCounter,
                            ParticleRangeAllocator& allocator, const ParticleRangeAllocator::Grow& grow) {
  ++prepared_;
  curvePairs_ = 0;
  subEmitters_.clear();
  clock_ += kClockStep;
  Registry& registry = scene.registry;
  const glm::vec3 gravity = scene.settings.gravity;
  const uint32_t seedBase = static_cast<uint32_t>(frameCounter * 2654435761ull);
  const float clock = static_cast<float>(std::fmod(clock_, 1000.0));
  // What every emitter's kept settings were seen with: the level's gravity goes into the records,
  // the emitter cap into the ranges.
  const bool trustKept = SameBits(gravity, keptGravity_) && limits_.emitterCapacity == keptCapacityLimit_;
  keptGravity_ = gravity;
  keptCapacityLimit_ = limits_.emitterCapacity;

  Storage<ParticleEmitter>& pool = registry.Pool<ParticleEmitter>();
  // No setting of any emitter was written since the last frame (the emission state, which this
  // frame writes too, goes past the stamp): every known emitter is as its kept settings were.
  // Read before this frame's own writes, so a setting restored below shows next frame.
  const uint64_t stamp = pool.Changes();
  const bool unchanged = stamp == keptStamp_;
  keptStamp_ = stamp;
  const Storage<WorldTransform>& transforms = registry.Pool<WorldTransform>();
  const Storage<Template>* templates = registry.FindPool<Template>();
  // The records are written in place: what the storage held stays until overwritten, so a record
  // at the same place for the same emitter, whose settings' parts did not change since the
  // storage's Prepare, keeps them. The other per-record arrays are sized once for the most
  // records the pool can give.
  const size_t previous = records_.size();
  const size_t most = pool.Size();
  EmitterRecord* records = lentRecords_;
  uint64_t held = lentHeld_;
  if (!records || lentCapacity_ < most) {
    if (ownRecords_.size() < most) ownRecords_.resize(most);
    records = ownRecords_.data();
    held = ownHeld_;
    ownHeld_ = prepared_;
  } else {
    lentHeld_ = prepared_;
  }
  if (emitters_.size() < most) emitters_.resize(most);
  candidates_.resize(std::max(candidates_.size(), most));
  curveRows_.resize(std::max(curveRows_.size(), most));
  sortKeys_.resize(std::max(sortKeys_.size(), most));
  recordChanges_.resize(std::max(recordChanges_.size(), most));
  size_t count = 0;
  uint32_t largest = 0;
  // The per-record arrays keep their size through the walk: their storage is held in locals, which
  // the walk's stores cannot change, rather than read again through the members after each store.
  Entity* const recordEmitters = emitters_.data();
  Candidate* const candidates = candidates_.data();
  uint64_t* const sortKeys = sortKeys_.data();
  int* const curveRows = curveRows_.data();
  uint64_t* const recordChanges = recordChanges_.data();

  // One walk over the emitters, each record written while its emitter is at hand. A sub-emitter's
  // burst waits until every emitter has its range of this frame, so it finds its parent's
  // whatever the order of the pool.
  // `steady`: the caller found the emitter known while nothing it was seen with changed, so it is
  // kept without a look at its settings; that walk is compiled on its own, as short as it can be.
  // `slot`: the emitter's, or null when its index holds none of this entity.
  const auto visit = [&](auto steady, Entity e, Slot* slot, ParticleEmitter& emitter, const glm::mat4& matrix,
                         uint32_t transformAt) __attribute__((always_inline)) {
    constexpr bool kSteady = decltype(steady)::value;
    const uint32_t index = EntityIndex(e);
    // An emitter whose settings are as they were last frame (most of them, every frame) keeps its
    // range, cone and curve rows, and needs no checks: what it had then was already made usable.
    // While the pool's stamp stays, every known emitter's are, without comparing them.
    const bool kept =
        kSteady || (trustKept && slot && slot->known &&
                    (unchanged || (SameParticleSettings(seen_[index].bytes, emitter) &&
                                   ((emitter.colorCurve.empty() && emitter.sizeCurve.empty()) ||
                                    (slot->curves && SameBits(slot->curves->colorCurve, emitter.colorCurve) &&
                                     SameBits(slot->curves->sizeCurve, emitter.sizeCurve))))));
    Entity parent = kNullEntity;
    if (!kSteady && !kept) {
      uint64_t capacity = 0;
      if (!emitter.burstFrom.empty()) {
        parent = scene.FindEntity(emitter.burstFrom);
        if (parent == e) {
          // Bursting from its own particles would read and write the same slots in one dispatch.
          Warn(scene, e, "Particles: emitter %s bursts from its own particles; it is skipped");
          return;
        }
        const ParticleEmitter* source =
            IsNull(parent) ? nullptr : std::as_const(registry).TryGet<ParticleEmitter>(parent);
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
        pool.TryGet(e);  // a setting was written: the stamp must show it, unlike the state below
        Warn(scene, e, "Particles: emitter %s has settings that are not numbers; they take their defaults");
      }

      if (index >= slots_.size()) {
        slots_.resize(index + 1);
        seen_.resize(index + 1);
      }
      slot = &slots_[index];
      if (slot->entity != e) {
        // The index's last entity is gone: its range is free before this one takes its own.
        if (slot->range.capacity > 0) allocator.Release(slot->range.first, slot->range.capacity);
        *slot = Slot{e, {}, slot->listed};
      }
      if (!slot->listed) {
        owned_.push_back(index);
        slot->listed = true;
      }
      ParticleSlotRange& range = slot->range;
      if (range.capacity != capacity) {
        if (range.capacity > 0) allocator.Release(range.first, range.capacity);
        range = ParticleSlotRange{};
        const std::optional<uint64_t> first = allocator.Allocate(capacity, grow);
        if (!first) {
          slot->known = false;
          Warn(scene, e, "Particles: emitter %s cannot get room for its particles; it is skipped");
          return;
        }
        range.first = *first;
        range.capacity = capacity;
        range.reset = true;
      }
      // The cosine only when the cone changes: most emitters keep theirs for their whole life.
      const float spread = std::clamp(emitter.spread, 0.0f, 180.0f);
      if (spread != slot->spread) {
        slot->spread = spread;
        slot->spreadCosine = std::cos(glm::radians(spread));
      }
      // A sub-emitter's range also follows its parent's maximum: it is never kept.
      slot->known = IsNull(parent);
      if (slot->known) std::memcpy(seen_[index].bytes, &emitter, kSettingsBytes);
      slot->additive = emitter.additive;
      slot->curved = !emitter.colorCurve.empty() || !emitter.sizeCurve.empty();
      slot->maxParticles = emitter.maxParticles;
    }
    slot->transformAt = transformAt;
    ParticleSlotRange& range = slot->range;
    range.stamp = frameCounter;

    const size_t at = count++;
    const bool sub = !IsNull(parent);
    // Last frame's record here was this emitter's, made from these settings: only its frame's
    // parts change.
    const bool keepRecord = kept && at < previous && recordEmitters[at] == e;
    if (!keepRecord) recordChanges[at] = prepared_;
    const glm::vec3 offset = WorldTransform::Position(matrix) - cameraPosition;
    // With no emitter added, removed or moved, that record's candidate is this one.
    if (!(keepRecord && unchanged)) {
      candidates[at] = {e,
                        parent,
                        &emitter,
                        static_cast<uint32_t>(range.first),
                        static_cast<uint32_t>(range.capacity),
                        slot->additive};
    }
    sortKeys[at] = uint64_t{DrawKey(glm::dot(offset, offset), slot->additive)} << 32 | at;
    EmitterRecord& record = records[at];
    const bool finite = StoreFinite(record.matrix, matrix);
    if (!finite) Warn(scene, e, "Particles: emitter %s has a transform that is not a number; it stands still");
    const int64_t spawn = sub ? 0
                              : std::clamp<int64_t>(std::min(slot->maxParticles, emitter.pendingCount), 0,
                                                    static_cast<int64_t>(range.capacity));
    const float dt = finite ? std::max(Sane(emitter.pendingTime), 0.0f) : 0.0f;
    const uint32_t seed = seedBase ^ static_cast<uint32_t>(e);
    if (sub) subEmitters_.push_back(static_cast<uint32_t>(at));
    if (recordChanges[at] > held) {
      record.box = glm::vec4(emitter.box, slot->spreadCosine);
      record.motion = glm::vec4(emitter.speed, emitter.speedRandom, emitter.life, emitter.lifeRandom);
      record.forces = glm::vec4(gravity * emitter.gravity, emitter.drag);
      record.range.x = static_cast<uint32_t>(range.first);
      record.range.y = static_cast<uint32_t>(range.capacity);
      record.shape = glm::vec4(static_cast<float>(emitter.shape), emitter.radius, emitter.noise, emitter.noiseScale);
      record.swirl = glm::vec4(emitter.vortex, emitter.attract, 0.0f, 0.0f);
      record.ground = glm::vec4(static_cast<float>(emitter.collide), emitter.floor, emitter.bounce, emitter.friction);
      record.burst = glm::uvec4(0u);
    }
    record.range.z = static_cast<uint32_t>(range.ring);
    record.range.w = static_cast<uint32_t>(spawn);
    record.step = glm::vec4(dt, std::bit_cast<float>(seed), range.reset ? 1.0f : 0.0f, clock);
    int curveRow = -1;
    if (slot->curved) {
      // A kept emitter whose rows this place held last frame has them there still: nothing to write.
      const size_t pair = curvePairs_;
      if (kept && slot->curves && pair < curveOwners_.size() && curveOwners_[pair] == e) {
        curvePairs_ = pair + 1;
        curveRow = static_cast<int>(pair * 2);
      } else {
        curveRow = AppendCurves(e, emitter, *slot, kept);
      }
    }
    // ring < capacity and spawn <= capacity: one subtraction instead of a 64-bit division.
    range.ring += static_cast<uint64_t>(spawn);
    if (range.ring >= range.capacity) range.ring -= range.capacity;
    range.reset = false;
    emitter.pendingCount = 0;
    emitter.pendingTime = 0.0f;
    if (!keepRecord) recordEmitters[at] = e;
    curveRows[at] = curveRow;
    largest = std::max(largest, static_cast<uint32_t>(range.capacity));
  };
  // The view's order (newest first in the smaller pool), walked by packed position when the
  // emitters lead, which spares each emitter its look-ups. A template is not in the world: its
  // copies emit.
  if (pool.Size() <= transforms.Size()) {
    const bool anyTemplate = templates && !templates->Empty();
    // Nothing is added to or removed from either pool during the walk, so their packed entities
    // stay where they are, and each page of emitters is found once rather than per emitter.
    // The slots move only when a new one is made, by an emitter that is not steady.
    const Entity* const packed = pool.Data();
    const Entity* const transformEntities = transforms.Data();
    const size_t transformCount = transforms.Size();
    Slot* slots = slots_.data();
    size_t slotCount = slots_.size();
    for (size_t pageEnd = pool.Size(); pageEnd > 0;) {
      const size_t pageFirst = (pageEnd - 1) / kComponentPageSize * kComponentPageSize;
      ParticleEmitter* const page = &pool.AtPositionUnnoted(pageFirst);
      for (size_t position = pageEnd; position-- > pageFirst;) {
        if (position >= kPrefetchAhead) {
          const size_t ahead = position - kPrefetchAhead;
          Prefetch(packed[ahead], ahead >= pageFirst ? page[ahead - pageFirst] : std::as_const(pool).AtPosition(ahead),
                   !unchanged);
        }
        const Entity e = packed[position];
        // Where the matrix was last frame, if the same entity is still there; else the look-up.
        const uint32_t index = EntityIndex(e);
        Slot* slot = index < slotCount && slots[index].entity == e ? &slots[index] : nullptr;
        uint32_t transformAt = slot ? slot->transformAt : UINT32_MAX;
        const WorldTransform* world = nullptr;
        if (transformAt < transformCount && transformEntities[transformAt] == e) {
          world = &transforms.AtPosition(transformAt);
        } else {
          world = transforms.TryGet(e);
          transformAt = world ? PositionOf(transforms, world) : UINT32_MAX;
        }
        if (!world || (anyTemplate && templates->Contains(e))) continue;
        ParticleEmitter& emitter = page[position - pageFirst];
        if (unchanged && trustKept && slot && slot->known) {
          visit(std::true_type{}, e, slot, emitter, world->matrix, transformAt);
        } else {
          visit(std::false_type{}, e, slot, emitter, world->matrix, transformAt);
          slots = slots_.data();
          slotCount = slots_.size();
        }
      }
      pageEnd = pageFirst;
    }
  } else {
    auto view = registry.View<const ParticleEmitter, const WorldTransform>(Exclude<Template>);
    for (Entity e : view) {
      const uint32_t index = EntityIndex(e);
      Slot* slot = index < slots_.size() && slots_[index].entity == e ? &slots_[index] : nullptr;
      visit(std::false_type{}, e, slot, *pool.TryGetUnnoted(e), view.Get<WorldTransform>(e).matrix, UINT32_MAX);
    }
  }
  largest_ = largest;
  records_ = {records, count};
  emitters_.resize(count);
  curves_.resize(curvePairs_ * 2 * kCurveSamples);
  curveOwners_.resize(curvePairs_);

  // Sub-emitters burst from parents simulated this frame; without one they stand still.
  bursting_ = false;
  for (const uint32_t i : subEmitters_) {
    const Candidate& c = candidates_[i];
    const ParticleSlotRange* parent = RangeOf(c.parent);
    if (parent && parent->stamp == frameCounter) {
      bursting_ = true;
      records_[i].burst =
          glm::uvec4(static_cast<uint32_t>(parent->first), static_cast<uint32_t>(parent->capacity),
                     static_cast<uint32_t>(std::max(c.emitter->burstCount, 1)), c.emitter->burstOnHit ? 2u : 1u);
    } else {
      records_[i].step.x = 0.0f;
    }
  }

  // Ranges nobody used this frame: their entity or its emitter is gone, or it was skipped. Each
  // record's emitter stamped its own, so with as many listed as records there is none.
  if (owned_.size() != count) {
    std::erase_if(owned_, [&](uint32_t index) {
      Slot& slot = slots_[index];
      if (slot.range.capacity > 0 && slot.range.stamp == frameCounter) return false;
      if (slot.range.capacity > 0) allocator.Release(slot.range.first, slot.range.capacity);
      slot = Slot{};
      return true;
    });
  }
  BuildDraws(count);
}

void ParticleFrame::UpdateCurveCopy(uint64_t copied, glm::vec4* curves) const {
  // Most frames change no row: the pairs' stamps, cold by the time the renderer copies, stay unread.
  if (curvesChanged_ <= copied) return;
  constexpr size_t kPairRows = 2 * kCurveSamples;
  for (size_t pair = 0; pair < curves_.size() / kPairRows; ++pair) {
    if (curveChanges_[pair] > copied) {
      std::memcpy(curves + pair * kPairRows, curves_.data() + pair * kPairRows, kPairRows * sizeof(glm::vec4));
    }
  }
}

void ParticleFrame::BuildDraws(size_t count) {
  // The draw order reads the candidates out of record order, and a steady frame's walk did not
  // touch them: each is asked for this many draws before it is read.
  constexpr size_t kDrawPrefetch = 16;
  draws_.resize(count);
  orderLength_ = 0;
  // Alpha-blended before additive, each farthest first, equal distances in record order. Keys
  // as last frame's (a camera and emitters standing still) give last frame's order.
  const std::span<const uint64_t> keys(sortKeys_.data(), count);  // may be longer than count
  if (sortedKeys_.size() != count || !std::equal(keys.begin(), keys.end(), sortedKeys_.begin())) {
    // This frame's keys are kept by trading the vectors: the walk writes every key it reads.
    sortKeys_.swap(sortedKeys_);
    sortedKeys_.resize(count);
    RadixSortKeyed(sortedKeys_, order_, sortScratch_);
  }
  const size_t most = std::min(count, kMaxSortJobs);
  if (jobs_.size() < most) jobs_.resize(most);
  size_t jobs = 0;
  uint64_t offset = 0;
  ParticleDraw* draw = draws_.data();
  const uint64_t* const order = order_.data();
  for (size_t k = 0; k < count; ++k) {
    if (k + kDrawPrefetch < count) {
      _mm_prefetch(reinterpret_cast<const char*>(&candidates_[static_cast<uint32_t>(order[k + kDrawPrefetch])]),
                   _MM_HINT_T0);
    }
    const uint32_t i = static_cast<uint32_t>(order[k]);
    const Candidate& c = candidates_[i];
    // The order buffer must stay within what one binding may cover: past that, unsorted.
    if (!c.additive && jobs < kMaxSortJobs && offset + c.capacity <= limits_.sortedParticles) {
      const uint32_t rank = static_cast<uint32_t>(jobs);
      jobs_[jobs++] = {c.first, c.capacity, static_cast<uint32_t>(offset), rank};
      *draw++ = {c.entity, c.emitter, static_cast<uint32_t>(offset), c.capacity, true, curveRows_[i]};
      offset += c.capacity;
    } else {
      *draw++ = {c.entity, c.emitter, c.first, c.capacity, false, curveRows_[i]};
    }
  }
  jobs_.resize(jobs);
  if (jobs > 0) orderLength_ = std::max<uint64_t>(kMinOrderLength, std::bit_ceil(offset));
}

void ParticleFrame::SetRecordStorage(void* storage, size_t bytes, uint64_t held) {
  lentRecords_ = static_cast<EmitterRecord*>(storage);
  lentCapacity_ = storage ? bytes / sizeof(EmitterRecord) : 0;
  lentHeld_ = held;
}

std::vector<ParticleSortStep> ParticleSortSchedule(uint64_t length) {
  std::vector<ParticleSortStep> steps{{0, 0, 0}};
  for (uint64_t k = 2048; k <= length; k *= 2) {
    for (uint64_t j = k / 2; j >= 1024;) {
      uint32_t levels = 1;
      while (levels < kMaxSortLevels && (j >> levels) >= 1024) ++levels;
      steps.push_back({1, static_cast<uint32_t>(k), static_cast<uint32_t>(j), levels});
      j >>= levels;
    }
    steps.push_back({2, static_cast<uint32_t>(k), 0});
  }
  return steps;
}

uint32_t ParticleSortGroups(const ParticleSortStep& step, uint64_t length) {
  const uint64_t blocks = length / 1024;
  return static_cast<uint32_t>(step.mode == 1 ? blocks >> (step.levels - 1) : blocks);
}

}  // namespace qv
