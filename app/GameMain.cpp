#include "app/GameMain.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/Application.h"
#include "app/LauncherWindow.h"
#include "app/Window.h"
#include "app/core/Json.h"
#include "app/core/Log.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "scene/import/Cooker.h"
#include "update/Install.h"

namespace qv {
namespace {

// Numbers on the command line are read like atoi/atof read them (leading number, rest ignored),
// but a value with no number at all, or out of range, is reported instead of being undefined.
bool ParseInt(const char* option, const char* text, int& out) {
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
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
  if (end == text || !std::isfinite(value) || std::fabs(value) > 3.0e38) {
    Log(kLogWarn, "Option %s: \"%s\" is not a number; ignored", option, text);
    return false;
  }
  out = static_cast<float>(value);
  return true;
}

// A benchmark stage measures at least kMinBenchmarkFrames frames; text without a number counts
// as 0. The cap keeps the sample list (reserved up front) and the frame count in range.
int BenchmarkFrames(const char* text) {
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (end == text) {
    Log(kLogWarn, "Option --bench-frames: \"%s\" is not a whole number; %d frames run", text, kMinBenchmarkFrames);
    return kMinBenchmarkFrames;
  }
  if (value < kMinBenchmarkFrames) return kMinBenchmarkFrames;
  if (errno == ERANGE || value > kMaxBenchmarkFrames) {
    Log(kLogWarn, "Option --bench-frames: %s is more than %d; %d frames run", text, kMaxBenchmarkFrames,
        kMaxBenchmarkFrames);
    return kMaxBenchmarkFrames;
  }
  return static_cast<int>(value);
}

bool ParsePort(const char* option, const char* text, int& out) {
  int port = 0;
  if (!ParseInt(option, text, port)) return false;
  if (port < 1 || port > 65535) {
    Log(kLogWarn, "Option %s: port %s is outside 1..65535; ignored", option, text);
    return false;
  }
  out = port;
  return true;
}

struct OptionRule {
  const char* name;
  int values;  // how many arguments must follow for the option to match
  bool modeOption;
  std::function<void(AppOptions&, char** values)> apply;
};

const std::vector<OptionRule>& Rules() {
  static const std::vector<OptionRule> rules = {
      {"--screenshot", 1, true, [](AppOptions& o, char** v) { o.screenshotPath = v[0]; }},
      {"--frames", 1, false,
       [](AppOptions& o, char** v) {
         int frames = 0;
         if (!ParseInt("--frames", v[0], frames)) return;
         if (frames < 1) {
           Log(kLogWarn, "Option --frames: %d is too few; using 1", frames);
           frames = 1;
         }
         o.frames = frames;
       }},
      {"--camera", 5, false,
       [](AppOptions& o, char** v) {
         float f[5];
         for (int i = 0; i < 5; ++i) {
           if (!ParseFloat("--camera", v[i], f[i])) return;
         }
         o.cameraPosition = {f[0], f[1], f[2]};
         o.cameraYaw = f[3];
         o.cameraPitch = f[4];
         o.cameraGiven = true;
       }},
      {"--size", 2, false,
       [](AppOptions& o, char** v) {
         int w = 0, h = 0;
         if (!ParseInt("--size", v[0], w) || !ParseInt("--size", v[1], h)) return;
         o.width = w;
         o.height = h;
       }},
      {"--fullscreen", 0, false, [](AppOptions& o, char**) { o.fullscreen = true; }},
      {"--timeout", 1, true, [](AppOptions& o, char** v) { ParseFloat("--timeout", v[0], o.timeout); }},
      {"--plugin", 1, false, [](AppOptions& o, char** v) { o.pluginFolders.emplace_back(v[0]); }},
      {"--script", 1, true, [](AppOptions& o, char** v) { o.scripts.emplace_back(v[0]); }},
      // "--host" is handled in ParseCommandLine: its port is optional.
      {"--join", 1, true,
       [](AppOptions& o, char** v) {
         std::string value = v[0];
         auto colon = value.rfind(':');
         if (colon == std::string::npos) {
           o.joinHost = value;
           return;
         }
         o.joinHost = value.substr(0, colon);
         ParsePort("--join", value.c_str() + colon + 1, o.joinPort);
       }},
      {"--vulkan", 0, true, [](AppOptions& o, char**) { o.vulkan = true; }},
      {"--vr", 0, true, [](AppOptions& o, char**) { o.vr = true; }},
      {"--vr-graphics", 1, false, [](AppOptions& o, char** v) { o.vrGraphics = v[0]; }},
      {"--vr-scale", 1, false, [](AppOptions& o, char** v) { ParseFloat("--vr-scale", v[0], o.vrScale); }},
      {"--monitor", 1, false, [](AppOptions&, char** v) { platform::SetEnv("QV_MONITOR", v[0]); }},
      {"--finish-update", 0, false, [](AppOptions&, char**) {}},
      {"--benchmark", 0, true, [](AppOptions& o, char**) { o.benchmark = true; }},
      {"--out", 1, false, [](AppOptions& o, char** v) { o.benchmarkOut = v[0]; }},
      {"--stage", 1, false, [](AppOptions& o, char** v) { o.benchmarkStage = v[0]; }},
      {"--ssr", 1, false,
       [](AppOptions& o, char** v) {
         int n = 0;
         if (ParseInt("--ssr", v[0], n)) o.reflections = n != 0 ? 1 : 0;
       }},
      {"--aa", 1, false, [](AppOptions& o, char** v) { o.antiAliasing = v[0]; }},
      {"--bench-frames", 1, false, [](AppOptions& o, char** v) { o.benchmarkFrames = BenchmarkFrames(v[0]); }},
  };
  return rules;
}

}  // namespace

std::filesystem::path ExeFolder() {
  auto exe = platform::ExecutablePath();
  return exe.has_parent_path() ? exe.parent_path() : exe;
}

bool ParseCommandLine(int argc, char** argv, AppOptions& options) {
  bool modeSeen = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--host") {
      modeSeen = true;
      options.hostPort = kDefaultHostPort;
      if (i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9') {
        ParsePort("--host", argv[i + 1], options.hostPort);
        ++i;
      }
      continue;
    }
    bool matched = false;
    for (const auto& rule : Rules()) {
      if (arg != rule.name) continue;
      if (rule.modeOption) modeSeen = true;
      if (i + rule.values >= argc) break;  // too few values: falls through to the last rows
      rule.apply(options, argv + i + 1);
      i += rule.values;
      matched = true;
      break;
    }
    if (matched) continue;
    if (!arg.empty() && arg[0] == '-') {
      Log(kLogWarn, "Unknown argument %s", argv[i]);
    } else {
      options.levelPath = argv[i];
    }
  }
  return modeSeen;
}

