// A level that does not load: the built-in test level plays, and the log says so and why.
#include <gtest/gtest.h>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

TEST(LevelFallbackProgram, TheLogSaysTheBuiltInLevelPlaysInstead) {
  test::TempDir dir;
  dir.Write("broken.glb", "not a level");
  for (const char* level : {"missing.glb", "broken.glb"}) {
    auto r = test::RunGame(dir.Path().string(), {level, "--timeout", "1", "--size", "64", "64"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(std::string("[Quorvane] info  Playing the built-in test level instead of ") + level + "\n"),
              std::string::npos)
        << r.output;
  }
}

}  // namespace
}  // namespace qv
