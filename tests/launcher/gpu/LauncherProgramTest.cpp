// The launcher of a packaged game in the real program, as automation drives it: a scripted run
// that cannot go on ends by itself with exit code 1 instead of waiting for a player.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/update/UpdateTestSupport.h"

namespace qv {
namespace {

class LauncherProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = game / "quorvane-console";
    std::filesystem::copy_file(test::BuiltProgram("quorvane-console"), exe);
    game.Write("game.json", R"({"title": "Launcher Program Test", "id": "game", "version": "1.0",)"
                            R"( "update_feed": ")" +
                                server.Base() + R"(/feed"})");
  }
  test::ProgramResult Run(std::vector<std::string> env) {
    env.push_back("APPDATA=" + data.Path().string());
    env.push_back("-XR_RUNTIME_JSON");
    env.push_back("XDG_CONFIG_HOME=" + (data / "config").string());
    env.push_back("XDG_CONFIG_DIRS=" + (data / "config-dirs").string());
    return test::RunProgram(exe.string(), {}, env, game.Path().string(), 120);
  }

  test::TempDir game, data;
  test::HttpTestServer server;
  std::filesystem::path exe;
};

// The feed offers 1.1, but its package is missing: the pressed update fails and the run ends.
TEST_F(LauncherProgramTest, AScriptedUpdateThatFailsEndsTheRunWithExitCode1) {
  server.Set("/feed/game.json", {200, R"({"version": "1.1", "url": "game.zip"})"});
  auto r = Run({"QV_LAUNCHER_PRESS=update", "QV_LAUNCHER_TIMEOUT=60"});
  EXPECT_FALSE(r.timedOut) << r.output;
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("warn  Update failed: the server answered 404 for " + server.Base() + "/feed/game.zip\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("error Launcher: QV_LAUNCHER_PRESS=update, but the update failed ("), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("timed out"), std::string::npos) << r.output;
}

// Nothing pressed: QV_LAUNCHER_TIMEOUT bounds the run.
TEST_F(LauncherProgramTest, QvLauncherTimeoutEndsAnUnattendedRunWithExitCode1) {
  server.Set("/feed/game.json", {200, R"({"version": "1.0", "url": "game.zip"})"});
  auto r = Run({"QV_LAUNCHER_TIMEOUT=3"});
  EXPECT_FALSE(r.timedOut) << r.output;
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("error Launcher: timed out after 3 s (QV_LAUNCHER_TIMEOUT)\n"), std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace qv
