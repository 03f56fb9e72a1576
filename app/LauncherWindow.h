#pragma once
// The chooser a packaged game shows before it starts (how to play, and a newer version when the
// game's update feed offers one). It runs on the main thread before Application exists, in a
// window and Dear ImGui context of its own.
#include "launcher/Launcher.h"

namespace qv::launcher {

/// Shows the chooser and returns the player's choice: Quit when the window was closed, Escape was
/// pressed, or an update was started (which then replaces this version after it exits). Without
/// a window (no OpenGL 4.5) the saved mode comes back at once. Returns the remembered mode without
/// a window when the choice is remembered, Shift is not held, and no newer version is found.
/// Failed (logged) when a scripted press (QV_LAUNCHER_PRESS) cannot be carried out, or when the
/// run outlasts QV_LAUNCHER_TIMEOUT seconds.
Mode Run(const Game& game);

}  // namespace qv::launcher
