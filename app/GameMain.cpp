#include "app/GameMain.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/Application.h"
#include "app/LauncherWindow.h"
#include "app/Window.h"
#include "app/core/Json.h"
#include "app/core/Log.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/HeapReuse.h"
#include "scene/import/Cooker.h"
#include "update/Install.h"

namespace qv {
namespace {

// The options before game.json and the command line: assets and plugins are the game folder's.
AppOptions GameOptions(const std::filesystem::path& folder, bool windowed) {
  AppOptions options;
  options.windowed = windowed;
  options.assetFolder = (folder / "assets").string();
  options.pluginFolders.push_back((folder / "plugins").string());
  return options;
}

}  // namespace

std::filesystem::path ExeFolder() {
  auto exe = platform::ExecutablePath();
  return exe.has_parent_path() ? exe.parent_path() : exe;
}

bool IsGameFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  return !folder.empty() && std::filesystem::is_regular_file(folder / "game.json", ec);
}

std::filesystem::path GameFolder(const char* argv0) {
  // Players link a game's program into their PATH: the link's folder comes first, so a link
  // beside a game.json of its own runs that game.
  const std::filesystem::path invoked = platform::InvokedPath(argv0);
  if (!invoked.empty() && IsGameFolder(invoked.parent_path())) return invoked.parent_path();
  return ExeFolder();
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
                     /*opengl=*/true)) {
    if (!window.NoDisplayReason().empty()) {
      Log(kLogError, "No display to open a window on (%s)", window.NoDisplayReason().c_str());
    }
    return 1;
  }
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
  platform::KeepFreedMemoryForReuse();
  int updateResult = update::HandleCommandLine(argc, argv);
  if (updateResult >= 0) return updateResult;

  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cook") == 0) return RunCooker(argc, argv, i + 1);
  }

  std::filesystem::path folder = GameFolder(argc > 0 ? argv[0] : nullptr);
  AppOptions options = GameOptions(folder, windowed);
  launcher::Game game;
  ReadGameJson(options, game, folder);
  bool modeSeen = ParseCommandLine(argc, argv, options);
  if (options.help) {
    std::fputs(CommandLineHelp(std::filesystem::path(argv[0]).filename().string()).c_str(), stdout);
    return 0;
  }
  // A game folder in place of a level runs as that game, as if the program stood beside its
  // game.json: its settings first, then the same command line over them.
  if (IsGameFolder(options.levelPath)) {
    folder = options.levelPath;
    options = GameOptions(folder, windowed);
    game = launcher::Game();
    ReadGameJson(options, game, folder);
    const std::string scene = options.levelPath;
    modeSeen = ParseCommandLine(argc, argv, options);
    options.levelPath = scene;
  }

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

  // Before the run's first thread: the Vulkan driver's threads then keep their freed blocks in
  // the main heap, which holds on to them between frames (KeepFreedMemoryForReuse).
  if (options.vulkan) platform::ShareMainHeapWithNewThreads();
  Application app;
  return app.Run(options);
}

}  // namespace qv
