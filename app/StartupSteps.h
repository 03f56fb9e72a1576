#pragma once
// How long each step of the start-up took, from the run's start to its first frame, for the log:
// a slow start is seen in one line, step by step, without a profiler.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qv {

class StartupSteps {
 public:
  using Clock = std::chrono::steady_clock;

  /// Starts the clock (again), forgetting every step.
  void Begin(Clock::time_point now = Clock::now());
  /// Ends the step called `name` at `now`: it lasted since the previous mark (or Begin). A name
  /// marked again adds to its step, so a step split by others still reads as one.
  void Mark(const char* name, Clock::time_point now = Clock::now());
  /// "Start-up: 2.41 s to the first frame (window 120 ms, ...)", in the order the steps were
  /// first marked; empty before Begin.
  std::string Summary() const;
  bool Running() const { return running_; }
  /// Ends the clock: the next Summary is the last until Begin.
  void Stop() { running_ = false; }

 private:
  bool running_ = false;
  Clock::time_point start_{}, last_{};
  std::vector<std::pair<std::string, double>> steps_;  // name, milliseconds
};

}  // namespace qv
