#pragma once
// The last guard of a run with "--timeout": automation must see every such run end, even when a
// frame never returns (a plugin that blocks, a script stuck inside a C library call). A thread
// of its own watches the frame loop's time-out check: once the time-out has passed and the loop
// has not come back to that check for a grace period, it logs why and ends the process.
// Start-up is not watched: it may be slow on a busy machine, and it ends on its own. Once the
// loop has seen its time-out (or ended for another reason) no frame is waited for any more: the
// last frame and the shutdown get a budget of their own, long enough for a busy machine, so a
// slow but working teardown is not mistaken for a stuck frame.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv {

/// Seconds past the time-out, without the frame loop reaching its check, before the watchdog
/// ends the process.
inline constexpr double kWatchdogGraceSeconds = 10.0;
/// Seconds the last frame (from the moment the loop saw the time-out) and then the shutdown (from
/// the end of the loop) may each take before the watchdog ends the process.
inline constexpr double kWatchdogShutdownSeconds = 60.0;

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

  /// The frame loop saw its time-out: the frame now running is its last, and it gets
  /// `budgetSeconds` instead of the grace before "(the frame did not return)". Only the first call
  /// counts.
  void LastFrame(double budgetSeconds = kWatchdogShutdownSeconds);

  /// The frame loop has ended: frames are no longer watched. When the run has not ended
  /// `budgetSeconds` later, logs error "Timed out after %.0f s (the shutdown took longer than
  /// %.0f s)" and ends the process with the exit code.
  void ShuttingDown(double budgetSeconds = kWatchdogShutdownSeconds);

  /// The run ended: stops watching and joins the thread. Harmless when not started.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  /// Clock ticks of the last Beat; 0 before the first.
  std::atomic<Clock::rep> lastBeat_{0};
  enum Phase { kFrames, kLastFrame, kShutdown };
  std::atomic<int> phase_{kFrames};
  /// Clock ticks by which the last frame or the shutdown must be over.
  std::atomic<Clock::rep> deadline_{0};
  /// Of the shutdown budget, for the message.
  std::atomic<double> budget_{0.0};
  std::thread thread_;
};

}  // namespace qv
