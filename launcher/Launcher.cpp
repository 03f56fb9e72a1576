#include "launcher/Launcher.h"

#include "app/core/Log.h"

namespace qv::launcher {

// The launcher window is not built yet: the game starts in its usual mode, OpenGL on the
// desktop, as if the player had chosen it.
Mode Run(const Game& game) {
  Log(kLogInfo, "Launcher: not available in this build; starting %s with OpenGL", game.title.c_str());
  return Mode::Normal;
}

}  // namespace qv::launcher
