// The watchdog of "--timeout" runs: a frame that never returns still ends the process, with a
// line that says so; a run whose frame loop reached its time-out check is left to end by itself.
#include "app/Watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qv {
namespace {

TEST(WatchdogDeathTest, EndsAStuckRunWithItsExitCodeAndSaysWhy) {
  EXPECT_EXIT(
      {
        Watchdog watchdog;
        watchdog.Start(0.05, 2, 0.05);
        watchdog.Beat();   // the first frame reached its check
        for (;;) pause();  // and the next never returns
      },
      testing::ExitedWithCode(2), "Timed out after 0 s \\(the frame did not return\\)");
}

// A slow start-up, a loop that keeps reaching its check and a run that ended are left alone.
TEST(WatchdogDeathTest, LeavesRunsAloneThatAreNotStuckInAFrame) {
  EXPECT_EXIT(
      {
        Watchdog startUp;
        startUp.Start(0.05, 2, 0.05);
        Watchdog beating;
        beating.Start(0.05, 2, 1.0);
        Watchdog ended;
        ended.Start(0.05, 2, 0.05);
        ended.Beat();
        ended.Stop();
        for (int i = 0; i < 30; ++i) {
          beating.Beat();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Once the loop has seen its time-out, a frame that takes longer than the grace is a slow last
// frame, not a stuck one; once the loop has ended, the shutdown has a budget of its own.
TEST(WatchdogDeathTest, TheLastFrameAndTheShutdownHaveTheirOwnBudget) {
  EXPECT_EXIT(
      {
        Watchdog watchdog;
        watchdog.Start(0.05, 2, 0.05);
        watchdog.Beat();
        watchdog.LastFrame(30.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // six times the grace
        watchdog.ShuttingDown(30.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        Watchdog watchdog;
        watchdog.Start(0.05, 2, 0.05);
        watchdog.Beat();
        watchdog.LastFrame(0.2);
        for (;;) pause();
      },
      testing::ExitedWithCode(2), "Timed out after 0 s \\(the frame did not return\\)");
  EXPECT_EXIT(
      {
        Watchdog watchdog;
        watchdog.Start(0.05, 2, 0.05);
        watchdog.Beat();
        watchdog.LastFrame(100.0);
        watchdog.ShuttingDown(1.0);
        for (;;) pause();
      },
      testing::ExitedWithCode(2), "Timed out after 0 s \\(the shutdown took longer than 1 s\\)");
}

TEST(Watchdog, WithoutATimeOutNothingWatchesAndStopIsHarmless) {
  Watchdog watchdog;
  watchdog.Start(0.0, 2);
  watchdog.Stop();
  watchdog.Stop();
}

}  // namespace
}  // namespace qv
