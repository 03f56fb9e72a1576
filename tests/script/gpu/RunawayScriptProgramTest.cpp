// A runaway script in the real program: each endless loop ends with a script error after the
// time budget, and the game goes on rendering frames until its time-out.
#include <gtest/gtest.h>

#include "tests/support/ProgramSettings.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

TEST(RunawayScriptProgram, EndlessLoopsAreStoppedAndTheGameGoesOn) {
  test::TempDir data;
  data.Write("top.lua", "while true do end\n");
  data.Write("update.lua", "function on_update() while true do end end\n");
  data.Write("frames.lua",
             "local frames = 0\n"
             "function on_update() frames = frames + 1 if frames == 2 then log('frame 2') end end\n");
  auto r = test::RunGame(data.Path().string(), {"--script", "top.lua", "--script", "update.lua", "--script",
                                                "frames.lua", "--timeout", "20", "--size", "64", "64"});
  EXPECT_FALSE(r.timedOut) << r.output;
  EXPECT_EQ(r.exitCode, 2) << r.output;  // a test run that never quit
  for (const char* name : {"top.lua", "update.lua"}) {
    const std::string error =
        std::string("[Quorvane] error Script ") + name + ": ran longer than 5 s without returning, so it was stopped";
    EXPECT_NE(r.output.find(error), std::string::npos) << name << "\n" << r.output;
  }
  EXPECT_NE(r.output.find("[Quorvane] info  lua: frame 2\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] warn  Timed out after 20 s\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("the frame did not return"), std::string::npos) << r.output;
}

// A script that spawns without end: the call is stopped at its spawn budget, what it spawned is
// taken back, and the game goes on at its usual pace, so a test run reaches its 120th frame and
// quits long before its time-out. Without it the clones made in the call's 5 s kept the frames
// after it busy for minutes.
TEST(RunawayScriptProgram, ASpawnStormIsStoppedAndTheGameGoesOn) {
  test::TempDir data;
  test::WriteQuickSettings(data);
  // Spread out, so that each spawn is cheap and the spawn budget, not the time budget, ends the
  // call even on a busy machine (crates piled in one place make every further spawn dearer).
  data.Write("storm.lua",
             "local crate = find('Crate')\n"
             "for i = 1, 1000000 do spawn(crate, vec3(i % 100 * 2, 5 + i // 100 * 2, 0)) end\n");
  data.Write("frames.lua",
             "local frames = 0\n"
             "function on_update() frames = frames + 1 if frames == 120 then log('frame 120') quit() end end\n");
  auto r = test::RunGame(data.Path().string(),
                         {"--script", "storm.lua", "--script", "frames.lua", "--timeout", "90", "--size", "64", "64"});
  EXPECT_FALSE(r.timedOut) << r.output;
  EXPECT_EQ(r.exitCode, 0) << r.output;  // quit by the script, not by the time-out
  EXPECT_NE(r.output.find("[Quorvane] error Script storm.lua: spawned more than 4000 entities in one call, so it "
                          "was stopped\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("[Quorvane] info  lua: frame 120\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Timed out"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace qv
