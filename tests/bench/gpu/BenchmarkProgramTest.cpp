// The benchmark run as a user starts it, under Xvfb with the minimum of 30 measured frames per
// stage: stage selection, the report files, the screenshots, an early stop, and the exit code
// of every outcome.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>

#include "tests/support/PrivateDisplay.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

constexpr int kTimeLimitSeconds = 300;

test::ProgramResult RunBenchmark(const test::TempDir& dir, std::vector<std::string> args,
                                 std::vector<std::string> env = {}) {
  args.insert(args.begin(), {"--benchmark", "--bench-frames", "30", "--size", "160", "90"});
  return test::RunGame(dir.Path().string(), args, std::move(env), kTimeLimitSeconds);
}

bool Logged(const test::ProgramResult& r, const std::string& line) {
  return r.output.find("[Quorvane] " + line + "\n") != std::string::npos;
}

TEST(BenchmarkProgram, OneSelectedStageRunsAsStageOneOfOneAndIsReported) {
  test::TempDir dir;
  auto r = RunBenchmark(dir, {"--stage", "physics", "--out", "out"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Logged(r, "info  Benchmark 1/1: Physics (2,000 dynamic boxes falling into a pit (Bullet, 60 Hz))"))
      << r.output;
  EXPECT_TRUE(Logged(r, "info  ==================== BENCHMARK RESULTS (160x90) ====================")) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] info    SCORE "), std::string::npos) << r.output;
  EXPECT_TRUE(Logged(r, "info    Report written to " + (dir / "out").string())) << r.output;
  EXPECT_TRUE(Logged(r, "info  Saved screenshot " + (std::filesystem::path("out") / "bench_physics.png").string()))
      << r.output;

  const auto json = nlohmann::json::parse(test::TempDir::Read(dir / "out/results.json"));
  ASSERT_EQ(json["stages"].size(), 1u);
  const auto& stage = json["stages"][0];
  // 90 frames: 60 warm-up, the screenshot at frame 75 is not measured, 29 samples.
  EXPECT_EQ(stage["frames"], 29);
  EXPECT_EQ(stage["id"], "physics");
  EXPECT_EQ(stage["screenshot"], "bench_physics.png");
  EXPECT_EQ(stage["bodies"], 2005);
  EXPECT_GT(stage["avg_fps"].get<double>(), 0.0);
  EXPECT_EQ(json["resolution"], nlohmann::json::array({160, 90}));
  EXPECT_TRUE(std::filesystem::exists(dir / "out/results.md"));
  EXPECT_GT(std::filesystem::file_size(dir / "out/bench_physics.png"), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "out/bench_instancing.png"));
}

TEST(BenchmarkProgram, BadInputIsLoggedAndEndsWithExitCodeOne) {
  test::TempDir dir;
  dir.Write("file", "x");
  // A report file that cannot be written: a folder stands where it would go.
  std::filesystem::create_directories(dir / "blocked/results.json");
  struct Case {
    std::vector<std::string> args;
    std::string line;
    bool stagesRun;
  } cases[] = {
      {{"--stage", "nope"}, "error No benchmark stage called 'nope'", false},
      {{"--stage", "Physics"}, "error No benchmark stage called 'Physics'", false},
      {{"--stage", "ai", "--out", "file/out"}, "error Benchmark: could not create the output folder file/out", false},
      {{"--stage", "ai", "--out", "blocked"},
       "error Could not write " + (std::filesystem::path("blocked") / "results.json").string(),
       true},
  };
  for (const Case& c : cases) {
    auto r = RunBenchmark(dir, c.args);
    SCOPED_TRACE(c.line);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Benchmark 1/") != std::string::npos, c.stagesRun) << r.output;
    EXPECT_EQ(r.output.find("Report written"), std::string::npos) << r.output;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "benchmark/results.json"));
}

// Escape held down while the stage runs (found by its window title): the run says it stopped
// early, writes no report since no stage finished, and exits with 2. The same with three stages
// reports the two before (seen in a full run; too slow for every test run on a software GPU). The
// run has an X server of its own, so that the key reaches this benchmark's window and no other
// test's; the key stays down until that server ends, since the run looks at it once a frame and
// a frame may take seconds on a busy machine.
TEST(BenchmarkProgram, EscapeStopsTheRunEarlyWithExitCodeTwo) {
  test::TempDir dir;
  test::PrivateDisplay display;
  ASSERT_TRUE(display.Ok()) << "Xvfb did not start";
  auto escape = std::async(std::launch::async, [&display] {
    return test::RunProgram("/usr/bin/xdotool",
                            {"search", "--sync", "--name", "Quorvane benchmark - Physics", "windowfocus", "--sync",
                             "%1", "keydown", "Escape"},
                            {display.Env()}, {}, kTimeLimitSeconds);
  });
  auto r = RunBenchmark(dir, {"--stage", "physics", "--out", "out"}, {display.Env()});
  const test::ProgramResult keys = escape.get();
  EXPECT_EQ(r.exitCode, 2) << r.output << "xdotool: " << keys.output;
  EXPECT_TRUE(Logged(r, "warn  Benchmark stopped early; reporting the stages that finished")) << r.output;
  EXPECT_EQ(r.output.find("fps avg"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("BENCHMARK RESULTS"), std::string::npos) << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir / "out/results.json"));
}

}  // namespace
}  // namespace qv
