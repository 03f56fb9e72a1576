// The Lua API groups run by the real program on the built-in level: each script calls every
// function of its group, wrong kinds included, and quits only when all its checks passed, so
// exit code 0 means they did.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

std::string Script(const char* name) {
  return (std::filesystem::path(QV_TEST_SOURCE_DIR) / "tests" / "script" / "gpu" / "scripts" / name).string();
}

TEST(LuaApiProgram, EveryGroupPassesItsChecksAndQuits) {
  struct Row {
    const char* script;
    const char* summary;  // the line the script prints when it is done
  } rows[] = {
      {"world.lua", "lua: world checks  20  failed  0\n"},
      {"input.lua", "lua: input failed  0\n"},
      {"ui.lua", "lua: ui failed  0\n"},
      {"graphics.lua", "lua: graphics failed  0\n"},
  };
  for (const auto& row : rows) {
    test::TempDir data;
    const auto r = test::RunGame(data.Path().string(), {"--script", Script(row.script), "--timeout", "60"});
    EXPECT_EQ(r.exitCode, 0) << row.script << "\n" << r.output;
    EXPECT_NE(r.output.find(std::string("[Quorvane] info  ") + row.summary), std::string::npos) << row.script << "\n"
                                                                                                << r.output;
  }
}

TEST(LuaApiProgram, MenuShowsInTheScreenshotAndTheCaptureReadsTheSky) {
  test::TempDir data;
  const auto shot = data / "menu.png";
  auto r = test::RunGame(data.Path().string(),
                         {"--screenshot", shot.string(), "--frames", "10", "--script", Script("menu.lua")});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(std::filesystem::exists(shot)) << r.output;
  EXPECT_EQ(r.output.find("Script "), std::string::npos) << r.output;

  r = test::RunGame(data.Path().string(), {"--script", Script("sky.lua"), "--timeout", "60"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The sky is light and blue: more blue than red.
  const auto at = r.output.find("lua: sky colour  vec3(");
  ASSERT_NE(at, std::string::npos) << r.output;
  float red = 0, green = 0, blue = 0;
  ASSERT_EQ(std::sscanf(r.output.c_str() + at, "lua: sky colour  vec3(%f, %f, %f)", &red, &green, &blue), 3);
  EXPECT_GT(blue, red) << r.output;
  EXPECT_GT(blue, 0.3f) << r.output;
}

}  // namespace
}  // namespace qv
