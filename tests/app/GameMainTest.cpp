/*
 * Checks how a game's start-up settings are read from the command line and from a packaged game's
 * game.json, and which folder counts as the game's. Command-line cases go through Parse, which
 * builds an argv, catches stderr and hands back the options with the log; the tables of rows run
 * it through CheckRows, where the log has to match exactly. JSON cases go through ReadGame, which
 * writes the text to a temporary folder and strips that folder from the results, so expectations
 * hold on each run. The help tests also start the real program, and the monitor test changes this
 * process's environment and clears it again.
 */
#include "app/GameMain.h"

#include <gtest/gtest.h>

#include "app/core/Log.h"
#include "platform/Environment.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

// What one parse leaves behind. modeSeen is ParseCommandLine's return value, not an option: it
// turns true for words such as --screenshot, --timeout, --script or --vulkan, and stays false for
// --finish-update alone.
struct Parsed {
  AppOptions options;
  bool modeSeen = false;
  std::string console;
};

// Takes the words by value because the argv pointers lead into these very strings, which have to
// stay in place and writable until the parse returns. The vector has no closing null pointer, so
// argc alone marks its end.
Parsed Parse(std::vector<std::string> args) {
  // The program name goes in before any pointer is taken: an insert moves the strings, and earlier
  // pointers would dangle.
  args.insert(args.begin(), "quorvane-console");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  Parsed p;
  // The capture has to begin before the parse, or the warnings would miss p.console.
  test::CaptureStderr err;
  p.modeSeen = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), p.options);
  p.console = err.Text();
  return p;
}

// Defaults that double as "not given" matter here: reflections is -1 because --ssr stores 0 or 1,
// and hostPort is 0 because a bare --host stores 27960.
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

// Each value differs from its default, so an option that stored nothing would show. The "-10"
// after --camera proves that a leading minus does not turn a number into an option, and the two
// --script words prove that repeats add up in order.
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
  // A reference into p, so p has to outlive the checks below.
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

// Every row: the command line, the exact log lines it gives, and what the options then hold.
struct Row {
  std::vector<std::string> args;
  // The whole of stderr, not a part of it: an empty string demands that the parse stays silent.
  std::string log;
  // Does nothing by default, so a row that is only about its warning can leave the check out.
  std::function<void(const Parsed&)> check = [](const Parsed&) {};
};

// Runs each row on fresh options, so no row sees what an earlier one set. The joined command line
// goes into the trace, since all rows fail at the same source lines.
void CheckRows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    std::string line;
    for (const auto& a : row.args) line += a + " ";
    SCOPED_TRACE(line);
    auto p = Parse(row.args);
    EXPECT_EQ(p.console, row.log);
    row.check(p);
  }
}

// One full log line as the logger writes it, with two spaces after "warn" and the newline at the
// end. Rows that expect several warnings join the results in the order of the words that cause
// them.
std::string Warn(const std::string& text) { return "[Quorvane] warn  " + text + "\n"; }

