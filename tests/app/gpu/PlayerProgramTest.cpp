// The player in the real program on the built-in level, with a rigged body from its own
// assets folder: a script walks it, and real X key events (xdotool) make it crouch, jump and
// switch to third person, where the body walks, crouches, jumps and aims and the camera boom
// stops short of a wall. The script asks for each key and waits for its effect, so the run does
// not depend on the machine's speed; the program has an X server of its own, so that its keys
// reach it and no window of a test running at the same time takes them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/PrivateDisplay.h"
#include "tests/support/RiggedPlayerModel.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

/// Runs `xdotool` with these arguments on `display`, for at most ten seconds; false when it failed.
bool Xdotool(const test::PrivateDisplay& display, const std::string& arguments) {
  return std::system((display.Env() + " timeout 10 xdotool " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

/// The number printed after `label` ("lua: <label>  <number>"), NaN when missing.
double PrintedNumber(const std::string& output, const std::string& label) {
  const auto at = output.find("lua: " + label + "  ");
  if (at == std::string::npos) return std::nan("");
  return std::strtod(output.c_str() + at + label.size() + 7, nullptr);
}

TEST(PlayerProgram, WalksCrouchesJumpsAndShowsItsRiggedBodyInThirdPerson) {
  test::TempDir game;
  // The program in a folder of its own, so that its assets folder holds our player model.
  const fs::path exe = game / "quorvane-console";
  fs::copy_file(test::BuiltProgram("quorvane-console"), exe);
  test::RiggedPlayerModel().Write(game / "assets" / "player.glb", test::GltfWriter::Form::Glb);
  // A small window without the costly effects: a software renderer draws each frame quickly.
  game.Write("Quorvane/Quorvane/settings.json",
             R"({"graphics": {"ssao": false, "ssr": false, "bloom": false, "shadows": false, "volumetrics": false,)"
             R"( "motion_blur": false, "dof": false}})");
  test::PrivateDisplay display;
  ASSERT_TRUE(display.Ok()) << "Xvfb did not start";
  const std::string script = (fs::path(QV_TEST_SOURCE_DIR) / "tests" / "app" / "gpu" / "scripts" / "play.lua").string();

  // The first request finds the window and puts the pointer over it, so that keys reach it.
  bool pointed = false;
  std::string failed;
  auto answer = [&](const std::string& line) {
    const std::string prefix = "lua: ask ";
    const auto at = line.find(prefix);
    if (at == std::string::npos) return;
    const std::string command = line.substr(at + prefix.size());
    if (!pointed) {
      pointed = Xdotool(display, "search --sync --limit 1 --name Quorvane mousemove --window %1 200 150");
      if (!pointed) failed += "no window to send keys to; ";
    }
    if (!Xdotool(display, command)) failed += "xdotool " + command + "; ";
  };
  const auto r = test::RunGame(game.Path().string(),
                               {"--script", script, "--timeout", "200", "--size", "320", "240", "--aa", "off"},
                               {display.Env()}, 280, answer, exe.string());
  if (r.output.find("lua: needs the player functions") != std::string::npos) {
    GTEST_SKIP() << "the scripts have no player functions (move_player, camera.view) in this build";
  }

  EXPECT_EQ(failed, "");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("lua: played every step"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Player body: 18 parts, rigged 1, arms 1 1, head 1\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("lua: crouching  true"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("lua: view  third"), std::string::npos) << r.output;
  EXPECT_GT(PrintedNumber(r.output, "jumped to"), 0.3) << r.output;
  // 3.5 m behind the eye in the open; against the wall the boom ends well before.
  EXPECT_LT(PrintedNumber(r.output, "boom"), 2.5) << r.output;
  for (const char* shot : {"walking.png", "crouched.png", "jumping.png", "aiming.png", "wall.png"}) {
    EXPECT_GT(fs::exists(game / shot) ? fs::file_size(game / shot) : 0u, 1000u) << shot;
  }
  // QV_KEEP_SHOTS names a folder to copy the pictures to, for a person to look at.
  if (const char* keep = std::getenv("QV_KEEP_SHOTS")) {
    for (const auto& entry : fs::directory_iterator(game.Path())) {
      if (entry.path().extension() == ".png")
        fs::copy_file(entry.path(), fs::path(keep) / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
  }
}

}  // namespace
}  // namespace qv
