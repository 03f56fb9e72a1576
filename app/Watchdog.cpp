/*
 * Ends the process from a separate thread when the frame loop or the shutdown overstays its time.
 * The watched side talks to that thread through atomics, read about ten times a second; the mutex
 * and condition variable guard just done_, so that Stop can wake it early. phase_ picks the test:
 * the age of the last beat while frames run, a fixed deadline afterwards.
 */
#include "app/Watchdog.h"

#include <cstdlib>

#include "app/core/Log.h"

namespace qv {
namespace {

std::chrono::steady_clock::duration Seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

void Watchdog::Start(double timeoutSeconds, int exitCode, double graceSeconds) {
  // Assigning to a std::thread that is still joinable would terminate the program.
  Stop();
  if (timeoutSeconds <= 0.0) return;
  done_ = false;
  lastBeat_.store(0);
  phase_.store(kFrames);
  const Clock::time_point timeout = Clock::now() + Seconds(timeoutSeconds);
  const Clock::duration grace = Seconds(graceSeconds);
  thread_ = std::thread([this, timeout, grace, timeoutSeconds, exitCode] {
    // A look a few times a second costs nothing and ends a stuck run soon after its grace.
    constexpr auto kPoll = std::chrono::milliseconds(100);
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kPoll, [this] { return done_; })) {
      const Clock::time_point now = Clock::now();
      const int phase = phase_.load();
      if (phase == kFrames) {
        const Clock::rep beat = lastBeat_.load();
        // Both limits must have passed: with a time-out of 30 s and a grace of 10 s, a last beat
        // at 5 s ends the run at 30 s, one at 29 s ends it at 39 s.
        if (beat == 0 || now < timeout || now - Clock::time_point(Clock::duration(beat)) < grace) continue;
      } else if (now < Clock::time_point(Clock::duration(deadline_.load()))) {
        continue;
      }
      if (phase == kShutdown) {
        Log(kLogError, "Timed out after %.0f s (the shutdown took longer than %.0f s)", timeoutSeconds, budget_.load());
      } else {
        Log(kLogError, "Timed out after %.0f s (the frame did not return)", timeoutSeconds);
      }
      // Nothing may run after this: the main thread is stuck, and destructors could wait for it.
      std::_Exit(exitCode);
    }
  });
}

void Watchdog::Beat() { lastBeat_.store(Clock::now().time_since_epoch().count()); }

void Watchdog::LastFrame(double budgetSeconds) {
  if (phase_.load() != kFrames) return;
  budget_.store(budgetSeconds);
  deadline_.store((Clock::now() + Seconds(budgetSeconds)).time_since_epoch().count());
  // Stored after the deadline because the thread reads the phase first: a new phase seen with an
  // old deadline could end the run at once.
  phase_.store(kLastFrame);
}

void Watchdog::ShuttingDown(double budgetSeconds) {
  budget_.store(budgetSeconds);
  deadline_.store((Clock::now() + Seconds(budgetSeconds)).time_since_epoch().count());
  phase_.store(kShutdown);
}

void Watchdog::Stop() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace qv