// Values at and beyond their limits. Too small a count is raised (--bench-frames 10 gives 30,
// --frames 0 gives 1), and too large a benchmark count is cut to 100000. A refused value leaves
// the default, except that a bad --host port still hosts on 27960.
TEST(CommandLine, EdgeCases) {
  CheckRows({
      {{"--host", "--vr"},
       "",
       [](const Parsed& p) {
         // The port is optional: --vr is no number, so the default port is used and --vr is still
         // read as an option of its own.
         EXPECT_EQ(p.options.hostPort, 27960);
         EXPECT_TRUE(p.options.vr);
       }},
      {{"--host", "7777"}, "", [](const Parsed& p) { EXPECT_EQ(p.options.hostPort, 7777); }},
      {{"--host"}, "", [](const Parsed& p) { EXPECT_EQ(p.options.hostPort, 27960); }},
      {{"--join", "a:1234:99"},
       "",
       [](const Parsed& p) {
         // The split is at the last colon: "a:1234:99" gives host "a:1234" and port 99.
         EXPECT_EQ(p.options.joinHost, "a:1234");
         EXPECT_EQ(p.options.joinPort, 99);
         EXPECT_TRUE(p.modeSeen);
       }},
      {{"--join", "example"},
       "",
       [](const Parsed& p) {
         EXPECT_EQ(p.options.joinHost, "example");
         // Without a colon the whole word is the host, and the port keeps its default.
         EXPECT_EQ(p.options.joinPort, 27960);
       }},
      {{"--bench-frames", "10"}, "", [](const Parsed& p) { EXPECT_EQ(p.options.benchmarkFrames, 30); }},
      {{"--bench-frames", "31"}, "", [](const Parsed& p) { EXPECT_EQ(p.options.benchmarkFrames, 31); }},
      // A number that is not a whole one counts as 0 frames, so the minimum runs, and the log says so.
      {{"--bench-frames", ".5"},
       Warn("Option --bench-frames: \".5\" is not a whole number; 30 frames run"),
       [](const Parsed& p) { EXPECT_EQ(p.options.benchmarkFrames, 30); }},
      // Fault mended: a huge count reserved gigabytes of samples and overflowed the frame count.
      {{"--bench-frames", "2000000000"},
       Warn("Option --bench-frames: 2000000000 is more than 100000; 100000 frames run"),
       [](const Parsed& p) { EXPECT_EQ(p.options.benchmarkFrames, 100000); }},
      {{"--bench-frames", "99999999999999999999"},
       Warn("Option --bench-frames: 99999999999999999999 is more than 100000; 100000 frames run"),
       [](const Parsed& p) { EXPECT_EQ(p.options.benchmarkFrames, 100000); }},
      {{"--bench-frames", "-99999999999999999999"},
       "",
       [](const Parsed& p) { EXPECT_EQ(p.options.benchmarkFrames, 30); }},
      {{"--ssr", "5"}, "", [](const Parsed& p) { EXPECT_EQ(p.options.reflections, 1); }},
      {{"--ssr", "0"}, "", [](const Parsed& p) { EXPECT_EQ(p.options.reflections, 0); }},
      {{"a.glb", "b.glb"}, "", [](const Parsed& p) { EXPECT_EQ(p.options.levelPath, "b.glb"); }},
      {{"-x", "--Vulkan"},
       Warn("Unknown argument -x") + Warn("Unknown argument --Vulkan"),
       [](const Parsed& p) { EXPECT_FALSE(p.options.vulkan); }},
      {{"--vulkan"}, "", [](const Parsed& p) { EXPECT_TRUE(p.options.vulkan && p.modeSeen); }},
      {{"--benchmark"}, "", [](const Parsed& p) { EXPECT_TRUE(p.options.benchmark && p.modeSeen); }},
      {{"--finish-update"}, "", [](const Parsed& p) { EXPECT_FALSE(p.modeSeen); }},
      // The cooker ran before the parse; its levels are not the run's options.
      {{"--cook", "a.glb", "--vr"},
       "",
       [](const Parsed& p) {
         // Neither word after --cook reaches the options: a.glb does not become the level and --vr
         // does not switch VR on.
         EXPECT_FALSE(p.options.vr);
         EXPECT_EQ(p.options.levelPath, "");
       }},
      {{"--help", "--size", "320", "180"},
       "",
       [](const Parsed& p) {
         EXPECT_TRUE(p.options.help);
         // --help does not end the parse; the size after it is still stored.
         EXPECT_EQ(p.options.width, 320);
       }},
      {{"-h"}, "", [](const Parsed& p) { EXPECT_TRUE(p.options.help); }},
      // Faults mended: no frame count below 1, and values that are not numbers are reported.
      {{"--frames", "0"},
       Warn("Option --frames: 0 is too few; using 1"),
       [](const Parsed& p) { EXPECT_EQ(p.options.frames, 1); }},
      {{"--frames", "-5"},
       Warn("Option --frames: -5 is too few; using 1"),
       [](const Parsed& p) { EXPECT_EQ(p.options.frames, 1); }},
      {{"--frames", "99999999999999999999"},
       Warn("Option --frames: \"99999999999999999999\" is not a whole number; ignored"),
       [](const Parsed& p) { EXPECT_EQ(p.options.frames, 120); }},
      {{"--timeout", "nan"},
       Warn("Option --timeout: \"nan\" is not a number; ignored"),
       [](const Parsed& p) { EXPECT_EQ(p.options.timeout, 0.0f); }},
      {{"--camera", "1", "2", "nan", "0", "0"},
       Warn("Option --camera: \"nan\" is not a number; ignored"),
       [](const Parsed& p) { EXPECT_FALSE(p.options.cameraGiven); }},
      {{"--host", "99999"},
       Warn("Option --host: port 99999 is outside 1..65535; ignored"),
       [](const Parsed& p) { EXPECT_EQ(p.options.hostPort, 27960); }},
  });
}

