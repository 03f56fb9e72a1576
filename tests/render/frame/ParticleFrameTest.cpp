// GPU particles on the CPU side: the range allocator (first fit, growth, merging, the limit), the
// layouts the shaders read, and one frame's slot ranges, records, curves, order and sort jobs,
// with the emitter values a level may hold by mistake.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "render/frame/ParticleFrame.h"
#include "scene/Scene.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A growth that always succeeds and remembers what it was asked.
struct GrowLog {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  ParticleRangeAllocator::Grow Fn() {
    return [this](uint64_t from, uint64_t to) {
      calls.emplace_back(from, to);
      return true;
    };
  }
};

TEST(ParticleRangeAllocator, TheFirstAllocationMakesRoomForItAnd4096More) {
  ParticleRangeAllocator a;
  GrowLog grow;
  EXPECT_EQ(a.Allocate(100, grow.Fn()), 0u);
  ASSERT_EQ(grow.calls.size(), 1u);
  EXPECT_EQ(grow.calls[0], std::make_pair(uint64_t{0}, uint64_t{4196}));
  EXPECT_EQ(a.Capacity(), 4196u);
  ASSERT_EQ(a.FreeRanges().size(), 1u);
  EXPECT_EQ(a.FreeRanges()[0].first, 100u);
  EXPECT_EQ(a.FreeRanges()[0].count, 4096u);
  // Past the free space: twice the capacity, the new range at the old end.
  EXPECT_EQ(a.Allocate(5000, grow.Fn()), 4196u);
  EXPECT_EQ(grow.calls.back(), std::make_pair(uint64_t{4196}, uint64_t{13292}));  // 4196 + 5000 + 4096
  EXPECT_EQ(a.Allocate(10, grow.Fn()), 100u) << "first fit: the oldest free range that holds it";
}

TEST(ParticleRangeAllocator, FirstFitReusesReleasedRangesAndNeighboursMerge) {
  ParticleRangeAllocator a;
  GrowLog grow;
  const uint64_t first = *a.Allocate(100, grow.Fn());
  const uint64_t second = *a.Allocate(200, grow.Fn());
  const uint64_t third = *a.Allocate(300, grow.Fn());
  EXPECT_EQ(second, 100u);
  EXPECT_EQ(third, 300u);
  a.Release(first, 100);
  EXPECT_EQ(a.Allocate(150, grow.Fn()), 600u) << "100 free slots do not hold 150";
  EXPECT_EQ(a.Allocate(60, grow.Fn()), 0u);
  a.Release(0, 60);
  a.Release(second, 200);
  // 0..300 is one range again (0-60, 60-100, 100-300), in front of the tail.
  ASSERT_GE(a.FreeRanges().size(), 1u);
  EXPECT_EQ(a.FreeRanges()[0].first, 0u);
  EXPECT_EQ(a.FreeRanges()[0].count, 300u);
  a.Release(third, 300);
  a.Release(600, 150);
  ASSERT_EQ(a.FreeRanges().size(), 1u) << "everything released is one range";
  EXPECT_EQ(a.FreeRanges()[0].count, a.Capacity());
  EXPECT_EQ(grow.calls.size(), 1u);
}

TEST(ParticleRangeAllocator, RequestsPastTheLimitOrAFailedGrowthGetNothing) {
  ParticleRangeAllocator a;
  GrowLog grow;
  EXPECT_FALSE(a.Allocate(0, grow.Fn()));
  EXPECT_FALSE(a.Allocate(ParticleRangeAllocator::kMaxParticles + 1, grow.Fn()));
  EXPECT_TRUE(grow.calls.empty());
  EXPECT_FALSE(a.Allocate(10, [](uint64_t, uint64_t) { return false; }));
  EXPECT_EQ(a.Capacity(), 0u);
  // The growth is capped at the limit; the whole limit can be had.
  EXPECT_EQ(a.Allocate(ParticleRangeAllocator::kMaxParticles - 100, grow.Fn()), 0u);
  EXPECT_EQ(a.Capacity(), ParticleRangeAllocator::kMaxParticles);
  EXPECT_EQ(a.Allocate(100, grow.Fn()), ParticleRangeAllocator::kMaxParticles - 100);
  EXPECT_FALSE(a.Allocate(1, grow.Fn()));
  a.Reset();
  ASSERT_EQ(a.FreeRanges().size(), 1u);
  EXPECT_EQ(a.FreeRanges()[0].count, ParticleRangeAllocator::kMaxParticles);
}

