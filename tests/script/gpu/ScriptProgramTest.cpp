// Test scripts run by the real program: the sandbox as a game maker's script sees it.
#include <gtest/gtest.h>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

TEST(ScriptProgram, TestScriptSeesOnlyTheAllowedLibraries) {
  test::TempDir data;
  data.Write("t.lua",
             "print(io, debug, package, type(os))\n"
             "function on_update(dt) if not logged then logged = true log('frame', type(dt)) end end\n");
  auto r = test::RunGame(data.Path().string(), {"--script", "t.lua", "--timeout", "3"});
  // The run ends by its time-out (the script does not quit); it must end by itself, not crash.
  EXPECT_FALSE(r.timedOut) << r.output;
  EXPECT_EQ(r.signal, 0) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] info  lua: nil  nil  nil  table\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] info  Scripts: 1 running\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] info  lua: frame  number\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Script "), std::string::npos) << r.output;
}

}  // namespace
}  // namespace qv