// Fault mended: an option without its value took the next word, so "--size 640 level.glb" lost
// the level and "--plugin --vulkan" lost the renderer. The word is read as what it is instead.
TEST(CommandLine, AMissingValueIsWarnedAndTheNextWordKeepsItsMeaning) {
  // The rule behind the rows: an option takes following words only while they fit the kind it
  // needs, and a word starting with a dash is no file or folder name. So "--script -x.lua" gives
  // two warnings, one for the missing name and one for -x.lua as an unknown argument. When too few
  // words fit, the option changes none of its fields.
  CheckRows({
      {{"--frames"},
       Warn("Option --frames needs a whole number"),
       [](const Parsed& p) { EXPECT_EQ(p.options.frames, 120); }},
      {{"level.glb", "--frames"},
       Warn("Option --frames needs a whole number"),
       [](const Parsed& p) { EXPECT_EQ(p.options.levelPath, "level.glb"); }},
      {{"--frames", "level.glb"},
       Warn("Option --frames needs a whole number"),
       [](const Parsed& p) {
         EXPECT_EQ(p.options.frames, 120);
         EXPECT_EQ(p.options.levelPath, "level.glb");
       }},
      {{"--size"},
       Warn("Option --size needs two whole numbers"),
       [](const Parsed& p) { EXPECT_EQ(p.options.width, 1600); }},
      // The one number there belongs to the option and goes with it; it is not the level.
      {{"level.glb", "--size", "640"},
       Warn("Option --size needs two whole numbers"),
       [](const Parsed& p) {
         EXPECT_EQ(p.options.width, 1600);
         EXPECT_EQ(p.options.height, 900);
         EXPECT_EQ(p.options.levelPath, "level.glb");
       }},
      {{"--size", "640", "level.glb"},
       Warn("Option --size needs two whole numbers"),
       [](const Parsed& p) {
         // 640 is used up by --size, then level.glb fails as the second number and is read as the
         // level. The width stays 1600, since half a size is not applied.
         EXPECT_EQ(p.options.width, 1600);
         EXPECT_EQ(p.options.levelPath, "level.glb");
       }},
      {{"--size", "--fullscreen"},
       Warn("Option --size needs two whole numbers"),
       [](const Parsed& p) {
         EXPECT_EQ(p.options.width, 1600);
         EXPECT_TRUE(p.options.fullscreen);
       }},
      {{"--camera", "1", "2", "3"},
       Warn("Option --camera needs five numbers"),
       [](const Parsed& p) {
         EXPECT_FALSE(p.options.cameraGiven);
         // The three numbers are dropped along with the option; were they read again as plain
         // words, the last would become the level "3".
         EXPECT_EQ(p.options.levelPath, "");
       }},
      {{"--camera", "1", "2", "3", "-45", "--vulkan"},
       Warn("Option --camera needs five numbers"),
       [](const Parsed& p) {
         // "-45" counts as the fourth number despite its dash, while --vulkan ends the list and
         // takes effect.
         EXPECT_FALSE(p.options.cameraGiven);
         EXPECT_TRUE(p.options.vulkan);
       }},
      {{"--timeout", "level.glb"},
       Warn("Option --timeout needs a number"),
       [](const Parsed& p) {
         EXPECT_EQ(p.options.timeout, 0.0f);
         EXPECT_EQ(p.options.levelPath, "level.glb");
         // The option's presence sets the mode even though its value was missing and timeout
         // stayed 0.
         EXPECT_TRUE(p.modeSeen);
       }},
      {{"--vr-scale"}, Warn("Option --vr-scale needs a number")},
      {{"--bench-frames", "--benchmark"},
       Warn("Option --bench-frames needs a whole number"),
       [](const Parsed& p) {
         EXPECT_EQ(p.options.benchmarkFrames, 600);
         EXPECT_TRUE(p.options.benchmark);
       }},
      {{"--screenshot", "--vr"},
       Warn("Option --screenshot needs a file name"),
       [](const Parsed& p) {
         EXPECT_EQ(p.options.screenshotPath, "");
         EXPECT_TRUE(p.options.vr);
       }},
      {{"--script"},
       Warn("Option --script needs a file name"),
       [](const Parsed& p) {
         EXPECT_TRUE(p.options.scripts.empty());
         EXPECT_TRUE(p.modeSeen);  // the player still asked for a test run, not the launcher
       }},
      {{"--script", "-x.lua"},
       Warn("Option --script needs a file name") + Warn("Unknown argument -x.lua"),
       [](const Parsed& p) { EXPECT_TRUE(p.options.scripts.empty()); }},
      {{"--plugin", "--vulkan"},
       Warn("Option --plugin needs a folder name"),
       [](const Parsed& p) {
         EXPECT_TRUE(p.options.pluginFolders.empty());
         EXPECT_TRUE(p.options.vulkan);
         // Both --plugin and --vulkan are on this line, and --vulkan alone already sets the mode.
         EXPECT_TRUE(p.modeSeen);
       }},
      {{"--out"}, Warn("Option --out needs a folder name")},
      {{"--stage"}, Warn("Option --stage needs a stage id")},
      {{"--join"}, Warn("Option --join needs a host name"), [](const Parsed& p) { EXPECT_EQ(p.options.joinHost, ""); }},
      {{"--vr-graphics", "--vr"},
       Warn("Option --vr-graphics needs full or light"),
       [](const Parsed& p) { EXPECT_EQ(p.options.vrGraphics, ""); }},
      {{"--aa"}, Warn("Option --aa needs taa, msaa or off")},
      {{"--ssr", "on"},
       Warn("Option --ssr needs 0 or 1"),
       [](const Parsed& p) { EXPECT_EQ(p.options.reflections, -1); }},
  });
}

