/*
 * Each thread body works on local copies and locks the shared state just to copy data in or out,
 * so the network and disk work runs without the mutex.
 */
#include "app/core/Log.h"
#include "launcher/UpdateState.h"
#include "update/Install.h"

namespace qv::launcher {

void CheckForUpdate(std::shared_ptr<UpdateState> state, Game game) {
  update::Info info;
  bool newer = update::Check(game.updateFeed, game.id, game.version, &info, kCheckTimeoutMs);
  // Locked once the feed has answered, so a slow check holds up no reader.
  std::lock_guard lock(state->mutex);
  state->info = info;
  state->available = newer;
  state->checked = true;
}

void DownloadUpdate(std::shared_ptr<UpdateState> state, Game game) {
  update::Info info;
  {
    std::lock_guard lock(state->mutex);
    info = state->info;
  }
  std::string error;
  std::filesystem::path staged;
  auto progress = [&state](float p) { state->progress = p; };
  // Apply runs only after Download succeeded; either one's reason lands in `error`.
  bool ok = update::Download(game.updateFeed, info, game.updateKey, game.folder, game.exe, &staged, progress,
                             state->cancel, &error) &&
            update::Apply(staged, game.folder, game.exe, &error);
  std::lock_guard lock(state->mutex);
  state->error = error;
  if (ok) {
    state->done = true;
  } else {
    state->failed = true;
    Log(kLogWarn, "Update failed: %s", error.c_str());
  }
  state->busy = false;
}

}  // namespace qv::launcher
