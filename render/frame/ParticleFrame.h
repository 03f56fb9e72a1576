#pragma once
// GPU particles, the CPU side of a frame: the records the simulation and sort programs read (their
// layouts are the shaders' std430 structs byte for byte), the particle range allocator, and
// `ParticleFrame`, which turns the scene's emitters into one frame's emitter records, curve rows,
// draw list and sort jobs. No GL: the renderer uploads what this builds and dispatches the
// programs ("particle_sim.comp", "particle_keys.comp", "particle_sort.comp").
//
// Every entity with a ParticleEmitter and a WorldTransform owns a ring of slots in one particle
// buffer; a slot range lives until its capacity changes or its entity stops being simulated.
//
// Main thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/frame/ParticleSettingsCompare.h"
#include "scene/Entity.h"
#include "scene/RenderComponents.h"

namespace qv {

class Scene;
struct WorldTransform;
template <class T>
class Storage;

/// One slot of the particle buffer (storage binding 12).
struct GpuParticle {
  glm::vec4 positionAge;   // world position (m), age (s)
  glm::vec4 velocityLife;  // velocity (m/s), lifetime (s); dead when age >= lifetime
  glm::vec4 misc;          // rotation (rad), spin (rad/s), size scale, this step's events (1 died, 2 hit the floor)
};
static_assert(sizeof(GpuParticle) == 48);

/// One emitter of one frame (storage binding 13); the row of its work groups.
struct EmitterRecord {
  glm::mat4 matrix{1.0f};  // the entity's world matrix
  glm::vec4 box{0.0f};     // emission box half extents, cos(cone half-angle)
  glm::vec4 motion{0.0f};  // speed, speed randomness, lifetime, lifetime randomness
  glm::vec4 forces{0.0f};  // gravity factor x the level's gravity, drag
  glm::uvec4 range{0u};    // first slot, capacity, ring position, spawn count
  glm::vec4 step{0.0f};    // dt, random seed (bits), reset (1 clears the ring first), clock mod 1000
  glm::vec4 shape{0.0f};   // shape (0 box, 1 sphere, 2 ring), radius, turbulence strength, turbulence size
  glm::vec4 swirl{0.0f};   // vortex, attract, 0, 0
  glm::vec4 ground{0.0f};  // collide (0 no, 1 bounce, 2 die), floor height, bounce, friction
  glm::uvec4 burst{0u};    // parent's first slot, parent's capacity, per parent particle, 1 + on-hit (0: none)
};
static_assert(sizeof(EmitterRecord) == 208);

/// One alpha-blended emitter whose slots the GPU sorts (storage binding 11).
struct ParticleSortJob {
  uint32_t first = 0;     // first slot
  uint32_t capacity = 0;  // slots
  uint32_t offset = 0;    // first entry in the order buffer
  uint32_t rank = 0;      // the job's index: the key's top 12 bits
};
static_assert(sizeof(ParticleSortJob) == 16);

/// One entry of the order buffer (storage binding 15).
struct ParticleOrderEntry {
  uint32_t key = 0;  // rank << 20 | far (0xFFFFF dead)
  uint32_t slot = 0;
};
static_assert(sizeof(ParticleOrderEntry) == 8);

struct ParticleFreeRange {
  uint64_t first = 0;
  uint64_t count = 0;
};

/// Slot ranges in one growing particle buffer: first fit over free ranges kept in address order;
/// neighbours merge when a range is released, so a range released and asked for again (an
/// emitter whose maximum keeps changing) never grows the buffer.
class ParticleRangeAllocator {
 public:
  /// The buffer never holds more particles than this (192 MiB of 48-byte particles).
  static constexpr uint64_t kMaxParticles = 4194304;
  /// Extra particles a growth adds beyond the request.
  static constexpr uint64_t kGrowthSlack = 4096;

  /// Moves the particles to storage of `newCapacity` particles, keeping the first
  /// `oldCapacity`; false when that storage cannot be made (the old one stays).
  using Grow = std::function<bool(uint64_t oldCapacity, uint64_t newCapacity)>;