TEST(ParticleRecords, LayoutsAreTheShadersStd430Structs) {
  EXPECT_EQ(sizeof(GpuParticle), 48u);
  EXPECT_EQ(sizeof(EmitterRecord), 208u);
  EXPECT_EQ(sizeof(ParticleSortJob), 16u);
  EXPECT_EQ(sizeof(ParticleOrderEntry), 8u);
  EXPECT_EQ(offsetof(EmitterRecord, box), 64u);
  EXPECT_EQ(offsetof(EmitterRecord, range), 112u);
  EXPECT_EQ(offsetof(EmitterRecord, step), 128u);
  EXPECT_EQ(offsetof(EmitterRecord, ground), 176u);
  EXPECT_EQ(offsetof(EmitterRecord, burst), 192u);
}

TEST(ParticleCurves, SamplesInterpolateBetweenNeighboursAndOneEntryIsConstant) {
  const std::vector<glm::vec4> one = {glm::vec4(0.2f, 0.4f, 0.6f, 0.8f)};
  EXPECT_EQ(SampleCurve(one, 0.0f), one[0]);
  EXPECT_EQ(SampleCurve(one, 0.7f), one[0]);
  const std::vector<float> three = {0.0f, 1.0f, 3.0f};
  EXPECT_FLOAT_EQ(SampleCurve(three, 0.25f), 0.5f);
  EXPECT_FLOAT_EQ(SampleCurve(three, 0.75f), 2.0f);
  EXPECT_FLOAT_EQ(SampleCurve(three, 1.0f), 3.0f);
  EXPECT_FLOAT_EQ(SampleCurve(three, kNaN), 0.0f);
}

class ParticleFrameTest : public ::testing::Test {
 protected:
  Entity Add(const std::string& name, ParticleEmitter e = {}, glm::vec3 position = glm::vec3(0.0f)) {
    const Entity entity = scene.CreateEntity(name, Transform{position});
    scene.registry.Emplace<ParticleEmitter>(entity, std::move(e));
    return entity;
  }
  ParticleEmitter& Emitter(Entity e) { return scene.registry.Get<ParticleEmitter>(e); }
  void Prepare(glm::vec3 camera = glm::vec3(0.0f)) {
    scene.UpdateWorldTransforms();
    frame.Prepare(scene, camera, ++counter, allocator, grow.Fn());
  }
  const EmitterRecord* RecordOf(Entity e) const {
    for (size_t i = 0; i < frame.Emitters().size(); ++i) {
      if (frame.Emitters()[i] == e) return &frame.Records()[i];
    }
    return nullptr;
  }

  Scene scene;
  ParticleFrame frame;
  ParticleRangeAllocator allocator;
  GrowLog grow;
  uint64_t counter = 0;
};

TEST_F(ParticleFrameTest, SpawnsThePendingParticlesIntoTheRingAndTakesThem) {
  ParticleEmitter e;
  e.maxParticles = 10;
  e.spread = 200.0f;  // clamped to 180
  const Entity a = Add("Fountain", e);
  Emitter(a).pendingCount = 7;
  Emitter(a).pendingTime = 0.05f;
  Prepare();
  const EmitterRecord* r = RecordOf(a);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->range, glm::uvec4(0u, 10u, 0u, 7u));
  EXPECT_FLOAT_EQ(r->step.x, 0.05f);
  EXPECT_EQ(r->step.z, 1.0f) << "a new ring is cleared first";
  EXPECT_NEAR(r->box.w, -1.0f, 1e-6f);
  EXPECT_EQ(Emitter(a).pendingCount, 0);
  EXPECT_EQ(Emitter(a).pendingTime, 0.0f);
  EXPECT_NEAR(frame.Clock(), 1.0 / 60.0, 1e-12);

  Emitter(a).pendingCount = 6;
  Prepare();
  r = RecordOf(a);
  EXPECT_EQ(r->range, glm::uvec4(0u, 10u, 7u, 6u));
  EXPECT_EQ(r->step.z, 0.0f);
  EXPECT_EQ(r->step.x, 0.0f) << "no emission time since the last simulation";
  EXPECT_EQ(frame.RangeOf(a)->ring, 3u) << "(7 + 6) mod 10";
  EXPECT_EQ(std::bit_cast<uint32_t>(r->step.y), static_cast<uint32_t>(2 * 2654435761ull) ^ static_cast<uint32_t>(a))
      << "the seed: frame counter x 2654435761, XOR the entity";
}

