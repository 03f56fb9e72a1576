#include "app/GameMain.h"

#include <gtest/gtest.h>

#include "app/core/Log.h"
#include "platform/Environment.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

struct Parsed {
  AppOptions options;
  bool modeSeen = false;
  std::string console;
};

Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quorvane-console");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  Parsed p;
  test::CaptureStderr err;
  p.modeSeen = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), p.options);
  p.console = err.Text();
  return p;
}

TEST(CommandLine, DefaultsWithNoArguments) {
  auto p = Parse({});
  EXPECT_EQ(p.options.frames, 120);
  EXPECT_EQ(p.options.width, 1600);
  EXPECT_EQ(p.options.height, 900);
  EXPECT_EQ(p.options.cameraYaw, -90.0f);
  EXPECT_EQ(p.options.title, "Quorvane");
  EXPECT_EQ(p.options.benchmarkOut, "benchmark");
  EXPECT_EQ(p.options.benchmarkFrames, 600);
  EXPECT_EQ(p.options.reflections, -1);
  EXPECT_EQ(p.options.hostPort, 0);
  EXPECT_EQ(p.options.joinPort, 27960);
  EXPECT_FALSE(p.modeSeen);
  EXPECT_EQ(p.console, "");
}

TEST(CommandLine, EveryOptionSetsItsField) {
  auto p = Parse({"--screenshot",
                  "s.png",
                  "--frames",
                  "7",
                  "--camera",
                  "1",
                  "2",
                  "3",
                  "45",
                  "-10",
                  "--size",
                  "320",
                  "180",
                  "--fullscreen",
                  "--timeout",
                  "2.5",
                  "--plugin",
                  "p1",
                  "--script",
                  "a.lua",
                  "--script",
                  "b.lua",
                  "--vr-graphics",
                  "full",
                  "--vr-scale",
                  "0.75",
                  "--finish-update",
                  "--out",
                  "o",
                  "--stage",
                  "physics",
                  "--aa",
                  "msaa",
                  "--bench-frames",
                  "45",
                  "level.glb"});
  const auto& o = p.options;
  EXPECT_EQ(o.screenshotPath, "s.png");
  EXPECT_EQ(o.frames, 7);
  EXPECT_TRUE(o.cameraGiven);
  EXPECT_EQ(o.cameraPosition, glm::vec3(1, 2, 3));
  EXPECT_EQ(o.cameraYaw, 45.0f);
  EXPECT_EQ(o.cameraPitch, -10.0f);
  EXPECT_EQ(o.width, 320);
  EXPECT_EQ(o.height, 180);
  EXPECT_TRUE(o.fullscreen);
  EXPECT_FLOAT_EQ(o.timeout, 2.5f);
  EXPECT_EQ(o.pluginFolders, std::vector<std::string>{"p1"});
  EXPECT_EQ(o.scripts, (std::vector<std::string>{"a.lua", "b.lua"}));
  EXPECT_EQ(o.vrGraphics, "full");
  EXPECT_FLOAT_EQ(o.vrScale, 0.75f);
  EXPECT_EQ(o.benchmarkOut, "o");
  EXPECT_EQ(o.benchmarkStage, "physics");
  EXPECT_EQ(o.antiAliasing, "msaa");
  EXPECT_EQ(o.benchmarkFrames, 45);
  EXPECT_EQ(o.levelPath, "level.glb");
  EXPECT_TRUE(p.modeSeen);  // --screenshot, --timeout, --script
  EXPECT_EQ(p.console, "");
}