// Fault mended: an unknown "--aa" name silently meant TAA.
TEST(CommandLine, AnUnknownAntiAliasingIsWarnedAndChangesNothing) {
  // Names are compared with their case, so "MSAA" is refused. A refused name does not reset an
  // earlier good one: after "--aa off --aa MSAA" the setting is still "off".
  CheckRows({
      {{"--aa", "bogus"},
       Warn("Option --aa: \"bogus\" is not taa, msaa or off; ignored"),
       [](const Parsed& p) { EXPECT_EQ(p.options.antiAliasing, ""); }},
      {{"--aa", "off", "--aa", "MSAA"},
       Warn("Option --aa: \"MSAA\" is not taa, msaa or off; ignored"),
       [](const Parsed& p) { EXPECT_EQ(p.options.antiAliasing, "off"); }},
      {{"--aa", "taa"}, "", [](const Parsed& p) { EXPECT_EQ(p.options.antiAliasing, "taa"); }},
      {{"--aa", "off"}, "", [](const Parsed& p) { EXPECT_EQ(p.options.antiAliasing, "off"); }},
  });
}

// Compares the help text with the option table itself, so an option added to the table is checked
// here without a change to the test.
TEST(CommandLine, HelpListsEveryOptionPlayersMayUse) {
  const std::string help = CommandLineHelp("game");
  // rfind with position 0 can match only at the start, which makes this a "starts with" check.
  EXPECT_EQ(help.rfind("Usage: game [options] [LEVEL]\n", 0), 0u) << help;
  for (const auto& option : CommandLineOptions()) {
    SCOPED_TRACE(option.name);
    // values is dereferenced, so it has to be a string, empty for an option without values; alias
    // may be null.
    std::string signature = std::string(option.name) + (*option.values ? std::string(" ") + option.values : "");
    // The two leading spaces and the closing one pin down the whole entry: "  --vr " does not
    // match the line of --vr-graphics.
    const auto at =
        help.find("  " + std::string(option.alias ? std::string(option.alias) + ", " : "") + signature + " ");
    // The bare name is searched for, so an internal option also fails here if its name is part of
    // a listed one or is mentioned in another option's text.
    if (option.internal) {
      EXPECT_EQ(help.find(option.name), std::string::npos);
      continue;
    }
    ASSERT_NE(at, std::string::npos) << help;
    // The search starts at the option's own entry, and the newline demands that the text ends its
    // line; a help text wrapped over two lines would not be found.
    EXPECT_NE(help.find(std::string(option.help) + "\n", at), std::string::npos) << help;
  }
  // The options' texts line up in one column and fit a terminal.
  size_t column = 0;
  // start is the newline before an indented line, so start + 3 is the first character of the
  // signature. The next double space is the gap before the text. In "\n  --vr  Text" the gap
  // begins at 7 and the text at 9, so the column is 9. A signature must not contain a double space
  // itself.
  for (size_t start = help.find("\n  "); start != std::string::npos; start = help.find("\n  ", start + 1)) {
    const size_t end = help.find('\n', start + 1);
    const size_t text = help.find_first_not_of(' ', help.find("  ", start + 3));
    // The first line sets the column for the others; 0 can stand for "not set yet" because the
    // text lies at least three characters after start.
    if (column == 0) column = text - start;
    EXPECT_EQ(text - start, column) << help.substr(start + 1, end - start - 1);
    // Leaves out both newlines, so this is the length of the visible line.
    EXPECT_LE(end - start - 1, 80u) << help.substr(start + 1, end - start - 1);
  }
}

