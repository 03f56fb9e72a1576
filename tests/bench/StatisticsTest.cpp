// Frame samples become a stage's statistics, and the stages' rates one score.
#include "bench/Statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "bench/Stages.h"

namespace qv {
namespace {

bench::Stage TestStage() { return {"physics", "Physics", "crates", nullptr, nullptr}; }

/// n samples whose frame times are 1, 2, ..., n ms in a shuffled order, with fixed other fields.
std::vector<bench::FrameSample> Samples(int n) {
  std::vector<bench::FrameSample> samples;
  for (int i = 1; i <= n; ++i) samples.push_back({static_cast<float>(i), 2.0f, 3.0f, 0.5f, 0.25f, 1.0f});
  std::shuffle(samples.begin(), samples.end(), std::mt19937(3));
  return samples;
}

TEST(Summarize, PercentilesAndTheSlowestPercentFollowTheSampleCount) {
  // With frame times 1..n, F[k] = k + 1.
  struct Case {
    int n;
    float p50, p99;
    int slowest;  // h: frames in the 1 % low
  } cases[] = {
      {599, 300.0f, 594.0f, 5},  // the default 600 frames less the screenshot frame
      {29, 15.0f, 29.0f, 1},     // the minimum: p99 is the slowest frame
      {199, 100.0f, 198.0f, 1},
      {200, 101.0f, 199.0f, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const bench::StageResult r = bench::Summarize(TestStage(), Samples(c.n));
    EXPECT_EQ(r.frames, c.n);
    EXPECT_EQ(r.id, "physics");
    EXPECT_EQ(r.name, "Physics");
    EXPECT_EQ(r.description, "crates");
    EXPECT_FLOAT_EQ(r.avg_ms, (c.n + 1) / 2.0f);
    EXPECT_FLOAT_EQ(r.avg_fps, 1000.0f / r.avg_ms);
    EXPECT_EQ(r.p50_ms, c.p50);
    EXPECT_EQ(r.p99_ms, c.p99);
    EXPECT_EQ(r.max_ms, static_cast<float>(c.n));
    double slowSum = 0.0;
    for (int k = 0; k < c.slowest; ++k) slowSum += c.n - k;
    EXPECT_FLOAT_EQ(r.low1_fps, static_cast<float>(1000.0 / (slowSum / c.slowest)));
    EXPECT_FLOAT_EQ(r.gpu_ms, 2.0f);
    EXPECT_FLOAT_EQ(r.physics_ms, 3.0f);
    EXPECT_FLOAT_EQ(r.nav_ms, 0.5f);
    EXPECT_FLOAT_EQ(r.scene_ms, 0.25f);
    EXPECT_FLOAT_EQ(r.render_submit_ms, 1.0f);
  }
}

TEST(Summarize, NoSamplesOrZeroTimesGiveZerosNeverInfinities) {
  const bench::StageResult none = bench::Summarize(TestStage(), {});
  EXPECT_EQ(none.frames, 0);
  EXPECT_EQ(none.avg_fps, 0.0f);
  EXPECT_EQ(none.low1_fps, 0.0f);
  EXPECT_EQ(none.max_ms, 0.0f);
  // Fault mended: a stage measured at 0 ms had an infinite rate, written as null.
  const bench::StageResult instant = bench::Summarize(TestStage(), std::vector<bench::FrameSample>(40));
  EXPECT_EQ(instant.frames, 40);
  EXPECT_EQ(instant.avg_fps, 0.0f);
  EXPECT_EQ(instant.low1_fps, 0.0f);
}

TEST(Score, GeometricMeanWithEveryRateAtLeastAHundredth) {
  auto score = [](std::vector<float> rates) {
    std::vector<bench::StageResult> results(rates.size());
    for (std::size_t i = 0; i < rates.size(); ++i) results[i].avg_fps = rates[i];
    return bench::Score(results);
  };
  EXPECT_EQ(score({}), 0.0f);
  EXPECT_FLOAT_EQ(score({100.0f, 25.0f}), 50.0f);
  EXPECT_FLOAT_EQ(score({0.0f, 100.0f}), 1.0f);  // 0 counts as 0.01
  EXPECT_FLOAT_EQ(score({60.0f}), 60.0f);
  EXPECT_FLOAT_EQ(score({1.0f, 10.0f, 100.0f}), 10.0f);
}

}  // namespace
}  // namespace qv