  /// The first slot of n particles: the first free range that holds them, else new space at the
  /// old capacity after growing to max(2 x capacity, capacity + n + 4096) (at most the limit).
  /// Nothing for n of 0, past the limit, or when the growth fails (the old storage stays).
  std::optional<uint64_t> Allocate(uint64_t n, const Grow& grow);
  /// Storage of `capacity` particles made by the owner, all of it free.
  void Start(uint64_t capacity);
  /// Most particles the storage may hold (kMaxParticles unless set): a renderer whose buffer is
  /// bound whole keeps it within what one binding may cover.
  void SetLimit(uint64_t particles) { limit_ = particles; }
  uint64_t Limit() const { return limit_; }
  /// Returns a range; it merges with free neighbours. The contents stay as they are.
  void Release(uint64_t first, uint64_t count);
  /// The whole buffer one free range (level start); the buffer keeps its size.
  void Reset();

  uint64_t Capacity() const { return capacity_; }
  const std::vector<ParticleFreeRange>& FreeRanges() const { return free_; }

 private:
  uint64_t capacity_ = 0;
  uint64_t limit_ = kMaxParticles;
  std::vector<ParticleFreeRange> free_;
};

/// One dispatch of the bitonic sort over the order buffer ("uMode", "uK", "uJ", "uLevels").
struct ParticleSortStep {
  int mode = 0;  // 0 sorts every block of 1024; 1 global steps (k, j ...), j >= 1024; 2 the rest of stage k in blocks
  uint32_t k = 0;
  uint32_t j = 0;
  uint32_t levels = 1;  // mode 1: the steps j, j / 2, ... taken at once, each one at least 1024
  bool operator==(const ParticleSortStep&) const = default;
};

/// The most global steps one dispatch takes: an invocation sorts 2^levels entries in registers
/// (the shader's array holds eight).
inline constexpr uint32_t kMaxSortLevels = 3;

/// The sort's dispatches for an order buffer of `length` entries (a power of two of at least
/// 1024): mode 0 once, then for k = 2048, 4096, ... up to the length, mode 1 for j = k / 2 down to
/// 1024, up to kMaxSortLevels steps a dispatch (each dispatch costs a software device the same
/// start-up and barrier, however little it does), and mode 2 with (k, 0).
std::vector<ParticleSortStep> ParticleSortSchedule(uint64_t length);

/// Work groups of 512 invocations for `step` over `length` entries: one for every 1024 entries,
/// fewer by the factor its extra levels take on in each invocation.
uint32_t ParticleSortGroups(const ParticleSortStep& step, uint64_t length);

/// An emitter's ring of slots.
struct ParticleSlotRange {
  uint64_t first = 0;
  uint64_t capacity = 0;  // 0: none allocated yet
  uint64_t ring = 0;      // where the next spawns start
  uint64_t stamp = 0;     // frame counter of the last simulation that used it
  bool reset = false;     // the ring is cleared in the next simulation
};

/// One emitter to draw.
struct ParticleDraw {
  Entity entity = kNullEntity;
  const ParticleEmitter* emitter = nullptr;
  uint32_t first = 0;  // first slot, or the first order-buffer entry when sorted
  uint32_t count = 0;  // instances: the capacity
  bool sorted = false;
  int curveRow = -1;  // the colour row of the curve texture; the size row follows; -1 without
};

class ParticleFrame {
 public:
  /// Most particles of a sub-emitter.
  static constexpr uint64_t kMaxBurstParticles = 200000;
  /// Sorted emitters per frame: the rank has 12 bits of the key.
  static constexpr size_t kMaxSortJobs = 4096;
  /// Emitters whose live counts are read back (the scratch counter buffer holds as many).
  static constexpr size_t kMaxCountedEmitters = 16384;
  static constexpr int kCurveSamples = 16;
  static constexpr uint64_t kMinOrderLength = 1024;

  /// The simulation clock's step per call, whatever the frame's dt.
  static constexpr double kClockStep = 1.0 / 60.0;

  /// What one renderer can hold. Defaults: no cap on an emitter of its own (its range is limited
  /// by the allocator alone) and none on the sorted particles.
  struct Limits {
    /// Most slots of any emitter; a larger maximum is cut to it with one warning per emitter.
    uint64_t emitterCapacity = UINT64_MAX;
    /// Most slots sorted in one frame (the order buffer's entries); emitters past it draw unsorted.
    uint64_t sortedParticles = UINT64_MAX;
  };
  void SetLimits(const Limits& limits) { limits_ = limits; }

  /// One frame's records, curves, draw list and sort jobs from the scene's emitters: slot ranges
  /// found, reallocated on a capacity change (with `allocator` and `grow`) and stamped, the
  /// pending particles taken (pending count and time back to 0), stale ranges released.
  void Prepare(Scene& scene, glm::vec3 cameraPosition, uint64_t frameCounter, ParticleRangeAllocator& allocator,
               const ParticleRangeAllocator::Grow& grow);