// The real program: "--help" prints and quits before any window, launcher or log file, so it
// works where no display is.
TEST(CommandLine, HelpPrintsAndQuitsWithoutAWindow) {
  test::TempDir data;
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    auto r = test::RunGame(data.Path().string(), {flag}, {"-DISPLAY", "-WAYLAND_DISPLAY"}, 30);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Equality, not a search: a single log line beside the help would fail the test.
    EXPECT_EQ(r.output, CommandLineHelp("quorvane-console"));
  }
  // Checked after both runs, since they share the one data folder.
  EXPECT_TRUE(std::filesystem::is_empty(data.Path()));  // no log file, no settings

  // --help is no number, so --size gives its warning and --help still counts as an option. The
  // output holds the warning first, then the help.
  auto r = test::RunGame(data.Path().string(), {"--size", "--help"}, {"-DISPLAY", "-WAYLAND_DISPLAY"}, 30);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, Warn("Option --size needs two whole numbers") + CommandLineHelp("quorvane-console"));
}

// --monitor lands in an environment variable instead of AppOptions. The environment belongs to the
// whole process, so the variable is cleared first, to ignore one set outside, and again at the
// end.
TEST(CommandLine, MonitorSetsTheEnvironment) {
  platform::UnsetEnv("QV_MONITOR");
  Parse({"--monitor", "2"});
  EXPECT_EQ(platform::GetEnv("QV_MONITOR").value_or(""), "2");
  EXPECT_EQ(Parse({"--monitor", "--fullscreen"}).console, Warn("Option --monitor needs a whole number"));
  // The failed second --monitor neither clears nor changes the value set by the first.
  EXPECT_EQ(platform::GetEnv("QV_MONITOR").value_or(""), "2");
  // The checks above are EXPECTs, which do not leave the test, so this runs even after a failure
  // and later tests do not inherit the monitor.
  platform::UnsetEnv("QV_MONITOR");
}

struct GameJsonResult {
  AppOptions options;
  launcher::Game game;
  std::string console;
};

// A null text writes no file at all, while an empty string writes an empty game.json; the two have
// different outcomes below. The temporary path is checked and then removed from the results, so
// callers can compare with fixed strings.
GameJsonResult ReadGame(const std::string* text) {
  test::TempDir dir;
  if (text) dir.Write("game.json", *text);
  GameJsonResult r;
  test::CaptureStderr err;
  ReadGameJson(r.options, r.game, dir.Path());
  r.console = err.Text();
  // Empty when nothing was read, as with a missing file, so the folder is checked only if it was
  // filled in.
  if (!r.game.folder.empty()) {
    EXPECT_EQ(r.game.folder, dir.Path().string());
    r.game.folder = "<dir>";
  }
  if (!r.options.levelPath.empty()) {
    EXPECT_EQ(r.options.levelPath.rfind(dir.Path().string(), 0), 0u);
    // Cuts just the folder, so the separator stays: the scene "levels/start.glb" comes back as
    // "/levels/start.glb".
    r.options.levelPath = r.options.levelPath.substr(dir.Path().string().size());
  }
  return r;
}

// No game.json is a normal state, not an error: nothing is logged and packaged stays false.
TEST(GameJson, MissingFileReadsNothing) {
  auto r = ReadGame(nullptr);
  EXPECT_FALSE(r.options.packaged);
  EXPECT_TRUE(r.game.title.empty());
  EXPECT_EQ(r.console, "");
}

