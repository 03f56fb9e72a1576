// Runs that must end by themselves whatever goes wrong: a fatal start-up error in the console
// program, and a frame that never returns in a run with a time-out; and runs that must not be
// ended for being slow: a shutdown that takes longer than the watchdog's grace for a frame.
#include <gtest/gtest.h>

#include "app/core/UserData.h"
#include "tests/support/ProgramSettings.h"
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

// A busy machine makes the last frame and the teardown slow; the run is not stuck, and ends with
// its own exit code and the player's settings written. The delay outlasts the watchdog's grace
// for a frame that does not return.
TEST(StuckRun, ASlowShutdownAfterTheTimeOutEndsWellWithTheSettingsSaved) {
  test::TempDir dir;
  test::WriteQuickSettings(dir);
  auto r =
      test::RunGame(dir.Path().string(), {"--timeout", "2", "--size", "64", "64"}, {"QV_TEST_SHUTDOWN_DELAY=15"}, 120);
  EXPECT_FALSE(r.timedOut) << r.output;
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] warn  Timed out after 2 s\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Holding up the shutdown for 15 s"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("(the frame did not return)"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("(the shutdown took longer"), std::string::npos) << r.output;
  // Written by this run: the quick settings it started from have no "fov" or "input".
  const auto settings = ReadJsonFile(dir / "Quorvane" / "Quorvane" / "settings.json");
  EXPECT_TRUE(settings.contains("fov")) << settings.dump();
  EXPECT_TRUE(settings.contains("input")) << settings.dump();
}

}  // namespace
}  // namespace qv
