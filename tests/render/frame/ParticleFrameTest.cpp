// GPU particles on the CPU side: the range allocator (first fit, growth, merging, the limit), the
// layouts the shaders read, and one frame's slot ranges, records, curves, order and sort jobs,
// with the emitter values a level may hold by mistake.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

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
  EXPECT_TRUE(frame.SubEmittersBurst()) << "the renderers run the sub-emitters' pass";

  // Counts a level could hold: the product is taken in 64 bits and clamped.
  Emitter(s).burstCount = 1000000000;
  Emitter(p).maxParticles = std::numeric_limits<int>::max();
  Emitter(s).pendingTime = 0.5f;
  test::CaptureStderr log;
  Prepare();
  ASSERT_NE(RecordOf(s), nullptr);
  EXPECT_EQ(RecordOf(s)->range.y, 200000u);
  EXPECT_EQ(RecordOf(s)->step.x, 0.0f) << "the parent got no range: its children stand still";
  EXPECT_FALSE(frame.SubEmittersBurst()) << "a sub-emitter without a parent steps in the first pass";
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
    e.life = kNaN;
    e.sizeCurve = {1.0f, kNaN};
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
    // Numbers that are not numbers take the defaults: a NaN lifetime would never end.
    const ParticleEmitter defaults;
    EXPECT_FLOAT_EQ(r->box.w, std::cos(glm::radians(defaults.spread))) << cases[i].name;
    EXPECT_EQ(r->motion.x, defaults.speed) << cases[i].name;
    EXPECT_EQ(r->motion.z, defaults.life) << cases[i].name;
    EXPECT_TRUE(Emitter(entities[i]).sizeCurve.empty()) << cases[i].name;
  }
  EXPECT_EQ(RecordOf(selfBurst), nullptr);
  const EmitterRecord* b = RecordOf(broken);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->matrix, glm::mat4(1.0f));
  EXPECT_EQ(b->step.x, 0.0f);
  const std::string text = log.Text();
  EXPECT_NE(text.find("emitter Self bursts from its own particles"), std::string::npos) << text;
  EXPECT_NE(text.find("emitter Broken has a transform that is not a number"), std::string::npos) << text;
  const size_t told = text.find("emitter Zero has settings that are not numbers; they take their defaults");
  EXPECT_NE(told, std::string::npos) << text;

  // The defaults stay: the next frame says nothing more.
  Emitter(entities[0]).drag = kNaN;
  frame.Prepare(scene, glm::vec3(0.0f), ++counter, allocator, grow.Fn());
  EXPECT_EQ(RecordOf(entities[0])->forces.w, ParticleEmitter{}.drag);
  EXPECT_EQ(log.Text().find("emitter Zero has settings", told + 1), std::string::npos) << "one warning per emitter";
}

TEST_F(ParticleFrameTest, AFreedRangeIsReusedInTheSameFrameAndALateParentStillBursts) {
  ParticleEmitter shell;
  shell.maxParticles = 100;
  shell.pendingTime = 0.02f;
  const Entity parent = Add("Shell", shell);
  ParticleEmitter spark;
  spark.burstFrom = "Shell";
  spark.burstCount = 2;
  spark.pendingTime = 0.02f;
  const Entity child = Add("Spark", spark);
  Prepare();
  ASSERT_EQ(frame.Emitters().front(), child) << "the pool is visited newest first: the parent comes late";
  const EmitterRecord* r = RecordOf(child);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->range, glm::uvec4(0u, 200u, 0u, 0u));
  EXPECT_EQ(r->burst, glm::uvec4(200u, 100u, 2u, 1u))
      << "ranges are taken before any record is filled, so the first frame already bursts";
  EXPECT_FLOAT_EQ(r->step.x, 0.02f);

  // The parent's maximum changes, and with it the child's capacity. The child gives back
  // [0, 200) and takes [0, 120); the parent's new range starts in what the child freed, merged
  // with its own old [200, 300), in the same frame and without growing the buffer.
  const uint64_t capacity = allocator.Capacity();
  Emitter(parent).maxParticles = 60;
  Prepare();
  EXPECT_EQ(RecordOf(child)->range.x, 0u);
  EXPECT_EQ(RecordOf(child)->range.y, 120u);
  EXPECT_EQ(RecordOf(child)->step.z, 1.0f) << "a new range is cleared first";
  EXPECT_EQ(RecordOf(parent)->range.x, 120u);
  EXPECT_EQ(RecordOf(parent)->step.z, 1.0f);
  EXPECT_EQ(allocator.Capacity(), capacity);
  ASSERT_EQ(allocator.FreeRanges().size(), 1u);
  EXPECT_EQ(allocator.FreeRanges()[0].first, 180u);
}

TEST_F(ParticleFrameTest, ChainsOfSubEmittersAreSkippedWithAWarning) {
  ParticleEmitter rocket;
  const Entity top = Add("Rocket", rocket);
  ParticleEmitter spark;
  spark.burstFrom = "Rocket";
  const Entity first = Add("Spark", spark);
  ParticleEmitter ember;
  ember.burstFrom = "Spark";
  const Entity second = Add("Ember", ember);
  test::CaptureStderr log;
  Prepare();
  Prepare();
  EXPECT_NE(RecordOf(top), nullptr);
  EXPECT_NE(RecordOf(first), nullptr);
  EXPECT_EQ(RecordOf(second), nullptr);
  EXPECT_EQ(frame.RangeOf(second), nullptr);
  const std::string text = log.Text();
  const size_t told = text.find("Particles: emitter Ember bursts from another sub-emitter; it is skipped");
  EXPECT_NE(told, std::string::npos) << text;
  EXPECT_EQ(text.find("Ember", text.find('\n', told)), std::string::npos) << "once";
}