TEST(CommandLine, EdgeCases) {
  struct Row {
    std::vector<std::string> args;
    std::function<void(const Parsed&)> check;
  };
  const std::vector<Row> rows = {
      {{"--frames"},
       [](const Parsed& p) {
         EXPECT_EQ(p.options.frames, 120);
         EXPECT_EQ(p.console, "[Quorvane] warn  Unknown argument --frames\n");
       }},
      {{"--camera", "1", "2", "3"},
       [](const Parsed& p) {
         EXPECT_FALSE(p.options.cameraGiven);
         EXPECT_EQ(p.options.levelPath, "3");
         EXPECT_EQ(p.console, "[Quorvane] warn  Unknown argument --camera\n");
       }},
      {{"--host", "--vr"},
       [](const Parsed& p) {
         EXPECT_EQ(p.options.hostPort, 27960);
         EXPECT_TRUE(p.options.vr);
       }},
      {{"--host", "7777"}, [](const Parsed& p) { EXPECT_EQ(p.options.hostPort, 7777); }},
      {{"--join", "a:1234:99"},
       [](const Parsed& p) {
         EXPECT_EQ(p.options.joinHost, "a:1234");
         EXPECT_EQ(p.options.joinPort, 99);
         EXPECT_TRUE(p.modeSeen);
       }},
      {{"--join", "example"},
       [](const Parsed& p) {
         EXPECT_EQ(p.options.joinHost, "example");
         EXPECT_EQ(p.options.joinPort, 27960);
       }},
      {{"--bench-frames", "10"}, [](const Parsed& p) { EXPECT_EQ(p.options.benchmarkFrames, 30); }},
      {{"--bench-frames", "31"}, [](const Parsed& p) { EXPECT_EQ(p.options.benchmarkFrames, 31); }},
      // Text without a number counts as 0 frames, so the minimum runs, and the log says so.
      {{"--bench-frames", "abc"},
       [](const Parsed& p) {
         EXPECT_EQ(p.options.benchmarkFrames, 30);
         EXPECT_NE(p.console.find("Option --bench-frames: \"abc\" is not a whole number; 30 frames run"),
                   std::string::npos);
       }},
      // Fault mended: a huge count reserved gigabytes of samples and overflowed the frame count.
      {{"--bench-frames", "2000000000"},
       [](const Parsed& p) {
         EXPECT_EQ(p.options.benchmarkFrames, 100000);
         EXPECT_NE(p.console.find("Option --bench-frames: 2000000000 is more than 100000; 100000 frames run"),
                   std::string::npos);
       }},
      {{"--bench-frames", "99999999999999999999"},
       [](const Parsed& p) { EXPECT_EQ(p.options.benchmarkFrames, 100000); }},
      {{"--bench-frames", "-99999999999999999999"}, [](const Parsed& p) { EXPECT_EQ(p.options.benchmarkFrames, 30); }},
      {{"--ssr", "5"}, [](const Parsed& p) { EXPECT_EQ(p.options.reflections, 1); }},
      {{"--ssr", "0"}, [](const Parsed& p) { EXPECT_EQ(p.options.reflections, 0); }},
      {{"--plugin", "--vulkan"},
       [](const Parsed& p) {
         EXPECT_FALSE(p.options.vulkan);
         EXPECT_FALSE(p.modeSeen);
         EXPECT_EQ(p.options.pluginFolders, std::vector<std::string>{"--vulkan"});
       }},
      {{"a.glb", "b.glb"}, [](const Parsed& p) { EXPECT_EQ(p.options.levelPath, "b.glb"); }},
      {{"-x", "--Vulkan"},
       [](const Parsed& p) {
         EXPECT_FALSE(p.options.vulkan);
         EXPECT_EQ(p.console, "[Quorvane] warn  Unknown argument -x\n[Quorvane] warn  Unknown argument --Vulkan\n");
       }},
      {{"--vulkan"}, [](const Parsed& p) { EXPECT_TRUE(p.options.vulkan && p.modeSeen); }},
      {{"--benchmark"}, [](const Parsed& p) { EXPECT_TRUE(p.options.benchmark && p.modeSeen); }},
      // Faults mended: no frame count below 1, and values that are not numbers are reported.
      {{"--frames", "0"},
       [](const Parsed& p) {
         EXPECT_EQ(p.options.frames, 1);
         EXPECT_NE(p.console.find("--frames: 0 is too few; using 1"), std::string::npos);
       }},
      {{"--frames", "-5"}, [](const Parsed& p) { EXPECT_EQ(p.options.frames, 1); }},
      {{"--frames", "abc"},
       [](const Parsed& p) {
         EXPECT_EQ(p.options.frames, 120);
         EXPECT_NE(p.console.find("Option --frames: \"abc\" is not a whole number; ignored"), std::string::npos);
       }},
      {{"--frames", "99999999999999999999"}, [](const Parsed& p) { EXPECT_EQ(p.options.frames, 120); }},
      {{"--size", "640", "x"},
       [](const Parsed& p) {
         EXPECT_EQ(p.options.width, 1600);
         EXPECT_EQ(p.options.height, 900);
       }},
      {{"--timeout", "soon"},
       [](const Parsed& p) {
         EXPECT_EQ(p.options.timeout, 0.0f);
         EXPECT_NE(p.console.find("Option --timeout: \"soon\" is not a number; ignored"), std::string::npos);
       }},
      {{"--camera", "1", "2", "nan", "0", "0"}, [](const Parsed& p) { EXPECT_FALSE(p.options.cameraGiven); }},
      {{"--host", "99999"}, [](const Parsed& p) { EXPECT_EQ(p.options.hostPort, 27960); }},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    rows[i].check(Parse(rows[i].args));
  }
}

TEST(CommandLine, MonitorSetsTheEnvironment) {
  platform::UnsetEnv("QV_MONITOR");
  Parse({"--monitor", "2"});
  EXPECT_EQ(platform::GetEnv("QV_MONITOR").value_or(""), "2");
  platform::UnsetEnv("QV_MONITOR");
}

struct GameJsonResult {
  AppOptions options;
  launcher::Game game;
  std::string console;
};

GameJsonResult ReadGame(const std::string* text) {
  test::TempDir dir;
  if (text) dir.Write("game.json", *text);
  GameJsonResult r;
  test::CaptureStderr err;
  ReadGameJson(r.options, r.game, dir.Path());
  r.console = err.Text();
  if (!r.game.folder.empty()) {
    EXPECT_EQ(r.game.folder, dir.Path().string());
    r.game.folder = "<dir>";
  }
  if (!r.options.levelPath.empty()) {
    EXPECT_EQ(r.options.levelPath.rfind(dir.Path().string(), 0), 0u);
    r.options.levelPath = r.options.levelPath.substr(dir.Path().string().size());
  }
  return r;
}

