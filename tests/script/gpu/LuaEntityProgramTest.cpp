// The Entity, player and camera, network and animation groups of the Lua API run by the real
// program on the built-in level: each script calls every member or function of its group, wrong
// kinds included, and quits only when all its checks passed, so exit code 0 means they did.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/net/NetTestSupport.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

std::string Script(const char* name) {
  return (std::filesystem::path(QV_TEST_SOURCE_DIR) / "tests" / "script" / "gpu" / "scripts" / name).string();
}

bool Logged(const std::string& output, const std::string& line) { return output.find(line) != std::string::npos; }

TEST(LuaEntityProgram, EveryGroupPassesItsChecksAndQuits) {
  struct Row {
    const char* script;
    const char* summary;  // the line the script prints when it is done
    const char* also;     // another line the run must log
  } rows[] = {
      {"entity.lua", "lua: entity failed  0\n", "lua: clone after the update  Entity(destroyed)\n"},
      {"physics.lua", "lua: physics failed  0\n", "Script lock_2d: use \"plane\", \"fixed\" or false, not \"planar\""},
      {"player.lua", "lua: player failed  0\n", "Script camera.view: use \"first\" or \"third\", not \"sideways\""},
      {"animation.lua", "lua: animation failed  0\n", "lua: animation failed"},
  };
  for (const auto& row : rows) {
    test::TempDir data;
    const auto r = test::RunGame(data.Path().string(),
                                 {"--script", Script(row.script), "--timeout", "60", "--size", "320", "240"});
    EXPECT_EQ(r.exitCode, 0) << row.script << "\n" << r.output;
    EXPECT_TRUE(Logged(r.output, std::string("[Quorvane] info  ") + row.summary)) << row.script << "\n" << r.output;
    EXPECT_TRUE(Logged(r.output, row.also)) << row.script << "\n" << r.output;
  }
}

TEST(LuaEntityProgram, NetHostsRefusesBadArgumentsAndLeaves) {
  test::TempDir data;
  std::ifstream in(Script("net.lua"));
  std::stringstream text;
  text << in.rdbuf();
  std::string source = text.str();
  const std::string port = std::to_string(test::FreeUdpPort());
  source.replace(source.find("27977"), 5, port);
  const auto script = data / "net.lua";
  std::ofstream(script) << source;
  const auto r = test::RunGame(data.Path().string(), {"--script", script.string(), "--timeout", "60"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Logged(r.output, "lua: net failed  0")) << r.output;
  EXPECT_TRUE(Logged(r.output, "Multiplayer: hosting on port " + port)) << r.output;
  EXPECT_TRUE(Logged(r.output, "Multiplayer: can't host on port 70000 (ports are 1 to 65535)")) << r.output;
  EXPECT_TRUE(Logged(r.output, "Multiplayer: can't host 5000 players (at most 4096)")) << r.output;
}

TEST(LuaEntityProgram, AHeldCameraShowsTheLevelFromWhereTheScriptPutIt) {
  test::TempDir data;
  const auto shot = data / "view.png";
  const auto r = test::RunGame(
      data.Path().string(), {"--screenshot", shot.string(), "--frames", "20", "--script", Script("camera_view.lua")});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(std::filesystem::exists(shot)) << r.output;
  EXPECT_FALSE(Logged(r.output, "Script ")) << r.output;
}

}  // namespace
}  // namespace qv