TEST_F(ParticleFrameTest, ARaisedMaximumGetsAFreshClearedRingAndFreesTheOld) {
  ParticleEmitter e;
  e.maxParticles = 100;
  const Entity a = Add("Smoke", e);
  Prepare();
  Emitter(a).pendingCount = 30;
  Prepare();
  ASSERT_EQ(frame.RangeOf(a)->ring, 30u);
  Emitter(a).maxParticles = 5000;
  Emitter(a).pendingCount = 40;
  Prepare();
  const ParticleSlotRange* range = frame.RangeOf(a);
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->capacity, 5000u);
  EXPECT_EQ(RecordOf(a)->range.z, 0u) << "the ring starts over";
  EXPECT_EQ(RecordOf(a)->step.z, 1.0f);
  EXPECT_EQ(allocator.FreeRanges().front().first, 0u) << "the old range is free again";
}

TEST_F(ParticleFrameTest, AMaximumChangingEveryFrameNeverGrowsTheBuffer) {
  ParticleEmitter e;
  const Entity a = Add("Flicker", e);
  for (int i = 0; i < 200; ++i) {
    Emitter(a).maxParticles = 1000 + (i % 2 == 0 ? i : -i);
    Prepare();
  }
  EXPECT_EQ(grow.calls.size(), 1u);
  EXPECT_LE(allocator.Capacity(), 1200u + ParticleRangeAllocator::kGrowthSlack);
}

TEST_F(ParticleFrameTest, SubEmittersBurstFromTheirParentAndAreSkippedWithoutOne) {
  ParticleEmitter parent;
  parent.maxParticles = 50;
  const Entity p = Add("Rocket", parent);
  ParticleEmitter sparks;
  sparks.burstFrom = "Rocket";
  sparks.burstCount = 6;
  sparks.burstOnHit = true;
  sparks.pendingCount = 9;
  sparks.pendingTime = 0.02f;
  const Entity s = Add("Sparks", sparks);
  Prepare();
  const EmitterRecord* r = RecordOf(s);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->range.y, 300u) << "6 per parent particle x 50";
  EXPECT_EQ(r->range.w, 0u) << "sub-emitters spawn only from their parent's events";
  EXPECT_EQ(r->burst, glm::uvec4(static_cast<uint32_t>(frame.RangeOf(p)->first), 50u, 6u, 2u));

  // Counts a level could hold: the product is taken in 64 bits and clamped.
  Emitter(s).burstCount = 1000000000;
  Emitter(p).maxParticles = std::numeric_limits<int>::max();
  Emitter(s).pendingTime = 0.5f;
  test::CaptureStderr log;
  Prepare();
  ASSERT_NE(RecordOf(s), nullptr);
  EXPECT_EQ(RecordOf(s)->range.y, 200000u);
  EXPECT_EQ(RecordOf(s)->step.x, 0.0f) << "the parent got no range: its children stand still";
  EXPECT_EQ(RecordOf(p), nullptr);
  EXPECT_NE(log.Text().find("Particles: emitter Rocket cannot get room"), std::string::npos) << log.Text();

  // The parent gone: the sub-emitter draws nothing and its range is released this frame.
  scene.registry.Destroy(p);
  Prepare();
  Prepare();
  EXPECT_EQ(RecordOf(s), nullptr);
  EXPECT_EQ(frame.RangeOf(s), nullptr);
  const std::string text = log.Text();
  const size_t first = text.find("Particles: emitter Sparks bursts from an emitter the level does not have");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("Sparks", text.find('\n', first)), std::string::npos) << "one warning per emitter";
}

TEST_F(ParticleFrameTest, BadEmitterValuesGiveUsableRecords) {
  test::CaptureStderr log;
  struct Case {
    const char* name;
    int maximum;
    uint32_t capacity;
  };
  const Case cases[] = {{"Zero", 0, 1}, {"Negative", -5, 1}, {"Ten", 10, 10}};
  std::vector<Entity> entities;
  for (const Case& c : cases) {
    ParticleEmitter e;
    e.maxParticles = c.maximum;
    e.pendingCount = 3;
    e.spread = kNaN;
    e.speed = std::numeric_limits<float>::infinity();
    entities.push_back(Add(c.name, e));
  }
  ParticleEmitter self;
  self.burstFrom = "Self";
  const Entity selfBurst = Add("Self", self);
  const Entity broken = Add("Broken", ParticleEmitter{});
  scene.UpdateWorldTransforms();
  scene.registry.Get<WorldTransform>(broken).matrix[3][0] = kNaN;
  frame.Prepare(scene, glm::vec3(0.0f), ++counter, allocator, grow.Fn());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const EmitterRecord* r = RecordOf(entities[i]);
    ASSERT_NE(r, nullptr) << cases[i].name;
    EXPECT_EQ(r->range.y, cases[i].capacity) << cases[i].name;
    EXPECT_LE(r->range.w, std::max(cases[i].maximum, 0)) << cases[i].name;
    EXPECT_EQ(r->box.w, 1.0f) << cases[i].name << ": a spread that is not a number counts as 0";
    EXPECT_EQ(r->motion.x, 0.0f) << cases[i].name;
  }
  EXPECT_EQ(RecordOf(selfBurst), nullptr);
  const EmitterRecord* b = RecordOf(broken);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->matrix, glm::mat4(1.0f));
  EXPECT_EQ(b->step.x, 0.0f);
  const std::string text = log.Text();
  EXPECT_NE(text.find("emitter Self bursts from its own particles"), std::string::npos) << text;
  EXPECT_NE(text.find("emitter Broken has a transform that is not a number"), std::string::npos) << text;
}

