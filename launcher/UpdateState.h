#pragma once
// What the launcher window shares with its update check and download threads. The threads are
// detached: each holds a share of the state, so a check still waiting for the feed when the
// player has chosen finishes into a state nobody reads any more.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "launcher/Launcher.h"
#include "update/Update.h"

namespace qv::launcher {

struct UpdateState {
  std::mutex mutex;  // guards available, info and error
  bool available = false;
  update::Info info;
  std::atomic<bool> checked{false};  // the feed check is over (or there was none to make)
  std::atomic<bool> busy{false};     // a download is running
  std::atomic<bool> done{false};     // downloaded, verified and the new version started
  std::atomic<bool> failed{false};   // the download or its installation start failed
  std::atomic<bool> cancel{false};   // set when the launcher closes; a download stops at its next chunk
  std::atomic<float> progress{0.0f};
  std::string error;  // the reason of the last failure
};

/// Time-outs of the feed check: on its own thread, and on the main thread before a remembered
/// choice is used.
inline constexpr int kCheckTimeoutMs = 8000;
inline constexpr int kRememberedCheckTimeoutMs = 2000;

/// The check thread's body: asks the feed and, under the mutex, stores what it said; then
/// `checked`.
void CheckForUpdate(std::shared_ptr<UpdateState> state, Game game);

/// The download thread's body: downloads, verifies and unpacks the update, then starts the new
/// version; sets done, or failed with the reason (also logged as "Update failed: %s").
void DownloadUpdate(std::shared_ptr<UpdateState> state, Game game);

}  // namespace qv::launcher
