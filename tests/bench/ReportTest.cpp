// The report: the engine text, the log table, results.json and results.md byte for byte for a
// hand-made result list, and what happens when a file cannot be written or a system text is not
// UTF-8.
#include "bench/Report.h"

#include <gtest/gtest.h>

#include "tests/support/CaptureStderr.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

// Checks the benchmark report against two made-up stage results, from the single text builders up
// to the files on disk. HandMadeResults feeds the markdown, JSON and WriteReport tests, which
// change a copy where they need an edge case. ReportMarkdown and ReportJson are compared with
// complete golden texts, so a change in wording, order or number format shows up there.
// WriteReport is then run on temporary directories, and its log and files are searched for the
// parts that matter. EngineText and SystemInfo are tested on their own inputs.
std::vector<bench::StageResult> HandMadeResults() {
  bench::StageResult a;
  a.id = "instancing";
  a.name = "Instancing";
  a.description = "boxes";
  a.frames = 29;
  // Together with the 25 of the second stage this gives a round score: the geometric mean is
  // sqrt(100 x 25) = 50, whereas an arithmetic mean would show 62.5.
  a.avg_fps = 100.0f;
  a.low1_fps = 50.0f;
  a.avg_ms = 10.0f;
  a.p50_ms = 9.5f;
  a.p99_ms = 20.0f;
  a.max_ms = 20.0f;
  a.gpu_ms = 4.25f;
  a.scene_ms = 1.5f;
  a.render_submit_ms = 2.0f;
  a.draw_calls = 12;
  a.lights = 1;
  a.shadow_faces = 4;
  a.bodies = 1;
  a.entities = 20003;
  a.screenshot = "bench_instancing.png";
  a.gpu_passes = {{"shadows", 1.5f}, {"opaque", 2.25f}};

  bench::StageResult b;
  b.id = "physics";
  b.name = "Physics";
  b.description = "crates";
  b.frames = 29;
  b.avg_fps = 25.0f;
  b.low1_fps = 20.0f;
  b.avg_ms = 40.0f;
  b.p50_ms = 40.0f;
  b.p99_ms = 45.0f;
  b.max_ms = 50.0f;
  // A float cannot hold 16.6 exactly. The markdown rounds it to 16.60, while the JSON shows the
  // stored value widened to double, 16.600000381469727.
  b.gpu_ms = 16.6f;
  b.physics_ms = 30.0f;
  b.scene_ms = 0.5f;
  b.render_submit_ms = 1.0f;
  b.draw_calls = 30;
  b.lights = 1;
  b.shadow_faces = 4;
  b.bodies = 2005;
  b.entities = 2011;
  b.screenshot = "bench_physics.png";
  // Only \"opaque\" occurs in both stages. \"shadows\" and \"tonemap\" are each missing from one,
  // so the pass table needs a dash in either column.
  b.gpu_passes = {{"opaque", 3.5f}, {"tonemap", 0.25f}};
  return {a, b};
}

// The line break inside the text shows both treatments: the markdown keeps it within the fenced
// block, the JSON escapes it.
const char* kSystem = "CPU: test\nOS: test";

TEST(EngineText, NamesTheApiAntiAliasingAndWhatLowersTheShading) {
  struct Case {
    AntiAliasing aa;
    bool ssr;
    float scale;
    bool vrs, vulkan;
    const char* text;
  } cases[] = {
      {AntiAliasing::Taa, true, 1.0f, false, true, "Quorvane (Vulkan, TAA + SSR)"},
      {AntiAliasing::Msaa, true, 1.0f, true, false, "Quorvane (MSAA 4x)"},
      {AntiAliasing::Off, false, 0.5f, true, false, "Quorvane (no AA)"},
      {AntiAliasing::Taa, false, 0.745f, true, false, "Quorvane (TAA, render scale 75%)"},  // the scale wins over VRS
      {AntiAliasing::Taa, true, 0.999f, true, false, "Quorvane (TAA + SSR, VRS)"},
      {AntiAliasing::Taa, true, 1.0f, false, false, "Quorvane (TAA + SSR)"},
  };
  for (const Case& c : cases) EXPECT_EQ(bench::EngineText(c.aa, c.ssr, c.scale, c.vrs, c.vulkan), c.text);
}