TEST_F(ParticleFrameTest, BlendedEmittersSortFarFirstBeforeAdditiveOnesAndPast4096DrawUnsorted) {
  ParticleEmitter smoke;
  smoke.additive = false;
  smoke.maxParticles = 300;
  ParticleEmitter fire;
  fire.maxParticles = 200;
  const Entity near = Add("Near", smoke, glm::vec3(0.0f, 0.0f, -2.0f));
  const Entity far = Add("Far", smoke, glm::vec3(0.0f, 0.0f, -20.0f));
  const Entity glow = Add("Glow", fire, glm::vec3(0.0f, 0.0f, -50.0f));
  const Entity lost = Add("Lost", smoke, glm::vec3(0.0f));
  Prepare();
  scene.registry.Get<WorldTransform>(lost).matrix[3][2] = kNaN;
  frame.Prepare(scene, glm::vec3(0.0f), ++counter, allocator, grow.Fn());
  const std::vector<ParticleDraw>& draws = frame.Draws();
  ASSERT_EQ(draws.size(), 4u);
  EXPECT_EQ(draws[0].entity, lost) << "a distance that is not a number is the farthest";
  EXPECT_EQ(draws[1].entity, far);
  EXPECT_EQ(draws[2].entity, near);
  EXPECT_EQ(draws[3].entity, glow);
  EXPECT_FALSE(draws[3].sorted);
  EXPECT_EQ(draws[3].first, frame.RangeOf(glow)->first);
  ASSERT_EQ(frame.Jobs().size(), 3u);
  EXPECT_EQ(frame.Jobs()[1].rank, 1u);
  EXPECT_EQ(frame.Jobs()[1].offset, 300u);
  EXPECT_EQ(draws[1].first, 300u) << "a sorted draw starts at its job's offset";
  EXPECT_EQ(frame.OrderLength(), 1024u);

  for (int i = 0; i < 4100; ++i) Add("Puff", smoke, glm::vec3(0.0f, 0.0f, -1.0f - static_cast<float>(i)));
  Prepare();
  EXPECT_EQ(frame.Jobs().size(), ParticleFrame::kMaxSortJobs);
  size_t unsortedBlended = 0;
  for (const ParticleDraw& d : frame.Draws()) {
    if (!d.emitter->additive && !d.sorted) ++unsortedBlended;
  }
  EXPECT_EQ(unsortedBlended, 4103u - ParticleFrame::kMaxSortJobs);
  EXPECT_EQ(frame.OrderLength(), 2097152u) << "4096 x 300 rounded up to a power of two";
}

TEST_F(ParticleFrameTest, CurvesGetTwoRowsAndLiveCountsSkipEntitiesThatAreGone) {
  ParticleEmitter plain;
  ParticleEmitter curved;
  curved.colorCurve = {glm::vec4(1.0f, 0.0f, 0.0f, 1.0f)};
  curved.sizeStart = 1.0f;
  curved.sizeEnd = 3.0f;
  const Entity a = Add("Plain", plain);
  const Entity b = Add("Curved", curved);
  Prepare();
  ASSERT_EQ(frame.CurveRows(), 2);
  const std::vector<glm::vec4>& rows = frame.Curves();
  EXPECT_EQ(rows[0], glm::vec4(1.0f, 0.0f, 0.0f, 1.0f));
  EXPECT_EQ(rows[15], glm::vec4(1.0f, 0.0f, 0.0f, 1.0f));
  EXPECT_FLOAT_EQ(rows[16].x, 1.0f) << "no size curve: start to end";
  EXPECT_FLOAT_EQ(rows[31].x, 3.0f);
  for (const ParticleDraw& d : frame.Draws()) EXPECT_EQ(d.curveRow, d.entity == b ? 0 : -1);

  const std::vector<Entity> counted = {a, b};
  scene.registry.Destroy(b);
  const uint32_t counters[] = {17, 99};
  ParticleFrame::ApplyLiveCounts(scene, counted, counters);
  EXPECT_EQ(Emitter(a).liveCount, 17);
}

}  // namespace
}  // namespace qv