// The limits of a renderer whose buffers are bound whole (Vulkan's: 200000 particles an emitter,
// an order buffer within one binding).
TEST_F(ParticleFrameTest, LimitsCapEveryEmitterOnceWithAWarningAndTheSortedTotal) {
  frame.SetLimits({200000, 4096});
  ParticleEmitter huge;
  huge.maxParticles = 1000000000;
  huge.pendingCount = 1000000000;
  huge.additive = false;
  const Entity big = Add("Huge", huge, glm::vec3(0.0f, 0.0f, -50.0f));
  ParticleEmitter smoke;
  smoke.maxParticles = 3000;
  smoke.additive = false;
  const Entity far = Add("Far", smoke, glm::vec3(0.0f, 0.0f, -20.0f));
  const Entity near = Add("Near", smoke, glm::vec3(0.0f, 0.0f, -10.0f));
  test::CaptureStderr log;
  Prepare();
  Prepare();
  ASSERT_NE(RecordOf(big), nullptr);
  EXPECT_EQ(RecordOf(big)->range.y, 200000u);
  EXPECT_EQ(RecordOf(big)->range.w, 0u) << "the pending particles were taken in the first frame";
  const std::string text = log.Text();
  const size_t told = text.find("emitter Huge asks for more particles than one emitter may have");
  EXPECT_NE(told, std::string::npos) << text;
  EXPECT_EQ(text.find("Huge", told + 20), std::string::npos) << "once";

  // Far to near: Huge does not fit the order, Far does, Near would pass the 4096 sorted.
  const std::vector<ParticleDraw>& draws = frame.Draws();
  ASSERT_EQ(draws.size(), 3u);
  EXPECT_EQ(draws[0].entity, big);
  EXPECT_FALSE(draws[0].sorted);
  EXPECT_EQ(draws[1].entity, far);
  EXPECT_TRUE(draws[1].sorted);
  EXPECT_EQ(draws[2].entity, near);
  EXPECT_FALSE(draws[2].sorted);
  EXPECT_EQ(draws[2].first, frame.RangeOf(near)->first);
  EXPECT_EQ(frame.OrderLength(), 4096u);

  // Without room for the order everything is drawn from its slots.
  frame.DropSorting();
  EXPECT_TRUE(frame.Jobs().empty());
  EXPECT_FALSE(frame.Draws()[1].sorted);
  EXPECT_EQ(frame.Draws()[1].first, frame.RangeOf(far)->first);
}

TEST_F(ParticleFrameTest, FiveThousandAlphaEmittersSortTheFirst4096AndSizeTheOrderForThem) {
  ParticleEmitter puff;
  puff.additive = false;
  puff.maxParticles = 10;
  for (int i = 0; i < 5000; ++i) Add("Puff", puff, glm::vec3(0.0f, 0.0f, -1.0f - static_cast<float>(i)));
  Prepare();
  const std::vector<ParticleDraw>& draws = frame.Draws();
  ASSERT_EQ(draws.size(), 5000u);
  EXPECT_EQ(frame.Jobs().size(), 4096u);
  for (size_t i = 0; i < draws.size(); ++i) ASSERT_EQ(draws[i].sorted, i < 4096) << i;
  EXPECT_EQ(frame.OrderLength(), 65536u) << "4096 x 10 rounded up, not 5000 x 10";
}

