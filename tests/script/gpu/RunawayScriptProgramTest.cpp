// A runaway script in the real program: each endless loop ends with a script error after the
// time budget, and the game goes on rendering frames until its time-out.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv
