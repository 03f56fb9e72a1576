// The real program, run as a player or a build script would run it.
#include <gtest/gtest.h>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

test::ProgramResult RunConsole(const std::vector<std::string>& args, const test::TempDir& data) {
  return test::RunGame(data.Path().string(), args);
}

TEST(Program, UnknownArgumentsAndMissingValuesAreWarnedAndTheRunGoesOn) {
  test::TempDir data;
  // --frames comes last, so it has no value to read. Both faults only cause warnings, and the
  // one-second time-out then ends the run with code 0.
  auto r = RunConsole({"--timeout", "1", "--bogus", "--frames"}, data);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] warn  Unknown argument --bogus\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] warn  Option --frames needs a whole number\n"), std::string::npos) << r.output;
}

TEST(Program, CookExitsWithTheNumberOfFailures) {
  test::TempDir data;
  // Names after --cook are files to cook, even one that starts with a dash. Neither file exists in
  // the fresh folder, so two failures give exit code 2.
  auto r = RunConsole({"x.glb", "--cook", "a.glb", "-b.glb"}, data);
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] error Cooking failed: could not read a.glb\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] error Cooking failed: could not read -b.glb\n"), std::string::npos) << r.output;
  // The level named before --cook is neither cooked nor loaded, so the output never mentions it.
  EXPECT_EQ(r.output.find("x.glb"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace qv