// A renderer hands the frame its mapped upload memory for the records, two blocks that the
// frames in flight alternate, each holding what it was given two frames ago: the records written
// into it must be the ones the frame's own memory gets and the ones made afresh, frame after
// frame, while settings change on alternating frames, a block is replaced, and records spill
// into the frame's memory when they do not fit.
TEST(ParticleRecordStorage, RecordsInAlternatingBlocksMatchTheFramesOwnAndFreshOnes) {
  struct Run {
    Scene scene;
    ParticleFrame frame;
    ParticleRangeAllocator allocator;
    GrowLog grow;
    uint64_t counter = 0;
    Entity Add(const char* name, ParticleEmitter e) {
      const Entity entity = scene.CreateEntity(name, Transform{glm::vec3(static_cast<float>(counter), 0.0f, -3.0f)});
      scene.registry.Emplace<ParticleEmitter>(entity, std::move(e));
      return entity;
    }
    ParticleEmitter& Emitter(const char* name) { return scene.registry.Get<ParticleEmitter>(scene.FindEntity(name)); }
    // The same changes in every scene: emitters come and go, a sub-emitter's record is completed
    // after the walk, numbers that are not numbers are restored, a maximum changes, a setting
    // changes for one frame and back, an emitter moves.
    void Step(int step) {
      ParticleEmitter e;
      e.pendingCount = 5 + step;
      e.pendingTime = 0.02f;
      if (step == 1) Add("Puff", e);
      if (step == 2) {
        e.maxParticles = 30;
        Add("Shell", e);
        ParticleEmitter spark;
        spark.burstFrom = "Shell";
        spark.burstCount = 3;
        Add("Spark", spark);
      }
      if (step == 3) {
        for (int i = 0; i < 3; ++i) {
          e.additive = i == 1;
          e.life = i == 2 ? kNaN : 1.5f;
          e.colorCurve = {glm::vec4(1.0f), glm::vec4(0.0f)};
          Add("Cloud", e);
        }
      }
      if (step == 4) scene.registry.Destroy(scene.FindEntity("Puff"));
      if (step == 5) Emitter("Shell").maxParticles = 70;
      if (step == 6) Emitter("Cloud").speed = 5.0f;
      if (step == 7) scene.registry.Get<Transform>(scene.FindEntity("Shell")).position.x += 1.0f;
      if (step == 8) Emitter("Cloud").speed = 2.0f;
      if (step == 10) Emitter("Cloud").drag = 0.1f;
      if (step == 11) Emitter("Cloud").colorCurve.push_back(glm::vec4(0.5f));
      if (step == 12) scene.registry.Destroy(scene.FindEntity("Cloud"));
      scene.UpdateWorldTransforms();
      frame.Prepare(scene, glm::vec3(1.0f, 2.0f, 3.0f), ++counter, allocator, grow.Fn());
    }
  };
  Run own, fresh, lent;
  std::vector<EmitterRecord> blocks[2] = {std::vector<EmitterRecord>(8), std::vector<EmitterRecord>(8)};
  uint64_t held[2] = {0, 0};  // the Prepare each block holds
  // The curve rows' copies, alternating as the blocks.
  std::vector<glm::vec4> rows[2] = {std::vector<glm::vec4>(8 * 2 * ParticleFrame::kCurveSamples),
                                    std::vector<glm::vec4>(8 * 2 * ParticleFrame::kCurveSamples)};
  uint64_t rowsHeld[2] = {0, 0};
  struct Case {
    int records;    // offered; -1: no storage
    bool replaced;  // the block is new memory: it holds nothing (garbage here)
  } const cases[] = {{8, false}, {1, false}, {2, false}, {8, false}, {-1, false}, {5, false}, {0, false}, {8, false},
                     {8, false}, {8, true},  {8, false}, {8, false}, {4, false},  {8, false}, {8, false}, {8, false}};
  for (size_t step = 0; step < std::size(cases); ++step) {
    const Case& c = cases[step];
    const size_t b = step % 2;
    EmitterRecord* block = blocks[b].data();
    if (c.replaced) {
      std::memset(static_cast<void*>(block), 0xCD, blocks[b].size() * sizeof(EmitterRecord));
      held[b] = 0;
      std::fill(rows[b].begin(), rows[b].end(), glm::vec4(kNaN));
      rowsHeld[b] = 0;
    }
    lent.frame.SetRecordStorage(c.records < 0 ? nullptr : block,
                                static_cast<size_t>(std::max(c.records, 0)) * sizeof(EmitterRecord), held[b]);
    fresh.frame.ForgetKeptInputs();
    own.Step(static_cast<int>(step));
    fresh.Step(static_cast<int>(step));
    lent.Step(static_cast<int>(step));
    const std::span<const EmitterRecord> mine = own.frame.Records(), made = fresh.frame.Records(),
                                         theirs = lent.frame.Records();
    ASSERT_EQ(mine.size(), theirs.size()) << step;
    ASSERT_EQ(made.size(), theirs.size()) << step;
    EXPECT_TRUE(mine.empty() || std::memcmp(mine.data(), theirs.data(), mine.size_bytes()) == 0) << step;
    EXPECT_TRUE(made.empty() || std::memcmp(made.data(), theirs.data(), made.size_bytes()) == 0) << step;
    EXPECT_EQ(own.frame.Emitters(), lent.frame.Emitters()) << step;
    const bool fits = c.records >= static_cast<int>(lent.scene.registry.Pool<ParticleEmitter>().Size());
    if (!theirs.empty()) {
      EXPECT_EQ(theirs.data() == block, fits) << step;
    }
    if (fits) held[b] = lent.frame.Prepared();

    lent.frame.UpdateCurveCopy(rowsHeld[b], rows[b].data());
    rowsHeld[b] = lent.frame.Prepared();
    const std::vector<glm::vec4>& curves = fresh.frame.Curves();
    ASSERT_EQ(lent.frame.Curves().size(), curves.size()) << step;
    EXPECT_TRUE(curves.empty() || std::memcmp(rows[b].data(), curves.data(), curves.size() * sizeof(glm::vec4)) == 0)
        << step;
  }
}

