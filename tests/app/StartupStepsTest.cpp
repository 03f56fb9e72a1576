// The start-up log line: each step's time since the previous mark, a step marked again adds up,
// the total runs to the last mark, and nothing is counted once the clock stopped.
#include <gtest/gtest.h>

#include "app/StartupSteps.h"

namespace qv {
namespace {

using std::chrono::milliseconds;

TEST(StartupSteps, StepsAddUpInFirstMarkedOrderAndStopEndsTheClock) {
  StartupSteps steps;
  EXPECT_EQ(steps.Summary(), "");
  steps.Mark("ignored before the start");
  const StartupSteps::Clock::time_point t0{milliseconds(1000)};
  steps.Begin(t0);
  steps.Mark("window", t0 + milliseconds(120));
  steps.Mark("level file", t0 + milliseconds(1020));
  steps.Mark("window", t0 + milliseconds(1100));  // the same step split by another one
  steps.Mark("first frame", t0 + milliseconds(2410));
  steps.Stop();
  steps.Mark("a reload later", t0 + milliseconds(9000));
  EXPECT_FALSE(steps.Running());
  EXPECT_EQ(steps.Summary(),
            "Start-up: 2.41 s to the first frame (window 200 ms, level file 900 ms, first frame 1310 ms)");

  steps.Begin(t0);
  steps.Mark("window", t0 + milliseconds(5));
  EXPECT_EQ(steps.Summary(), "Start-up: 0.01 s to the first frame (window 5 ms)");
}

}  // namespace
}  // namespace qv