void ReadGameJson(AppOptions& options, launcher::Game& game, const std::filesystem::path& folder) {
  std::string text;
  if (!platform::ReadWholeFile(folder / "game.json", text)) return;
  std::string reason;
  auto doc = json::Parse(text, json::kMaxFileJsonDepth, &reason);
  if (!doc.is_object()) {
    Log(kLogError, "game.json is not valid JSON");
    if (!doc.is_discarded()) reason = std::string("not an object but ") + doc.type_name();
    Log(kLogInfo, "game.json: %s; the game runs with the default options", reason.c_str());
    return;
  }
  options.packaged = true;
  options.title = json::ReadString(doc, "title", options.title);
  options.fullscreen = json::ReadBool(doc, "fullscreen", false);
  options.vr = json::ReadBool(doc, "vr", false);
  options.width = json::ReadInt(doc, "width", options.width);
  options.height = json::ReadInt(doc, "height", options.height);
  std::string scene = json::ReadString(doc, "scene", "");
  if (!scene.empty()) options.levelPath = (folder / scene).string();

  if (json::ReadBool(doc, "launcher", true)) {
    game.title = options.title;
    game.id = json::ReadString(doc, "id", "");
    game.version = json::ReadString(doc, "version", "");
    game.updateFeed = json::ReadString(doc, "update_feed", "");
    game.updateKey = json::ReadString(doc, "update_key", "");
    game.vr = options.vr;
    game.folder = folder.string();
    game.exe = platform::ExecutablePath().string();
  }
}

int RunCooker(int argc, char** argv, int first) {
  // The driver compresses, so the cooker needs a GL context: a small window nobody sees.
  Window window;
  if (!window.Create(64, 64, "Quorvane cooker", /*fullscreen=*/false, /*visible=*/false, /*focused=*/true,
                     /*opengl=*/true))
    return 1;
  int failures = 0;
  for (int i = first; i < argc; ++i) {
    std::string error;
    if (!cook::CookLevel(argv[i], &error)) {
      Log(kLogError, "Cooking failed: %s", error.c_str());
      ++failures;
    }
  }
  window.Destroy();
  return failures;
}

int GameMain(int argc, char** argv, bool windowed) {
  int updateResult = update::HandleCommandLine(argc, argv);
  if (updateResult >= 0) return updateResult;

  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cook") == 0) return RunCooker(argc, argv, i + 1);
  }

  AppOptions options;
  options.windowed = windowed;
  options.assetFolder = (ExeFolder() / "assets").string();
  options.pluginFolders.push_back((ExeFolder() / "plugins").string());

  launcher::Game game;
  ReadGameJson(options, game, ExeFolder());
  bool modeSeen = ParseCommandLine(argc, argv, options);

  if (!game.title.empty() && !modeSeen) {
    switch (launcher::Run(game)) {
      case launcher::Mode::Normal: options.vr = false; break;
      case launcher::Mode::Vulkan:
        options.vulkan = true;
        options.vr = false;
        break;
      case launcher::Mode::Vr: options.vr = true; break;
      case launcher::Mode::Quit: return 0;
      case launcher::Mode::Failed: return 1;
    }
  }

  Application app;
  return app.Run(options);
}

}  // namespace qv
