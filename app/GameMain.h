#pragma once
// The program's entry: what the process does with its command line and game.json.
#include <filesystem>

#include "app/AppOptions.h"
#include "app/CommandLine.h"
#include "launcher/Launcher.h"

namespace qv {

/// The whole program; both deliverables call it, the windowed one with `windowed` set. The
/// result is the process exit code.
int GameMain(int argc, char** argv, bool windowed = false);

/// The folder of the running executable.
std::filesystem::path ExeFolder();

/// True when `folder` holds a game.json: the folder is a game.
bool IsGameFolder(const std::filesystem::path& folder);

/// The game folder of the program started as `argv0`: the folder of that path when it is a game
/// (a symbolic link to the program beside its own game.json), else ExeFolder().
std::filesystem::path GameFolder(const char* argv0);

/// Reads `folder`/game.json into the options and, when the launcher is on, the game record.
void ReadGameJson(AppOptions& options, launcher::Game& game, const std::filesystem::path& folder);

/// The "--cook" mode; `first` is the index of the argument after "--cook".
int RunCooker(int argc, char** argv, int first);

}  // namespace qv
