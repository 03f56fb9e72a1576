/*
 * Turns command-line words into settings in AppOptions and builds the "--help" text, both from one
 * static table. ParseCommandLine walks argv once: it looks a word up in the table, works out from
 * the entry's `takes` how many following words belong to it, and hands a pointer to those words to
 * the entry's `apply`. The callbacks convert numbers through ParseInt, ParseFloat and ParsePort,
 * which log a warning and leave their target untouched on bad input, so the value already in
 * AppOptions stays in force. Bad input never ends the parse; it goes on with the next word.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "app/core/Log.h"
#include "platform/Environment.h"
#include "render/core/RenderSettings.h"

namespace qv {

using enum OptionValues;

namespace {

// Numbers on the command line are read like atoi/atof read them (leading number, rest ignored),
// but a value with no number at all, or out of range, is reported instead of being undefined.
bool ParseInt(const char* option, const char* text, int& out) {
  // strtol sets errno on overflow but never clears it, so a stale ERANGE from an earlier call
  // would reject a good number.
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // Both range tests are needed: where long is 64 bits, 3000000000 converts without ERANGE yet
  // does not fit an int; where long is 32 bits, only ERANGE shows the overflow.
  if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    Log(kLogWarn, "Option %s: \"%s\" is not a whole number; ignored", option, text);
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

bool ParseFloat(const char* option, const char* text, float& out) {
  char* end = nullptr;
  double value = std::strtod(text, &end);
  // strtod accepts "inf" and "nan" and returns infinity on overflow, which isfinite rejects. The
  // 3.0e38 limit sits just under the largest float, so the cast below cannot go out of range.
  if (end == text || !std::isfinite(value) || std::fabs(value) > 3.0e38) {
    Log(kLogWarn, "Option %s: \"%s\" is not a number; ignored", option, text);
    return false;
  }
  out = static_cast<float>(value);
  return true;
}

// A benchmark stage measures at least kMinBenchmarkFrames frames; text without a whole number
// (".5") counts as 0. The cap keeps the sample list (reserved up front) and the frame count in
// range.
int BenchmarkFrames(const char* text) {
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (end == text) {
    Log(kLogWarn, "Option --bench-frames: \"%s\" is not a whole number; %d frames run", text, kMinBenchmarkFrames);
    return kMinBenchmarkFrames;
  }
  // Tested before errno on purpose: a hugely negative number also sets ERANGE, but comes back as
  // the smallest long long and belongs at the lower bound. So "12" gives 30 without a warning,
  // "600" gives 600 and "200000" gives 100000 with one.
  if (value < kMinBenchmarkFrames) return kMinBenchmarkFrames;
  if (errno == ERANGE || value > kMaxBenchmarkFrames) {
    Log(kLogWarn, "Option --bench-frames: %s is more than %d; %d frames run", text, kMaxBenchmarkFrames,
        kMaxBenchmarkFrames);
    return kMaxBenchmarkFrames;
  }
  return static_cast<int>(value);
}

bool ParsePort(const char* option, const char* text, int& out) {
  // Parsed into a local first, so a number that is valid but outside the port range never reaches
  // `out`.
  int port = 0;
  if (!ParseInt(option, text, port)) return false;
  if (port < 1 || port > 65535) {
    Log(kLogWarn, "Option %s: port %s is outside 1..65535; ignored", option, text);
    return false;
  }
  out = port;
  return true;
}

}  // namespace

// The table is built on the first call and never changes afterwards, so the pointers FindOption
// returns into it stay valid for the rest of the run. The callbacks capture nothing, which is what
// lets them convert to the plain function pointer `apply`.
const std::vector<CommandLineOption>& CommandLineOptions() {
  static const std::vector<CommandLineOption> options = {
      {.name = "--help",
       .alias = "-h",
       .help = "print these options and quit",
       .apply = [](AppOptions& o, char**) { o.help = true; }},
      {.name = "--screenshot",
       .values = "FILE",
       .help = "save FILE (PNG) after --frames frames and quit",
       .takes = Text,
       .needs = "a file name",
       .mode = true,
       .apply = [](AppOptions& o, char** v) { o.screenshotPath = v[0]; }},
      {.name = "--frames",
       .values = "N",
       .help = "frames before the screenshot (default 120)",
       .takes = WholeNumbers,
       .apply =
           [](AppOptions& o, char** v) {
             int frames = 0;
             if (!ParseInt("--frames", v[0], frames)) return;
             if (frames < 1) {
               Log(kLogWarn, "Option --frames: %d is too few; using 1", frames);
               frames = 1;
             }
             o.frames = frames;
           }},
      {.name = "--camera",
       .values = "X Y Z YAW PITCH",
       .help = "start with a flying camera (angles in degrees)",
       .takes = Numbers,
       .apply =
           [](AppOptions& o, char** v) {
             // All five numbers are read before anything is stored, so one bad value leaves the
             // camera options as they were instead of half set.
             float f[5];
             for (int i = 0; i < 5; ++i) {
               if (!ParseFloat("--camera", v[i], f[i])) return;
             }
             o.cameraPosition = {f[0], f[1], f[2]};
             o.cameraYaw = f[3];
             o.cameraPitch = f[4];
             o.cameraGiven = true;
           }},
      {.name = "--size",
       .values = "W H",
       .help = "window size in pixels (default 1600 900)",
       .takes = WholeNumbers,
       .apply =
           [](AppOptions& o, char** v) {
             int w = 0, h = 0;
             // Width and height are stored together or not at all; a bad first value also keeps
             // the second from being read.
             if (!ParseInt("--size", v[0], w) || !ParseInt("--size", v[1], h)) return;
             o.width = w;
             o.height = h;
           }},
      {.name = "--fullscreen",
       .help = "start in fullscreen",
       .apply = [](AppOptions& o, char**) { o.fullscreen = true; }},
      // The window reads the monitor when it opens; the option only hands it over.
      {.name = "--monitor",
       .values = "N",
       .help = "open the window on monitor N (1 is the first)",
       .takes = WholeNumbers,
       .apply = [](AppOptions&, char** v) { platform::SetEnv("QV_MONITOR", v[0]); }},
      {.name = "--timeout",
       .values = "S",
       .help = "quit after S seconds; a test run then exits with 2",
       .takes = Numbers,
       .mode = true,
       .apply = [](AppOptions& o, char** v) { ParseFloat("--timeout", v[0], o.timeout); }},
      {.name = "--script",
       .values = "FILE",
       .help = "run the Lua test script FILE (repeatable)",
       .takes = Text,
       .needs = "a file name",
       .mode = true,
       .apply = [](AppOptions& o, char** v) { o.scripts.emplace_back(v[0]); }},
      {.name = "--plugin",
       .values = "FOLDER",
       .help = "load plugins from FOLDER as well (repeatable)",
       .takes = Text,
       .needs = "a folder name",
       .apply = [](AppOptions& o, char** v) { o.pluginFolders.emplace_back(v[0]); }},
      {.name = "--vulkan",
       .help = "draw with Vulkan instead of OpenGL",
       .mode = true,
       .apply = [](AppOptions& o, char**) { o.vulkan = true; }},
      {.name = "--vr",
       .help = "play in VR (OpenXR)",
       .mode = true,
       .apply = [](AppOptions& o, char**) { o.vr = true; }},
      {.name = "--vr-graphics",
       .values = "full|light",
       .help = "full or light graphics in VR",
       .takes = Text,
       .needs = "full or light",
       .apply = [](AppOptions& o, char** v) { o.vrGraphics = v[0]; }},
      {.name = "--vr-scale",
       .values = "F",
       .help = "VR render scale",
       .takes = Numbers,
       .apply = [](AppOptions& o, char** v) { ParseFloat("--vr-scale", v[0], o.vrScale); }},
      {.name = "--host",
       .values = "[PORT]",
       .help = "host a multiplayer game (default port 27960)",
       .takes = OptionalPort,
       .mode = true,
       .apply =
           [](AppOptions& o, char** v) {
             // The default goes in first because `v` is null when no port follows. It also
             // survives a rejected port: "--host 70000" warns and hosts on 27960.
             o.hostPort = kDefaultHostPort;
             if (v) ParsePort("--host", v[0], o.hostPort);
           }},
      {.name = "--join",
       .values = "HOST[:PORT]",
       .help = "join a multiplayer game at HOST (default port 27960)",
       .takes = Text,
       .needs = "a host name",
       .mode = true,
       .apply =
           [](AppOptions& o, char** v) {
             std::string value = v[0];
             // The split is at the last colon: "myhost:5000" gives host "myhost" and port 5000.
             // The host is stored before the port is checked, so with a bad or empty port the host
             // still counts and joinPort keeps its earlier value.
             auto colon = value.rfind(':');
             if (colon == std::string::npos) {
               o.joinHost = value;
               return;
             }
             o.joinHost = value.substr(0, colon);
             ParsePort("--join", value.c_str() + colon + 1, o.joinPort);
           }},
      {.name = "--aa",
       .values = "taa|msaa|off",
       .help = "anti-aliasing for this run",
       .takes = Text,
       .needs = "taa, msaa or off",
       .apply =
           [](AppOptions& o, char** v) {
             // The renderer takes any other name for TAA; the player asked for something else.
             if (std::string_view(AntiAliasingName(ParseAntiAliasing(v[0]))) != v[0]) {
               Log(kLogWarn, "Option --aa: \"%s\" is not taa, msaa or off; ignored", v[0]);
               return;
             }
             o.antiAliasing = v[0];
           }},
      {.name = "--ssr",
       .values = "0|1",
       .help = "screen-space reflections off or on for this run",
       .takes = WholeNumbers,
       .needs = "0 or 1",
       .apply =
           [](AppOptions& o, char** v) {
             int n = 0;
             // Any nonzero number is stored as 1, so "--ssr 2" turns reflections on.
             if (ParseInt("--ssr", v[0], n)) o.reflections = n != 0 ? 1 : 0;
           }},
      {.name = "--benchmark",
       .help = "run the benchmark stages and quit",
       .mode = true,
       .apply = [](AppOptions& o, char**) { o.benchmark = true; }},
      {.name = "--stage",
       .values = "ID",
       .help = "run only this benchmark stage",
       .takes = Text,
       .needs = "a stage id",
       .apply = [](AppOptions& o, char** v) { o.benchmarkStage = v[0]; }},
      {.name = "--bench-frames",
       .values = "N",
       .help = "measured frames per stage (default 600, 30..100000)",
       .takes = WholeNumbers,
       .apply = [](AppOptions& o, char** v) { o.benchmarkFrames = BenchmarkFrames(v[0]); }},
      {.name = "--out",
       .values = "DIR",
       .help = "folder for the benchmark results (default benchmark)",
       .takes = Text,
       .needs = "a folder name",
       .apply = [](AppOptions& o, char** v) { o.benchmarkOut = v[0]; }},
      // GameMain hands every argument after "--cook" to the cooker before the parse starts.
      {.name = "--cook", .values = "LEVEL...", .help = "cook the levels' texture caches and quit", .takes = Rest},
      // The updater restarts the game with it once it has replaced the files; it did its work
      // before the parse.
      {.name = "--finish-update", .internal = true, .apply = [](AppOptions&, char**) {}},
  };
  return options;
}

namespace {

// Matches the whole word exactly, so "--out=results" is not found as "--out". Returns null when
// nothing matches.
const CommandLineOption* FindOption(std::string_view arg) {
  for (const auto& option : CommandLineOptions()) {
    if (arg == option.name || (option.alias && arg == option.alias)) return &option;
  }
  return nullptr;
}

int ValueCount(const CommandLineOption& option) {
  int count = 0;
  for (const char* c = option.values; *c; ++c) {
    // Counts the starts of words: "X Y Z YAW PITCH" gives 5 and an empty string 0. The first
    // character is tested separately so that c[-1] is never read before the string begins.
    if (*c != ' ' && (c == option.values || c[-1] == ' ')) ++count;
  }
  return count;
}

// Whether `word` can stand as a value of this kind. The parse never takes another option, and
// a number option never takes a word without a number, which is most likely the level.
bool CanBeValue(OptionValues takes, const char* word) {
  // The two number kinds share one loose test, so "-5" is a value for them though Text would
  // refuse it. A word such as ".5" after "--frames" is also taken here; ParseInt then rejects it
  // with its own warning, and it is not mistaken for the level.
  switch (takes) {
    case None: return false;
    case Text: return word[0] != '-';
    case WholeNumbers:
    case Numbers: {
      char* end = nullptr;
      std::strtod(word, &end);
      return end != word;
    }
    case OptionalPort: return word[0] >= '0' && word[0] <= '9';
    case Rest: return true;
  }
  return false;
}

// "a whole number", "two whole numbers", "five numbers".
std::string MissingValues(const CommandLineOption& option, int count) {
  if (option.needs) return option.needs;
  static const char* const kCounts[] = {"no", "a", "two", "three", "four", "five"};
  std::string what = option.takes == WholeNumbers ? "whole number" : "number";
  // The word list ends at five; a larger count is written in digits, which keeps the index inside
  // the array.
  std::string howMany = count < 6 ? kCounts[count] : std::to_string(count);
  return howMany + " " + what + (count == 1 ? "" : "s");
}

// Gives "-h, --help" or "--size W H". The help text uses it both to measure the column and to
// print, so the two agree.
std::string Signature(const CommandLineOption& option) {
  std::string text = option.alias ? std::string(option.alias) + ", " + option.name : option.name;
  if (*option.values) text += std::string(" ") + option.values;
  return text;
}

}  // namespace

bool ParseCommandLine(int argc, char** argv, AppOptions& options) {
  bool modeSeen = false;
  for (int i = 1; i < argc; ++i) {
    const CommandLineOption* option = FindOption(argv[i]);
    if (!option) {
      if (argv[i][0] == '-') {
        Log(kLogWarn, "Unknown argument %s", argv[i]);
      } else {
        // With several such words the last one wins.
        options.levelPath = argv[i];
      }
      continue;
    }
    // Set before the values are checked, so a mode option whose value is missing still makes the
    // function return true.
    if (option->mode) modeSeen = true;
    int count = 0;
    switch (option->takes) {
      case None: break;
      case OptionalPort: count = i + 1 < argc && CanBeValue(OptionalPort, argv[i + 1]) ? 1 : 0; break;
      case Rest: count = argc - i - 1; break;
      case Text:
      case WholeNumbers:
      case Numbers:
        count = ValueCount(*option);
        for (int k = 1; k <= count; ++k) {
          // Fails at the end of argv or at the first unsuitable word. The `break` below leaves
          // only this inner loop, so count = -1 is what tells the code after the switch to skip
          // `apply`.
          if (i + k >= argc || !CanBeValue(option->takes, argv[i + k])) {
            // The values that are there go with the option; the word that stopped them is read
            // as what it is, another option or the level.
            Log(kLogWarn, "Option %s needs %s", option->name, MissingValues(*option, count).c_str());
            // Leaves i on the last word used up, and the outer ++i moves to the one that failed.
            // For "--size 800 level.glb" with i = 1, the failure comes at k = 2, i becomes 2, and
            // "level.glb" at 3 is read next as the level.
            i += k - 1;
            count = -1;
            break;
          }
        }
        break;
    }
    if (count < 0) continue;
    // `apply` is null for an option handled before the parse; its words are still skipped below.
    // The callback gets a pointer straight into argv, or null when there are no values.
    if (option->apply) option->apply(options, count > 0 ? argv + i + 1 : nullptr);
    i += count;
  }
  return modeSeen;
}

// Works in two passes: the first finds the widest signature, the second pads each one to that
// width plus two spaces.
std::string CommandLineHelp(const std::string& program) {
  size_t column = 0;
  for (const auto& option : CommandLineOptions()) {
    // Internal options are left out here too, or a long hidden name would widen the column.
    if (!option.internal) column = std::max(column, Signature(option).size());
  }
  std::string text = "Usage: " + program +
                     " [options] [LEVEL]\n"
                     "LEVEL is a glTF level (.glb or .gltf); without one the game plays the level\n"
                     "game.json names, or a built-in test level.\n\nOptions:\n";
  for (const auto& option : CommandLineOptions()) {
    if (option.internal) continue;
    std::string signature = Signature(option);
    // The unsigned subtraction cannot wrap, since `column` is at least the size of each signature
    // printed here. With a column of 30, a signature of 10 characters gets 22 spaces.
    text += "  " + signature + std::string(column + 2 - signature.size(), ' ') + option.help + "\n";
  }
  return text;
}

}  // namespace qv
