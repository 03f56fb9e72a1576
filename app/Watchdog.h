#pragma once
// The last guard of a run with "--timeout": automation must see every such run end, even when a
// frame never returns (a plugin that blocks, a script stuck inside a C library call). A thread
// of its own watches the frame loop's time-out check: once the time-out has passed and the loop
// has not come back to that check for a grace period, it logs why and ends the process.
// Start-up is not watched: it may be slow on a busy machine, and it ends on its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv {

/// Seconds past the time-out, without the frame loop reaching its check, before the watchdog
/// ends the process.
inline constexpr double kWatchdogGraceSeconds = 10.0;

class Watchdog {
 public:
  Watchdog() = default;
  ~Watchdog() { Stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  /// Starts watching; the time-out counts from now. Once Beat has been called at least once,
  /// the time-out has passed and no Beat came for `graceSeconds`, logs error "Timed out after
  /// %.0f s (the frame did not return)" with the time-out and ends the process at once with
  /// `exitCode`. Nothing when `timeoutSeconds` is 0 or less.
  void Start(double timeoutSeconds, int exitCode, double graceSeconds = kWatchdogGraceSeconds);

  /// The frame loop reached its time-out check. Any thread; cheap (one atomic store).
  void Beat();

  /// The run ended: stops watching and joins the thread. Harmless when not started.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  /// Clock ticks of the last Beat; 0 before the first.
  std::atomic<Clock::rep> lastBeat_{0};
  std::thread thread_;
};

}  // namespace qv
