// Runs that must end by themselves whatever goes wrong: a fatal start-up error in the console
// program, and a frame that never returns in a run with a time-out.
#include <gtest/gtest.h>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A plain player's run of the console program, with a display: no dialog to wait on.
TEST(StuckRun, AFatalStartUpErrorInTheConsoleProgramEndsAtOnceAndSaysItOnce) {
  test::TempDir dir;
  auto r = test::RunGame(dir.Path().string(), {"--size", "0", "0"}, {}, 60);
  EXPECT_FALSE(r.timedOut) << r.output;
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_EQ(Occurrences(r.output, "window size 0 x 0 is not valid"), 1u) << r.output;
  EXPECT_EQ(r.output.find("Can't run the game"), std::string::npos) << r.output;
}

// Lua's pattern matcher runs in C, out of reach of the scripts' time budget: this search would
// take longer than anyone waits. The watchdog ends the run 10 s after its time-out.
TEST(StuckRun, AFrameThatNeverReturnsIsEndedByTheWatchdog) {
  test::TempDir dir;
  dir.Write("stuck.lua", "function on_update() string.find(string.rep('a', 60), string.rep('.-', 14) .. 'b') end\n");
  auto r =
      test::RunGame(dir.Path().string(), {"--script", "stuck.lua", "--timeout", "1", "--size", "64", "64"}, {}, 90);
  EXPECT_FALSE(r.timedOut) << r.output;
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] error Timed out after 1 s (the frame did not return)\n"), std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace qv