  /// The live counts of a read-back: counters[i] is entities[i]'s; entities that are gone or lost
  /// their emitter are skipped.
  static void ApplyLiveCounts(Scene& scene, std::span<const Entity> entities, const uint32_t* counters);

  /// Forgets every slot range and warning (level start; the allocator is reset beside it).
  void ResetLevel();
  /// Draws this frame's sorted emitters unsorted and drops the sort jobs (a renderer that could
  /// not make room for the order).
  void DropSorting();

  /// Where the next Prepare writes its records: `bytes` at `storage`, a renderer's mapped upload
  /// memory, which holds the records of Prepare number `held` as that one left them (0: nothing
  /// usable), so only what changed since is written there. Null, or more records than fit: the
  /// frame's own memory. Two frames in flight alternate two blocks, each two frames old.
  void SetRecordStorage(void* storage, size_t bytes, uint64_t held);
  std::span<const EmitterRecord> Records() const { return records_; }
  /// Calls of Prepare so far: the number of the last one.
  uint64_t Prepared() const { return prepared_; }
  /// Brings a copy of the curve rows (as many as Curves() holds) that held them as Prepare number
  /// `copied` left them (0: nothing) up to this frame's: only the pairs of rows that changed since
  /// are written, which for most emitters is never.
  void UpdateCurveCopy(uint64_t copied, glm::vec4* curves) const;
  /// The entity of each record, in record order.
  const std::vector<Entity>& Emitters() const { return emitters_; }
  /// 16 texels a row: per curved emitter its colour row, then its size row (size in red).
  const std::vector<glm::vec4>& Curves() const { return curves_; }
  int CurveRows() const { return static_cast<int>(curves_.size() / kCurveSamples); }
  const std::vector<ParticleDraw>& Draws() const { return draws_; }
  const std::vector<ParticleSortJob>& Jobs() const { return jobs_; }
  uint32_t LargestCapacity() const { return largest_; }
  /// True when a record of this frame is a sub-emitter whose parent stepped: only then has the
  /// simulation's second pass (the sub-emitters') anything to do.
  bool SubEmittersBurst() const { return bursting_; }
  /// The simulation's passes this frame: the emitters' own, and the sub-emitters' only when one
  /// bursts (every invocation of it would return at once otherwise).
  uint32_t SimulationPasses() const { return bursting_ ? 2u : 1u; }
  /// Entries of the order buffer: a power of two holding every job's slots, at least 1024; 0
  /// without jobs.
  uint64_t OrderLength() const { return orderLength_; }
  double Clock() const { return clock_; }
  const ParticleSlotRange* RangeOf(Entity entity) const;
  /// Makes the next Prepare work every emitter out afresh, as if it had never seen one: the kept
  /// settings, cones and curve rows are dropped (ranges stay). Tests compare the two.
  void ForgetKeptInputs();

 private:
  // Equal settings bytes give an equal record: numbers are compared to the bit, and the curves'
  // and the sub-emitter name's objects by their sizes (curve contents are compared on their own;
  // a sub-emitter is never kept).
  static_assert(std::is_standard_layout_v<ParticleEmitter>, "an emitter's settings are compared as bytes");
  static constexpr size_t kSettingsBytes = kParticleSettingsBytes;

  struct Candidate {
    Entity entity;
    Entity parent;  // null for an ordinary emitter
    ParticleEmitter* emitter;
    uint32_t first, capacity;  // its slot range
    bool additive;
  };
  // An emitter's range, kept at its entity's index: the frame looks each emitter up without
  // hashing, and visits only the ranges that exist when it returns the unused ones.
  // An emitter's curve rows as last sampled and what they were sampled from: most emitters keep
  // their curves for life, so their rows are copied until one of these changes.
  struct KeptCurves {
    std::vector<glm::vec4> colorCurve;
    std::vector<float> sizeCurve;
    glm::vec4 colorStart{0.0f}, colorEnd{0.0f};
    float sizeStart = 0.0f, sizeEnd = 0.0f;
    glm::vec4 rows[2 * kCurveSamples];
  };
  struct Slot {
    Entity entity = kNullEntity;
    ParticleSlotRange range;
    bool listed = false;   // in owned_
    float spread = -1.0f;  // the cone half-angle (degrees) `spreadCosine` belongs to; -1 none yet
    float spreadCosine = 1.0f;
    std::unique_ptr<KeptCurves> curves;  // made at the emitter's first curve
    // `seen_` at this slot's index holds the emitter's settings as its record was last made from
    // them (after non-finite numbers were restored): while they stay the same, the emitter keeps
    // its range, cone, curve rows and the settings' parts of its record without being checked
    // again. Never for a sub-emitter.
    bool known = false;
    // The settings a known emitter's frame reads, as they were seen: a kept emitter reads its
    // emission state alone, one line of it rather than three.
    bool additive = false;
    bool curved = false;  // a colour or size curve
    int maxParticles = 0;
    // Where its world matrix was in the transform pool: checked with one compare of the entity
    // there instead of a look-up through the sparse set.
    uint32_t transformAt = UINT32_MAX;
  };
  // The kept settings of each slot, apart from the slots so that the compare of every emitter
  // reads one contiguous run.
  struct KeptSettings {
    alignas(16) std::byte bytes[kSettingsBytes];
  };