TEST(ReportMarkdown, HandMadeResultsGiveTheGoldenText) {
  // Pass rows appear in the order in which the passes are first met, going through the stages in
  // turn: shadows and opaque from the first, then tonemap from the second. A pass that a stage
  // lacks is a dash, not 0.00, which would claim a measurement.
  const std::string expected =
      "# Quorvane (MSAA 4x) benchmark\n"
      "\n"
      "**Score: 50** (geometric mean of average FPS across stages) at 640x360.\n"
      "\n"
      "```\n"
      "CPU: test\n"
      "OS: test\n"
      "```\n"
      "\n"
      "| Stage | What it stresses | Avg FPS | 1% low | Frame | GPU | Physics | Nav | Scene | Submit |\n"
      "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n"
      "| Instancing | boxes | 100 | 50 | 10.00 ms | 4.25 ms | 0.00 ms | 0.00 ms | 1.50 ms | 2.00 ms |\n"
      "| Physics | crates | 25 | 20 | 40.00 ms | 16.60 ms | 30.00 ms | 0.00 ms | 0.50 ms | 1.00 ms |\n"
      "\n"
      "GPU is the time from the start to the end of the scene render on the GPU (timestamp queries); when the CPU "
      "is the bottleneck it includes time the GPU spends waiting for commands. Physics, Nav and Scene (animation, "
      "transforms, particles) are CPU time on the main thread; Submit is the CPU time spent issuing the render.\n"
      "\n"
      "- **Instancing:** 12 draw calls, 1 lights, 4 shadow faces, 1 physics bodies, 0 agents, 0 particles, 20003 "
      "entities\n"
      "- **Physics:** 30 draw calls, 1 lights, 4 shadow faces, 2005 physics bodies, 0 agents, 0 particles, 2011 "
      "entities\n"
      "\n"
      "### GPU time per pass (ms)\n"
      "\n"
      "| Pass | Instancing | Physics |\n"
      "|---|---:|---:|\n"
      "| shadows | 1.50 | - |\n"
      "| opaque | 2.25 | 3.50 |\n"
      "| tonemap | - | 0.25 |\n";
  EXPECT_EQ(bench::ReportMarkdown(HandMadeResults(), 640, 360, "Quorvane (MSAA 4x)", kSystem), expected);
}

TEST(ReportMarkdown, WithoutPassTimesThePassTableIsLeftOutAndTheScoreIsRounded) {
  std::vector<bench::StageResult> results = HandMadeResults();
  for (auto& r : results) r.gpu_passes.clear();
  // With a single stage the geometric mean is that stage's own average, so the loop can set the
  // score directly. It covers rounding up, rounding down and a score that rounds to 0.
  results.resize(1);
  for (auto [fps, shown] : {std::pair{59.6f, "60"}, {59.4f, "59"}, {0.4f, "0"}}) {
    results[0].avg_fps = fps;
    const std::string md = bench::ReportMarkdown(results, 64, 32, "E", kSystem);
    EXPECT_NE(
        md.find(std::string("**Score: ") + shown + "** (geometric mean of average FPS across stages) at 64x32.\n"),
        std::string::npos)
        << md;
    EXPECT_EQ(md.find("### GPU time per pass"), std::string::npos);
    // The last nine characters are the end of the stage list, so nothing, not even a blank line,
    // follows when the pass table is left out.
    EXPECT_EQ(md.substr(md.size() - 9), "entities\n");
  }
}

