/*
 * Charges the time between successive marks to named steps, so the steps add up to the span from
 * Begin to the last Mark, which Summary prints as the total.
 */
#include "app/StartupSteps.h"

#include <cstdio>

namespace qv {

void StartupSteps::Begin(Clock::time_point now) {
  running_ = true;
  start_ = last_ = now;
  steps_.clear();
}

void StartupSteps::Mark(const char* name, Clock::time_point now) {
  // Marks before Begin or after Stop are ignored, so they cannot change a finished summary.
  if (!running_) return;
  const double ms = std::chrono::duration<double, std::milli>(now - last_).count();
  last_ = now;
  for (auto& step : steps_) {
    if (step.first == name) {
      step.second += ms;
      return;
    }
  }
  steps_.emplace_back(name, ms);
}

std::string StartupSteps::Summary() const {
  // Stop keeps the steps, so a stopped clock can still be summarised.
  if (!running_ && steps_.empty()) return {};
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "Start-up: %.2f s to the first frame (",
                std::chrono::duration<double>(last_ - start_).count());
  std::string text = buffer;
  for (size_t i = 0; i < steps_.size(); ++i) {
    std::snprintf(buffer, sizeof buffer, "%s%s %.0f ms", i > 0 ? ", " : "", steps_[i].first.c_str(), steps_[i].second);
    text += buffer;
  }
  return text + ")";
}

}  // namespace qv