TEST(GameJson, NotAnObjectIsAnErrorAndTheNextLineSaysWhy) {
  // Byte positions count from 1. In "not json" the n could still begin null, so the fault is at
  // byte 2; in the title case the stray \xFF is the 13th byte. The last row has 100000 open
  // brackets, far beyond the 256 levels allowed, and has to end in an error rather than exhaust
  // the stack.
  const std::pair<std::string, std::string> cases[] = {
      {"[1, 2]", "not an object but array"},
      {"not json", "invalid JSON at byte 2: syntax error while parsing value"},
      {"\"text\"", "not an object but string"},
      {"", "invalid JSON at byte 1: "},
      {"{\"title\": \"T\xFF\"}", "invalid JSON at byte 13: "},
      {std::string(100000, '['), "JSON nested deeper than 256"},
  };
  for (const auto& [text, reason] : cases) {
    // Shortened because one of the texts is 100000 characters long.
    SCOPED_TRACE(text.substr(0, 20));
    auto r = ReadGame(&text);
    EXPECT_FALSE(r.options.packaged);
    EXPECT_TRUE(r.game.title.empty());
    // Only the start is compared, so a reason may stop where the parser's own wording begins.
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
  // The fraction is cut off, not rounded: 1280.9 gives 1280.
  EXPECT_EQ(r.options.width, 1280);
  EXPECT_EQ(r.options.height, 720);
  EXPECT_EQ(r.options.levelPath, "/levels/start.glb");
  EXPECT_EQ(r.game.title, "Moon Base");
  EXPECT_EQ(r.game.id, "moonbase");
  EXPECT_EQ(r.game.version, "1.2");
  EXPECT_EQ(r.game.updateFeed, "https://example.invalid/feed/");
  EXPECT_TRUE(r.game.vr);
  EXPECT_EQ(r.game.folder, "<dir>");
  // The JSON has no key for the program, yet reading fills it in.
  EXPECT_FALSE(r.game.exe.empty());
}

TEST(GameJson, WrongKindsCountAsAbsentAndLauncherRules) {
  struct Row {
    std::string text;
    // Whether game.title gets filled, which is how the test sees that the launcher is wanted. It
    // holds unless "launcher" is the boolean false; the text "no" is the wrong kind and counts as
    // absent.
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
    // Any JSON object marks the game as packaged, even an empty one or one whose values are all of
    // the wrong kind.
    EXPECT_TRUE(r.options.packaged);
    EXPECT_EQ(!r.game.title.empty(), row.launcher);
    // An empty title is still a string, so it replaces "Quorvane"; the number 5 does not.
    EXPECT_EQ(r.options.title, row.title);
    // 1e300 is a number but fits no int, so the default width stays.
    EXPECT_EQ(r.options.width, row.width);
    EXPECT_EQ(r.options.fullscreen, row.fullscreen);
    EXPECT_TRUE(r.options.levelPath.empty());
    // Unlike broken JSON, values of the wrong kind are passed over without a log line.
    EXPECT_EQ(r.console, "");
  }
}

// Players link a game's program into a folder of their own: a link beside a game.json runs
// that game, any other link the game beside the real program.
TEST(GameFolder, ALinksOwnFolderWinsWhenItHoldsAGame) {
  // Two links to this very test program: "plain" has no game.json beside its link, "game" has one.
  test::TempDir dir;
  const auto real = platform::ExecutablePath();
  std::filesystem::create_directories(dir / "plain");
  std::filesystem::create_symlink(real, dir / "plain" / "game");
  dir.Write("game/game.json", "{}");
  std::filesystem::create_symlink(real, dir / "game" / "game");
  // Needed for the path with "sub/.." below, which the file system can follow only if sub exists.
  std::filesystem::create_directories(dir / "game" / "sub");
  EXPECT_EQ(GameFolder((dir / "plain" / "game").c_str()), ExeFolder());
  // The link's own folder is the answer, so the link must not be resolved before its folder is
  // looked at.
  EXPECT_EQ(GameFolder((dir / "game" / "game").c_str()), dir / "game");
  // The result comes back without the "sub/..", as paths are compared by their text.
  EXPECT_EQ(GameFolder((dir / "game" / "sub" / ".." / "game").c_str()), dir / "game");
  // With no program path to go by, the real program's folder is used.
  EXPECT_EQ(GameFolder(nullptr), ExeFolder());
  EXPECT_TRUE(IsGameFolder(dir / "game"));
  EXPECT_FALSE(IsGameFolder(dir / "plain"));
  EXPECT_FALSE(IsGameFolder(""));
}

}  // namespace
}  // namespace qv