TEST(GameJson, MissingFileReadsNothing) {
  auto r = ReadGame(nullptr);
  EXPECT_FALSE(r.options.packaged);
  EXPECT_TRUE(r.game.title.empty());
  EXPECT_EQ(r.console, "");
}

TEST(GameJson, NotAnObjectIsAnErrorAndTheNextLineSaysWhy) {
  const std::pair<std::string, std::string> cases[] = {
      {"[1, 2]", "not an object but array"},
      {"not json", "invalid JSON at byte 2: syntax error while parsing value"},
      {"\"text\"", "not an object but string"},
      {"", "invalid JSON at byte 1: "},
      {"{\"title\": \"T\xFF\"}", "invalid JSON at byte 13: "},
      {std::string(100000, '['), "JSON nested deeper than 256"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    auto r = ReadGame(&text);
    EXPECT_FALSE(r.options.packaged);
    EXPECT_TRUE(r.game.title.empty());
    EXPECT_EQ(r.console.rfind("[Quorvane] error game.json is not valid JSON\n[Quorvane] info  game.json: " + reason, 0),
              0u)
        << r.console;
    EXPECT_NE(r.console.find("; the game runs with the default options\n"), std::string::npos) << r.console;
  }
}

TEST(GameJson, ReadsEveryKey) {
  std::string text = R"({"title": "Moon Base", "fullscreen": true, "vr": true, "width": 1280.9,
    "height": 720, "scene": "levels/start.glb", "id": "moonbase", "version": "1.2",
    "update_feed": "https://example.invalid/feed/"})";
  auto r = ReadGame(&text);
  EXPECT_TRUE(r.options.packaged);
  EXPECT_EQ(r.options.title, "Moon Base");
  EXPECT_TRUE(r.options.fullscreen);
  EXPECT_TRUE(r.options.vr);
  EXPECT_EQ(r.options.width, 1280);
  EXPECT_EQ(r.options.height, 720);
  EXPECT_EQ(r.options.levelPath, "/levels/start.glb");
  EXPECT_EQ(r.game.title, "Moon Base");
  EXPECT_EQ(r.game.id, "moonbase");
  EXPECT_EQ(r.game.version, "1.2");
  EXPECT_EQ(r.game.updateFeed, "https://example.invalid/feed/");
  EXPECT_TRUE(r.game.vr);
  EXPECT_EQ(r.game.folder, "<dir>");
  EXPECT_FALSE(r.game.exe.empty());
}

TEST(GameJson, WrongKindsCountAsAbsentAndLauncherRules) {
  struct Row {
    std::string text;
    bool launcher;
    std::string title;
    int width;
    bool fullscreen;
  };
  const std::vector<Row> rows = {
      {R"({"width": "wide", "fullscreen": 1, "title": 5, "scene": 3})", true, "Quorvane", 1600, false},
      {R"({"launcher": false, "title": "T"})", false, "T", 1600, false},
      {R"({"title": ""})", false, "", 1600, false},
      {R"({"launcher": "no", "title": "T", "width": 1e300})", true, "T", 1600, false},
      {R"({})", true, "Quorvane", 1600, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = ReadGame(&row.text);
    EXPECT_TRUE(r.options.packaged);
    EXPECT_EQ(!r.game.title.empty(), row.launcher);
    EXPECT_EQ(r.options.title, row.title);
    EXPECT_EQ(r.options.width, row.width);
    EXPECT_EQ(r.options.fullscreen, row.fullscreen);
    EXPECT_TRUE(r.options.levelPath.empty());
    EXPECT_EQ(r.console, "");
  }
}

// Players link a game's program into a folder of their own: a link beside a game.json runs
// that game, any other link the game beside the real program.
TEST(GameFolder, ALinksOwnFolderWinsWhenItHoldsAGame) {
  test::TempDir dir;
  const auto real = platform::ExecutablePath();
  std::filesystem::create_directories(dir / "plain");
  std::filesystem::create_symlink(real, dir / "plain" / "game");
  dir.Write("game/game.json", "{}");
  std::filesystem::create_symlink(real, dir / "game" / "game");
  std::filesystem::create_directories(dir / "game" / "sub");
  EXPECT_EQ(GameFolder((dir / "plain" / "game").c_str()), ExeFolder());
  EXPECT_EQ(GameFolder((dir / "game" / "game").c_str()), dir / "game");
  EXPECT_EQ(GameFolder((dir / "game" / "sub" / ".." / "game").c_str()), dir / "game");
  EXPECT_EQ(GameFolder(nullptr), ExeFolder());
  EXPECT_TRUE(IsGameFolder(dir / "game"));
  EXPECT_FALSE(IsGameFolder(dir / "plain"));
  EXPECT_FALSE(IsGameFolder(""));
}

}  // namespace
}  // namespace qv
