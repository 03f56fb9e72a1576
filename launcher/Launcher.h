#pragma once
// The chooser shown before the game starts: what it knows of the game, and what it returns.
// Its window (launcher::Run, app/LauncherWindow.h) lives in app/, beside the window and settings
// code it draws with.
#include <string>

namespace qv::launcher {

/// What the launcher and updater know of the installed game; filled from game.json. Empty (no
/// title) when game.json turns the launcher off.
struct Game {
  std::string title;
  std::string id;
  std::string version;
  std::string updateFeed;
  /// Base64 of the game maker's raw 32-byte Ed25519 public key ("update_key"); when set, an
  /// update must carry a valid signature. Never logged.
  std::string updateKey;
  bool vr = false;
  std::string folder;
  std::string exe;
};

/// Failed: a scripted run (QV_LAUNCHER_PRESS, QV_LAUNCHER_TIMEOUT) ended without a choice, its
/// press could not be carried out or its time ran out; the program ends with exit code 1.
enum class Mode { Normal = 0, Vulkan = 1, Vr = 2, Quit = 3, Failed = 4 };

}  // namespace qv::launcher