TEST(ParticleSortSchedule, BlocksFirstThenEachStageGlobalStepsDownTo1024ThreeADispatchAndTheRestInBlocks) {
  using S = ParticleSortStep;
  EXPECT_EQ(ParticleSortSchedule(1024), (std::vector<S>{{0, 0, 0}}));
  // 1500 sorted particles make 2048 pairs.
  EXPECT_EQ(ParticleSortSchedule(std::max<uint64_t>(1024, std::bit_ceil(uint64_t{1500}))),
            (std::vector<S>{{0, 0, 0}, {1, 2048, 1024}, {2, 2048, 0}}));
  EXPECT_EQ(ParticleSortSchedule(16384), (std::vector<S>{{0, 0, 0},
                                                         {1, 2048, 1024, 1},
                                                         {2, 2048, 0},
                                                         {1, 4096, 2048, 2},
                                                         {2, 4096, 0},
                                                         {1, 8192, 4096, 3},
                                                         {2, 8192, 0},
                                                         {1, 16384, 8192, 3},
                                                         {1, 16384, 1024, 1},
                                                         {2, 16384, 0}}));
  // 2^levels entries an invocation: the groups shrink by the extra levels.
  struct Row {
    S step;
    uint32_t groups;
  };
  for (const Row& row :
       {Row{{0, 0, 0}, 16}, Row{{1, 16384, 1024, 1}, 16}, Row{{1, 8192, 4096, 3}, 4}, Row{{2, 16384, 0}, 16}}) {
    EXPECT_EQ(ParticleSortGroups(row.step, 16384), row.groups) << row.step.mode << " " << row.step.j;
  }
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

// Removing an emitter moves the pool's newest into its place; when that is the place next to the
// newest's own, the newest keeps its record's place and settings while its component moves.
TEST_F(ParticleFrameTest, DrawsNameEachEmitterWhereThePoolHoldsItNow) {
  const Entity a = Add("A");
  const Entity b = Add("B");
  const Entity c = Add("C");
  Prepare();
  Prepare();
  scene.registry.Remove<ParticleEmitter>(b);
  for (int frames = 0; frames < 2; ++frames) {
    Prepare();
    ASSERT_EQ(frame.Draws().size(), 2u);
    for (const ParticleDraw& d : frame.Draws()) {
      EXPECT_TRUE(d.entity == a || d.entity == c);
      EXPECT_EQ(d.emitter, &Emitter(d.entity));
    }
  }
}

// The walk reaches the emitters a page of the pool at a time. Over three pages, with emitters
// moved from the last page into earlier ones by removals and broken matrices at a page's edges,
// every record must come from its own entity's emitter and matrix, newest first, in the frames
// that check the settings and in the steady ones after them.
TEST_F(ParticleFrameTest, EachRecordComesFromItsOwnEmitterOnEveryPageOfThePool) {
  constexpr int kCount = 2 * static_cast<int>(kComponentPageSize) + 300;
  std::vector<Entity> entities;
  for (int i = 0; i < kCount; ++i) {
    ParticleEmitter e;
    e.maxParticles = 50 + i % 97;
    e.additive = i % 3 == 0;
    if (i % 5 == 0) e.colorCurve = {glm::vec4(static_cast<float>(i))};
    entities.push_back(Add("E" + std::to_string(i), e, glm::vec3(static_cast<float>(i), static_cast<float>(i % 7), 0)));
  }
  const Storage<ParticleEmitter>& pool = *std::as_const(scene.registry).FindPool<ParticleEmitter>();
  const glm::mat4 identity(1.0f);
  const auto step = [&](const char* when, std::initializer_list<size_t> brokenAt) {
    SCOPED_TRACE(when);
    // Pending particles and time that differ from one emitter to the next.
    for (size_t p = 0; p < pool.Size(); ++p) {
      ParticleEmitter& e = Emitter(pool.At(p));
      e.pendingCount = static_cast<int>(EntityIndex(pool.At(p)) % 41);
      e.pendingTime = 0.001f * static_cast<float>(EntityIndex(pool.At(p)) % 13);
    }
    std::vector<std::pair<int, float>> pending;  // per position
    for (size_t p = 0; p < pool.Size(); ++p)
      pending.emplace_back(pool.AtPosition(p).pendingCount, pool.AtPosition(p).pendingTime);
    scene.UpdateWorldTransforms();
    for (const size_t p : brokenAt) scene.registry.Get<WorldTransform>(pool.At(p)).matrix[2][1] = kNaN;
    test::CaptureStderr log;
    frame.Prepare(scene, glm::vec3(3.0f, 1.0f, -2.0f), ++counter, allocator, grow.Fn());
    ASSERT_EQ(frame.Emitters().size(), pool.Size());
    for (size_t i = 0; i < pool.Size(); ++i) {
      const size_t p = pool.Size() - 1 - i;
      const Entity e = pool.At(p);
      ASSERT_EQ(frame.Emitters()[i], e) << "record " << i;
      const EmitterRecord& r = frame.Records()[i];
      const glm::mat4& world = std::as_const(scene.registry).Get<WorldTransform>(e).matrix;
      // A matrix broken in an earlier frame stays so: the transform update leaves it alone.
      bool broken = false;
      for (int c = 0; c < 4; ++c) broken |= !std::isfinite(glm::dot(world[c], glm::vec4(0.0f)));
      EXPECT_EQ(std::memcmp(&r.matrix, broken ? &identity : &world, sizeof(glm::mat4)), 0) << "record " << i;
      EXPECT_EQ(r.range.w, static_cast<uint32_t>(pending[p].first)) << "record " << i;
      EXPECT_EQ(r.step.x, broken ? 0.0f : pending[p].second) << "record " << i;
      EXPECT_EQ(r.range.x, frame.RangeOf(e)->first) << "record " << i;
      EXPECT_EQ(pool.AtPosition(p).pendingCount, 0) << "record " << i;
    }
    for (const ParticleDraw& d : frame.Draws()) {
      EXPECT_EQ(d.emitter, &Emitter(d.entity));
      EXPECT_EQ(d.curveRow >= 0, !Emitter(d.entity).colorCurve.empty());
      if (d.curveRow >= 0) {
        EXPECT_EQ(frame.Curves()[static_cast<size_t>(d.curveRow) * ParticleFrame::kCurveSamples],
                  Emitter(d.entity).colorCurve[0]);
      }
    }
  };
  step("first", {kComponentPageSize - 1, kComponentPageSize});
  step("steady", {2 * kComponentPageSize - 1});
  // The newest two move into places on the first and the second page.
  scene.registry.Remove<ParticleEmitter>(entities[5]);
  scene.registry.Remove<ParticleEmitter>(entities[kComponentPageSize + 500]);
  step("after removals", {0, 5});
  step("steady after removals", {kComponentPageSize + 500, pool.Size() - 1});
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

  // Rows are kept between frames: each input that changes must still reach them.
  Emitter(b).colorCurve.push_back(glm::vec4(0.0f, 0.0f, 1.0f, 1.0f));
  Prepare();
  EXPECT_EQ(frame.Curves()[15], glm::vec4(0.0f, 0.0f, 1.0f, 1.0f)) << "a key added";
  Emitter(b).colorCurve[0] = glm::vec4(0.0f, 1.0f, 0.0f, 1.0f);
  Emitter(b).sizeEnd = 5.0f;
  Prepare();
  EXPECT_EQ(frame.Curves()[0], glm::vec4(0.0f, 1.0f, 0.0f, 1.0f)) << "a key changed in place";
  EXPECT_FLOAT_EQ(frame.Curves()[31].x, 5.0f) << "the size's end";
  Emitter(b).sizeCurve = {2.0f};
  Prepare();
  EXPECT_FLOAT_EQ(frame.Curves()[16].x, 2.0f) << "a size curve given";
  // A new emitter at a destroyed one's index starts from its own curve.
  scene.registry.Destroy(b);
  ParticleEmitter other;
  other.colorCurve = {glm::vec4(0.5f)};
  const Entity c = Add("Other", other);
  ASSERT_EQ(EntityIndex(c), EntityIndex(b));
  Prepare();
  ASSERT_EQ(frame.CurveRows(), 2);
  EXPECT_EQ(frame.Curves()[0], glm::vec4(0.5f));
  EXPECT_FLOAT_EQ(frame.Curves()[16].x, other.sizeStart);
  Emitter(c).colorCurve.clear();
  Prepare();
  EXPECT_EQ(frame.CurveRows(), 0) << "curves removed: no rows";
  // A size curve alone gets the rows too, also in the frames after, while the emitter is kept.
  Emitter(c).sizeCurve = {0.25f, 0.75f};
  for (int frames = 0; frames < 2; ++frames) {
    Prepare();
    ASSERT_EQ(frame.CurveRows(), 2);
    EXPECT_FLOAT_EQ(frame.Curves()[31].x, 0.75f);
    for (const ParticleDraw& d : frame.Draws()) EXPECT_EQ(d.curveRow, d.entity == c ? 0 : -1);
  }

  const std::vector<Entity> counted = {a, c};
  scene.registry.Destroy(c);
  const uint32_t counters[] = {17, 99};
  ParticleFrame::ApplyLiveCounts(scene, counted, counters);
  EXPECT_EQ(Emitter(a).liveCount, 17);
}

// The preparation keeps each emitter's settings, cone, curve rows and the settings' parts of its
// record while the emitter stays the same. Two identical worlds take the same changes frame by
// frame, one through the kept path and one that forgets everything kept before every frame:
// every output must be the same to the byte. Each change touches one input the kept parts come
// from (every setting of an emitter, its curves in place, its transform, the level's gravity,
// the limits, the camera), and emitters come and go so that records, curve rows and transforms
// move between places. The changes go through every way a game writes a component, and every
// third frame changes no emitter, so the kept world skips its settings check (the pool's change
// stamp stayed) while transforms, gravity or the limits may still change.
using EmitterChange = void (*)(ParticleEmitter&);
// One change to each setting of an emitter, in turn.
const EmitterChange kEmitterChanges[] = {
    [](ParticleEmitter& e) { e.rate += 1.0f; },
    [](ParticleEmitter& e) { e.burst += 3; },
    [](ParticleEmitter& e) { e.life += 0.5f; },
    [](ParticleEmitter& e) { e.lifeRandom = 0.9f; },
    [](ParticleEmitter& e) { e.speed *= 2.0f; },
    [](ParticleEmitter& e) { e.speedRandom = 0.1f; },
    [](ParticleEmitter& e) { e.spread += 10.0f; },
    [](ParticleEmitter& e) { e.box.z = 2.0f; },
    [](ParticleEmitter& e) { e.gravity = 1.0f; },
    [](ParticleEmitter& e) { e.drag = 0.0f; },
    [](ParticleEmitter& e) { e.colorStart.g = 0.1f; },
    [](ParticleEmitter& e) { e.colorEnd.a = 0.5f; },
    [](ParticleEmitter& e) { e.sizeStart = 0.7f; },
    [](ParticleEmitter& e) { e.sizeEnd = 1.5f; },
    [](ParticleEmitter& e) { e.brightness = 3.0f; },
    [](ParticleEmitter& e) { e.additive = !e.additive; },
    [](ParticleEmitter& e) { e.maxParticles += 7; },
    [](ParticleEmitter& e) { e.shape = static_cast<EmitterShape>((static_cast<int>(e.shape) + 1) % 3); },
    [](ParticleEmitter& e) { e.radius = 1.5f; },
    [](ParticleEmitter& e) { e.colorCurve.push_back(glm::vec4(0.0f, 0.0f, 1.0f, 1.0f)); },
    [](ParticleEmitter& e) {
      if (!e.colorCurve.empty()) e.colorCurve[0].r = 0.125f;  // in place: the vector's own bytes stay
    },
    [](ParticleEmitter& e) {
      if (!e.sizeCurve.empty()) e.sizeCurve.back() = 4.0f;
    },
    [](ParticleEmitter& e) {
      e.sizeCurve = {1.0f, 0.0f};
    },
    [](ParticleEmitter& e) { e.colorCurve.clear(); },
    [](ParticleEmitter& e) { e.noise = 2.0f; },
    [](ParticleEmitter& e) { e.noiseScale = 0.5f; },
    [](ParticleEmitter& e) { e.vortex = 1.0f; },
    [](ParticleEmitter& e) { e.attract = 2.0f; },
    [](ParticleEmitter& e) { e.collide = static_cast<ParticleCollide>((static_cast<int>(e.collide) + 1) % 3); },
    [](ParticleEmitter& e) { e.floor = -1.0f; },
    [](ParticleEmitter& e) { e.bounce = 0.9f; },
    [](ParticleEmitter& e) { e.friction = 0.6f; },
    [](ParticleEmitter& e) { e.flipbookFps = 12.0f; },
    [](ParticleEmitter& e) { e.stretch = 0.25f; },
    [](ParticleEmitter& e) { e.emitting = !e.emitting; },
    [](ParticleEmitter& e) { e.lit = 1; },
    [](ParticleEmitter& e) { e.flipbookColumns = 4; },
    [](ParticleEmitter& e) { e.burstFrom = e.burstFrom.empty() ? "E0" : ""; },
    [](ParticleEmitter& e) { e.burstCount += 2; },
    [](ParticleEmitter& e) { e.burstOnHit = !e.burstOnHit; },
    [](ParticleEmitter& e) { e.speed = kNaN; },
    [](ParticleEmitter& e) {
      if (!e.sizeCurve.empty()) e.sizeCurve[0] = std::numeric_limits<float>::infinity();  // in place
    },
    [](ParticleEmitter& e) {
      if (!e.colorCurve.empty()) e.colorCurve[0].g = kNaN;
    },
    [](ParticleEmitter& e) { e.maxParticles = -5; },
    [](ParticleEmitter&) {},  // nothing: kept as it is
};

// The ways a game writes an emitter; each must show in the pool's change stamp.
using WritePath = void (*)(Registry&, Entity, EmitterChange);
const std::pair<const char*, WritePath> kWritePaths[] = {
    {"Get", [](Registry& r, Entity e, EmitterChange change) { change(r.Get<ParticleEmitter>(e)); }},
    {"TryGet", [](Registry& r, Entity e, EmitterChange change) { change(*r.TryGet<ParticleEmitter>(e)); }},
    {"a view's Get",
     [](Registry& r, Entity e, EmitterChange change) { change(r.View<ParticleEmitter>().Get<ParticleEmitter>(e)); }},
    {"Each",
     [](Registry& r, Entity e, EmitterChange change) {
       r.View<ParticleEmitter>().Each([&](Entity at, ParticleEmitter& p) {
         if (at == e) change(p);
       });
     }},
    {"the pool's AtPosition",
     [](Registry& r, Entity e, EmitterChange change) {
       Storage<ParticleEmitter>& pool = r.Pool<ParticleEmitter>();
       for (size_t i = 0; i < pool.Size(); ++i) {
         if (pool.At(i) == e) change(pool.AtPosition(i));
       }
     }},
    {"Emplace replacing",
     [](Registry& r, Entity e, EmitterChange change) {
       ParticleEmitter copy = std::as_const(r).Get<ParticleEmitter>(e);
       change(copy);
       r.Emplace<ParticleEmitter>(e, std::move(copy));
     }},
    {"removed and added again",
     [](Registry& r, Entity e, EmitterChange change) {
       ParticleEmitter copy = std::as_const(r).Get<ParticleEmitter>(e);
       r.Remove<ParticleEmitter>(e);
       change(copy);
       r.Emplace<ParticleEmitter>(e, std::move(copy));
     }},
};

class KeptParticleInputs : public ::testing::Test {
 protected:
  struct World {
    Scene scene;
    ParticleFrame frame;
    ParticleRangeAllocator allocator;
    std::vector<Entity> emitters;
    std::string warnings;
    uint64_t stamp = 0;       // the emitter pool's change stamp after the last preparation
    int unchangedFrames = 0;  // frames that found it the same: the settings check was skipped
  };
  static constexpr int kEmitters = 24;

  static ParticleEmitter Varied(int i) {
    ParticleEmitter e;
    e.maxParticles = 20 + i % 5;
    e.additive = i % 3 == 0;
    e.spread = 5.0f * static_cast<float>(i);
    e.shape = static_cast<EmitterShape>(i % 3);
    e.collide = static_cast<ParticleCollide>(i % 3);
    e.gravity = static_cast<float>(i % 2);
    if (i % 4 == 1) e.colorCurve = {glm::vec4(1.0f), glm::vec4(0.25f, 0.5f, 0.75f, 1.0f)};
    if (i % 4 == 2) e.sizeCurve = {0.5f, 2.0f, 1.0f};
    if (i == 7) e.burstFrom = "E1";    // a sub-emitter of an ordinary emitter
    if (i == 8) e.burstFrom = "Gone";  // without a parent
    if (i == 9) e.life = kNaN;         // restored at its first frame, then kept
    return e;
  }
  static void Build(World& w) {
    for (int i = 0; i < kEmitters; ++i) {
      const Entity e = w.scene.CreateEntity("E" + std::to_string(i), Transform{glm::vec3(static_cast<float>(i), 0, 0)});
      w.scene.registry.Emplace<ParticleEmitter>(e, Varied(i));
      w.emitters.push_back(e);
    }
  }
  // Frames that change an emitter: two of every three.
  static bool Still(int frame) { return frame % 3 == 2; }
  static size_t ChangeOf(int frame) { return static_cast<size_t>(frame - frame / 3); }
  static constexpr int kFrames = 3 * static_cast<int>(std::size(kEmitterChanges)) * 3 / 2;

  // One frame: the same change in both worlds, emission, then the preparation.
  static void Step(World& w, int frame, bool forget) {
    Scene& scene = w.scene;
    Registry& registry = scene.registry;
    const Entity target = w.emitters[static_cast<size_t>(frame) % w.emitters.size()];
    bool wrote = false;  // a setting of an emitter, or which emitters there are
    if (!Still(frame) && registry.Valid(target) && std::as_const(registry).TryGet<ParticleEmitter>(target)) {
      wrote = true;
      const size_t change = ChangeOf(frame);
      kWritePaths[change % std::size(kWritePaths)].second(registry, target,
                                                          kEmitterChanges[change % std::size(kEmitterChanges)]);
    }
    // Frames 20, 29 and 41 are still: the kept settings' gravity and limits are checked even so.
    // Emitters 2 and 3 move and break; once destroyed, the newest emitter does it in their place.
    const auto living = [&](size_t i) { return registry.Valid(w.emitters[i]) ? w.emitters[i] : w.emitters.back(); };
    if (frame % 5 == 0) registry.Get<Transform>(living(3)).position.y += 0.5f;
    if (frame == 20) scene.settings.gravity.y = -3.0f;
    if (frame == 29) w.frame.SetLimits({.emitterCapacity = 22});
    if (frame == 41) w.frame.SetLimits({});
    if (frame % 9 == 4) {  // one goes, a new one may take its index
      const Entity gone = w.emitters[static_cast<size_t>(frame) % w.emitters.size()];
      wrote |= std::as_const(registry).TryGet<ParticleEmitter>(gone) != nullptr;
      registry.Destroy(gone);
      const Entity e = scene.CreateEntity("N" + std::to_string(frame), Transform{glm::vec3(0, 0, frame)});
      registry.Emplace<ParticleEmitter>(e, Varied(frame));
      w.emitters.push_back(e);
      wrote = true;
    }
    if (frame % 13 == 6) wrote |= registry.Remove<ParticleEmitter>(w.emitters[5 + static_cast<size_t>(frame) % 4]) > 0;
    scene.UpdateParticleEmitters(1.0f / 60.0f);
    scene.UpdateWorldTransforms();
    if (frame % 11 == 3) registry.Get<WorldTransform>(living(2)).matrix[1][1] = kNaN;
    if (frame == 50) {
      w.frame.ResetLevel();
      w.allocator.Reset();
    }
    if (forget) w.frame.ForgetKeptInputs();
    // The emission (and the last preparation) wrote only the emission state, which the stamp
    // leaves out: it changed exactly when this frame wrote something else.
    const Storage<ParticleEmitter>& pool = *std::as_const(registry).FindPool<ParticleEmitter>();
    if (frame > 0) {
      EXPECT_EQ(pool.Changes() != w.stamp, wrote) << "the emitter pool's change stamp";
    }
    w.unchangedFrames += pool.Changes() == w.stamp;
    test::CaptureStderr log;
    // The camera stands still for three frames at a time: the draw order is kept while the keys stay.
    w.frame.Prepare(scene, glm::vec3(static_cast<float>(frame / 3), 1.0f, 2.0f), static_cast<uint64_t>(frame + 1),
                    w.allocator, [](uint64_t, uint64_t) { return true; });
    w.warnings += log.Text();
    w.stamp = pool.Changes();
  }
};

TEST_F(KeptParticleInputs, EveryFrameIsWhatAFreshPreparationGives) {
  World kept, fresh;
  Build(kept);
  Build(fresh);
  for (int frame = 0; frame < kFrames; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    Step(kept, frame, false);
    Step(fresh, frame, true);
    const ParticleFrame& a = kept.frame;
    const ParticleFrame& b = fresh.frame;
    ASSERT_EQ(a.Emitters(), b.Emitters());
    ASSERT_EQ(a.Records().size(), b.Records().size());
    for (size_t i = 0; i < a.Records().size(); ++i) {
      EXPECT_EQ(std::memcmp(&a.Records()[i], &b.Records()[i], sizeof(EmitterRecord)), 0) << "record " << i;
    }
    ASSERT_EQ(a.Curves().size(), b.Curves().size());
    EXPECT_EQ(std::memcmp(a.Curves().data(), b.Curves().data(), a.Curves().size() * sizeof(glm::vec4)), 0);
    ASSERT_EQ(a.Draws().size(), b.Draws().size());
    for (size_t i = 0; i < a.Draws().size(); ++i) {
      const ParticleDraw &x = a.Draws()[i], &y = b.Draws()[i];
      EXPECT_TRUE(x.entity == y.entity && x.first == y.first && x.count == y.count && x.sorted == y.sorted &&
                  x.curveRow == y.curveRow)
          << "draw " << i;
      // The emitter a draw names is its entity's, where the pool holds it now (emitters move in
      // the pool when another one is removed).
      EXPECT_EQ(x.emitter, std::as_const(kept.scene.registry).TryGet<ParticleEmitter>(x.entity)) << "draw " << i;
      EXPECT_EQ(y.emitter, std::as_const(fresh.scene.registry).TryGet<ParticleEmitter>(y.entity)) << "draw " << i;
    }
    ASSERT_EQ(a.Jobs().size(), b.Jobs().size());
    EXPECT_EQ(std::memcmp(a.Jobs().data(), b.Jobs().data(), a.Jobs().size() * sizeof(ParticleSortJob)), 0);
    EXPECT_EQ(a.LargestCapacity(), b.LargestCapacity());
    EXPECT_EQ(a.OrderLength(), b.OrderLength());
    for (const Entity e : kept.emitters) {
      const ParticleSlotRange *x = a.RangeOf(e), *y = b.RangeOf(e);
      ASSERT_EQ(x == nullptr, y == nullptr);
      if (x) {
        EXPECT_TRUE(x->first == y->first && x->capacity == y->capacity && x->ring == y->ring);
      }
    }
    EXPECT_EQ(kept.allocator.Capacity(), fresh.allocator.Capacity());
    ASSERT_EQ(kept.allocator.FreeRanges().size(), fresh.allocator.FreeRanges().size());
    for (size_t i = 0; i < kept.allocator.FreeRanges().size(); ++i) {
      EXPECT_EQ(kept.allocator.FreeRanges()[i].first, fresh.allocator.FreeRanges()[i].first);
      EXPECT_EQ(kept.allocator.FreeRanges()[i].count, fresh.allocator.FreeRanges()[i].count);
    }
    EXPECT_EQ(kept.warnings, fresh.warnings);
  }
  EXPECT_GT(kept.unchangedFrames, kFrames / 4) << "frames that skipped the settings check";
}

// The emission state is written every frame by the emission update, scripts' emission, the
// preparation and the live-count read-back: none of them may change the emitter pool's stamp, or
// the preparation could never skip its settings check; every other write of an emitter must.
TEST(ParticleEmissionState, OnlyItsWritersLeaveTheEmitterPoolsStamp) {
  Scene scene;
  ParticleFrame frame;
  ParticleRangeAllocator allocator;
  uint64_t counter = 0;
  const Entity a = scene.CreateEntity("A", Transform{});
  const Entity b = scene.CreateEntity("B", Transform{glm::vec3(1.0f, 0.0f, 0.0f)});
  scene.registry.Emplace<ParticleEmitter>(a);
  ParticleEmitter bursting;
  bursting.burst = 5;
  scene.registry.Emplace<ParticleEmitter>(b, bursting);
  scene.UpdateWorldTransforms();
  const Registry& reader = scene.registry;
  const auto prepare = [&] {
    frame.Prepare(scene, glm::vec3(0.0f), ++counter, allocator, [](uint64_t, uint64_t) { return true; });
  };
  const std::vector<Entity> counted = {b, a};
  const uint32_t counters[] = {4, 9};
  struct Row {
    std::string name;
    std::function<void()> write;
    bool changes;
    std::function<bool()> wrote = [] { return true; };
    std::function<void()> before = [] {};  // done before the stamp is read
  };
  std::vector<Row> rows = {
      {"the emission update", [&] { scene.UpdateParticleEmitters(0.5f); }, false,
       [&] {
         const ParticleEmitter& e = reader.Get<ParticleEmitter>(b);
         return e.pendingCount == 15 && e.pendingTime == 0.5f && e.burstDone && e.rateCarry == 0.0f;
       }},
      {"the emission asked for", [&] { scene.EmitParticles(a, 7); }, false,
       [&] { return reader.Get<ParticleEmitter>(a).pendingCount == 17; }},
      {"the preparation taking the pending particles", prepare, false,
       [&] { return reader.Get<ParticleEmitter>(a).pendingCount == 0 && frame.Records().size() == 2; }},
      {"the live counts read back", [&] { ParticleFrame::ApplyLiveCounts(scene, counted, counters); }, false,
       [&] { return reader.Get<ParticleEmitter>(a).liveCount == 9 && reader.Get<ParticleEmitter>(b).liveCount == 4; }},
      {"the preparation restoring a setting that is not a number",
       [&] {
         test::CaptureStderr log;
         prepare();
       },
       true, [&] { return reader.Get<ParticleEmitter>(a).life == ParticleEmitter{}.life; },
       [&] { scene.registry.Get<ParticleEmitter>(a).life = kNaN; }},
  };
  for (const auto& [name, path] : kWritePaths) {
    rows.push_back(
        {name, [&, path = path] { path(scene.registry, a, [](ParticleEmitter& e) { e.rate += 1.0f; }); }, true});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.before();
    const uint64_t before = reader.FindPool<ParticleEmitter>()->Changes();
    row.write();
    EXPECT_TRUE(row.wrote());
    EXPECT_EQ(reader.FindPool<ParticleEmitter>()->Changes() != before, row.changes);
  }
}

}  // namespace
}  // namespace qv