TEST(ReportJson, HandMadeResultsGiveTheGoldenDocument) {
  const std::vector<bench::StageResult> results = HandMadeResults();
  // The score is whatever the float maths gives; the rest is fixed.
  const std::string score = nlohmann::json(static_cast<double>(bench::Score(results))).dump();
  // The keys are in alphabetical order because nlohmann::json keeps objects sorted by default; the
  // order of the struct's fields plays no part. Each pass is a two-element array of name and
  // milliseconds, and the arrays keep the order of the results.
  const std::string expected = R"json({
  "engine": "Quorvane (MSAA 4x)",
  "resolution": [
    640,
    360
  ],
  "score": )json" + score + R"json(,
  "stages": [
    {
      "agents": 0,
      "avg_fps": 100.0,
      "avg_ms": 10.0,
      "bodies": 1,
      "description": "boxes",
      "draw_calls": 12,
      "entities": 20003,
      "frames": 29,
      "gpu_ms": 4.25,
      "gpu_passes": [
        [
          "shadows",
          1.5
        ],
        [
          "opaque",
          2.25
        ]
      ],
      "id": "instancing",
      "lights": 1,
      "low1_fps": 50.0,
      "max_ms": 20.0,
      "name": "Instancing",
      "nav_ms": 0.0,
      "p50_ms": 9.5,
      "p99_ms": 20.0,
      "particles": 0,
      "physics_ms": 0.0,
      "render_submit_ms": 2.0,
      "scene_ms": 1.5,
      "screenshot": "bench_instancing.png",
      "shadow_faces": 4
    },
    {
      "agents": 0,
      "avg_fps": 25.0,
      "avg_ms": 40.0,
      "bodies": 2005,
      "description": "crates",
      "draw_calls": 30,
      "entities": 2011,
      "frames": 29,
      "gpu_ms": 16.600000381469727,
      "gpu_passes": [
        [
          "opaque",
          3.5
        ],
        [
          "tonemap",
          0.25
        ]
      ],
      "id": "physics",
      "lights": 1,
      "low1_fps": 20.0,
      "max_ms": 50.0,
      "name": "Physics",
      "nav_ms": 0.0,
      "p50_ms": 40.0,
      "p99_ms": 45.0,
      "particles": 0,
      "physics_ms": 30.0,
      "render_submit_ms": 1.0,
      "scene_ms": 0.5,
      "screenshot": "bench_physics.png",
      "shadow_faces": 4
    }
  ],
  "system": "CPU: test\nOS: test"
})json";
  EXPECT_EQ(bench::ReportJson(results, 640, 360, "Quorvane (MSAA 4x)", kSystem).dump(2), expected);
}