  // Logs once per emitter and kind of fault.
  void Warn(const Scene& scene, Entity entity, const char* format);
  /// Appends the emitter's two curve rows (in place when they are the ones there since last
  /// frame); returns the colour row. `keptSettings`: the emitter passed the kept-settings check.
  int AppendCurves(Entity entity, const ParticleEmitter& emitter, Slot& slot, bool keptSettings);
  void BuildDraws(size_t count);
  /// Emitters are visited this many packed positions after their data is asked for.
  static constexpr size_t kPrefetchAhead = 8;
  /// `settingsToo`: the kept settings are compared this frame.
  void Prefetch(Entity e, const ParticleEmitter& emitter, bool settingsToo) const;

  std::vector<Slot> slots_;
  std::vector<KeptSettings> seen_;       // at each slot's index
  std::vector<uint32_t> owned_;          // indices of slots_ that hold a range
  std::unordered_set<uint64_t> warned_;  // entity | format's address, so each fault is told once
  std::vector<Candidate> candidates_;
  // This frame's records: in the lent storage when they fit, else in the frame's own memory. Each
  // keeps the Prepare whose records it holds, so a record whose settings' parts did not change
  // since is only brought up to date there.
  std::span<EmitterRecord> records_;
  EmitterRecord* lentRecords_ = nullptr;
  size_t lentCapacity_ = 0;  // records
  uint64_t lentHeld_ = 0;
  std::vector<EmitterRecord> ownRecords_;
  uint64_t ownHeld_ = 0;
  std::vector<Entity> emitters_;
  std::vector<int> curveRows_;       // per record
  std::vector<glm::vec4> curves_;    // kept between frames: rows that stay are not written again
  std::vector<Entity> curveOwners_;  // per pair of rows in curves_: whose they are
  // Per record and per pair of rows: the Prepare that last changed them (for a record, its parts
  // other than the matrix and its frame's parts), so memory holding a later Prepare's keeps them.
  std::vector<uint64_t> recordChanges_;
  std::vector<uint64_t> curveChanges_;
  uint64_t curvesChanged_ = 0;  // the last Prepare that changed any pair of rows
  uint64_t prepared_ = 0;
  size_t curvePairs_ = 0;  // pairs of rows this frame
  std::vector<ParticleDraw> draws_;
  std::vector<ParticleSortJob> jobs_;
  std::vector<uint32_t> subEmitters_;  // their records, given their parents' ranges after the walk
  std::vector<uint64_t> sortKeys_;     // per record: its draw key above its index
  std::vector<uint64_t> sortedKeys_;   // the draw keys sorted from: while they stay, so does the order
  std::vector<uint64_t> order_;        // the keys sorted: the draw order
  std::vector<uint64_t> sortScratch_;
  glm::vec3 keptGravity_{0.0f};  // what the kept settings were seen with
  uint64_t keptStamp_ = 0;       // the emitter pool's change stamp at the last Prepare (0: none)
  uint64_t keptCapacityLimit_ = UINT64_MAX;
  uint32_t largest_ = 0;
  bool bursting_ = false;
  uint64_t orderLength_ = 0;
  double clock_ = 0.0;
  Limits limits_;
};

/// A curve of n samples read at t in [0, 1]: linear between neighbours at t x (n - 1); empty
/// curves give nothing (callers use their start and end values).
glm::vec4 SampleCurve(std::span<const glm::vec4> curve, float t);
float SampleCurve(std::span<const float> curve, float t);

}  // namespace qv