TEST(WriteReport, LogsTheTableAndWritesBothFilesWithoutAFinalLineBreak) {
  test::TempDir dir;
  std::vector<bench::StageResult> results = HandMadeResults();
  // The 20 characters overflow the name column. The id is printed whole and pushes the numbers of
  // its row to the right, as the expected line below shows.
  results[1].id = "a_very_long_stage_id";  // 12 characters or more shift their row
  // An infinite rate has two outcomes: the log table prints \"inf\", while results.json gets 0.0.
  results[1].avg_fps = std::numeric_limits<float>::infinity();
  test::CaptureStderr err;
  ASSERT_TRUE(bench::WriteReport(dir.Path(), results, 640, 360, "Quorvane (Vulkan, TAA)", "Test GPU"));
  const std::string log = err.Text();
  for (const char* line : {
           "==================== BENCHMARK RESULTS (640x360) ====================\n",
           "  GPU: Test GPU\n",
           "  Graphics API: Vulkan 1.3\n",
           "  stage         avg fps   1% low    frame      gpu  physics      nav    scene   submit\n",
           "  instancing      100.0     50.0  10.00ms   4.25ms   0.00ms   0.00ms   1.50ms   2.00ms\n",
           "  a_very_long_stage_id      inf     20.0  40.00ms  16.60ms  30.00ms   0.00ms   0.50ms   1.00ms\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  EXPECT_NE(log.find("  Report written to " + std::filesystem::absolute(dir.Path()).string() + "\n"), std::string::npos)
      << log;

  const std::string json = test::TempDir::Read(dir / "results.json");
  ASSERT_FALSE(json.empty());
  // The closing brace as the last byte proves that no line break follows it.
  EXPECT_EQ(json.back(), '}');
  const auto doc = nlohmann::json::parse(json);
  EXPECT_EQ(doc["stages"].size(), 2u);
  // The same 24 keys as in the golden document above. A field added to the stage result's JSON
  // must be counted here too.
  for (const auto& stage : doc["stages"]) EXPECT_EQ(stage.size(), 24u);
  // Fault mended: every number is finite, so nothing is written as null.
  EXPECT_EQ(json.find("null"), std::string::npos);
  EXPECT_EQ(doc["stages"][1]["avg_fps"], 0.0);
  EXPECT_NE(test::TempDir::Read(dir / "results.md").find("# Quorvane (Vulkan, TAA) benchmark\n"), std::string::npos);
}

TEST(WriteReport, AFileThatCannotBeWrittenIsReportedNotAnnouncedAsWritten) {
  test::TempDir dir;
  // A regular file stands where the output directory should be. Neither report file can be created
  // beneath it, whatever permissions the test runs with.
  dir.Write("plain-file", "x");
  test::CaptureStderr err;
  // Fault mended: the report said it was written when nothing was.
  EXPECT_FALSE(bench::WriteReport(dir / "plain-file", HandMadeResults(), 64, 64, "E", "GPU"));
  const std::string log = err.Text();
  EXPECT_NE(log.find("Could not write " + (dir / "plain-file" / "results.json").string()), std::string::npos) << log;
  // The second message shows that the markdown file is still tried after the JSON file has failed.
  EXPECT_NE(log.find("Could not write " + (dir / "plain-file" / "results.md").string()), std::string::npos) << log;
  EXPECT_EQ(log.find("Report written"), std::string::npos) << log;
}

TEST(WriteReport, TextsThatAreNotUtf8AreWrittenWithReplacementCharacters) {
  test::TempDir dir;
  std::vector<bench::StageResult> results = HandMadeResults();
  // The byte 0xFF cannot occur in valid UTF-8, and by default nlohmann::json throws when it dumps
  // such a string.
  results[0].name = "Bad \xff name";
  test::CaptureStderr err;
  // Fault mended: the JSON dump threw after every stage had run.
  ASSERT_TRUE(bench::WriteReport(dir.Path(), results, 64, 64, "E", "GPU \xfe\xff"));
  const auto doc = nlohmann::json::parse(test::TempDir::Read(dir / "results.json"));
  EXPECT_EQ(doc["stages"][0]["name"], "Bad \xEF\xBF\xBD name");
  // Each bad byte becomes one U+FFFD, encoded as EF BF BD, so the two bytes of the GPU name give
  // two of them. The line break after them shows that the rest of the system text is still
  // attached.
  EXPECT_NE(doc["system"].get<std::string>().find("GPU: GPU \xEF\xBF\xBD\xEF\xBF\xBD\n"), std::string::npos);
}

TEST(SystemInfo, NamesTheMachineAndIsCutOnACharacterBoundary) {
  const std::string info = bench::SystemInfo("Test GPU");
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(info.rfind("CPU: ", 0), 0u) << info;
  EXPECT_NE(info.find(" threads)\nRAM: "), std::string::npos) << info;
  EXPECT_NE(info.find(" GB\nGPU: Test GPU\nGraphics API: Vulkan 1.3\nOS: "), std::string::npos) << info;
  EXPECT_NE(info.find(" (build "), std::string::npos) << info;

  std::string longName;
  // The name alone takes 1400 bytes, enough for the cut to fall inside it. The text then ends in
  // 0xA9, the second byte of the letter; an ending of 0xC3 would mean that the letter had been
  // split.
  for (int i = 0; i < 700; ++i) longName += "\xC3\xA9";  // é, two bytes each
  const std::string cut = bench::SystemInfo(longName);
  EXPECT_LE(cut.size(), bench::kSystemInfoBytes);
  EXPECT_GT(cut.size(), 1000u);
  EXPECT_EQ(static_cast<unsigned char>(cut.back()), 0xA9u);  // never half a character
}

}  // namespace
}  // namespace qv
