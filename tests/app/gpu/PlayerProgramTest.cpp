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

#include "tests/app/gpu/ProgramGame.h"
#include "tests/support/KeepRun.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/ProgramSettings.h"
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

TEST(PlayerProgram, WalksCrouchesJumpsAndShowsItsRiggedBodyInThirdPerson) {
  test::TempDir game;
  // The program in a folder of its own, so that its assets folder holds our player model.
  const fs::path exe = test::ProgramWithPlayerModel(game, test::RiggedPlayerModel());
  // A small window without the costly effects: a software renderer draws each frame quickly.
  test::WriteQuickSettings(game);
  test::PrivateDisplay display;
  ASSERT_TRUE(display.Ok()) << "Xvfb did not start";
  const std::string script = test::StepScript(game, "play.lua");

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
  EXPECT_GT(test::PrintedNumber(r.output, "jumped to"), 0.3) << r.output;
  // 3.5 m behind the eye in the open; against the wall the boom ends well before.
  EXPECT_LT(test::PrintedNumber(r.output, "boom"), 2.5) << r.output;
  for (const char* shot : {"walking.png", "crouched.png", "jumping.png", "aiming.png", "wall.png"}) {
    EXPECT_GT(fs::exists(game / shot) ? fs::file_size(game / shot) : 0u, 1000u) << shot;
  }
  test::KeepRun(game, r.output);
}

// player_aim raises the rigged body's right arm toward the crosshair and lowers it again; a held
// ball draws both hands to its sides. No keys: the script drives it all, on the shared display.
TEST(PlayerProgram, TheRiggedBodyRaisesItsArmToAimAndHoldsABallInBothHands) {
  test::TempDir game;
  const fs::path exe = test::ProgramWithPlayerModel(game, test::RiggedPlayerModel());
  test::WriteQuickSettings(game);
  const std::string script = test::StepScript(game, "rigged_body.lua");
  // A screenshot run steps the game by fixed frames and leaves the statistics overlay out of
  // the pictures; the script quits long before the last frame.
  const auto r = test::RunGame(
      game.Path().string(),
      {"--script", script, "--timeout", "200", "--size", "320", "240", "--screenshot", "last.png", "--frames", "5000"},
      {}, 280, {}, exe.string());
  test::KeepRun(game, r.output);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_NE(r.output.find("lua: played every step"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Player body: 18 parts, rigged 1, arms 1 1, head 1\n"), std::string::npos) << r.output;

  // At rest the arm hangs (0.58 m from shoulder to wrist); aiming, it points along the view.
  EXPECT_LT(test::PrintedNumber(r.output, "resting hand above the shoulder"), -0.45) << r.output;
  EXPECT_LT(test::PrintedNumber(r.output, "resting hand ahead of the shoulder"), 0.25) << r.output;
  EXPECT_GT(test::PrintedNumber(r.output, "aiming hand above the shoulder"), -0.15) << r.output;
  EXPECT_GT(test::PrintedNumber(r.output, "aiming hand ahead of the shoulder"), 0.4) << r.output;

  // The 0.4 m ball is held low in front; each hand reaches for its own side of it.
  EXPECT_NE(r.output.find("lua: grabbed  true"), std::string::npos) << r.output;
  for (const char* side : {"Left", "Right"}) {
    EXPECT_LT(test::PrintedNumber(r.output, std::string(side) + " hand from the ball"), 0.6) << side << "\n"
                                                                                             << r.output;
  }
  EXPECT_GT(test::PrintedNumber(r.output, "hands apart"), 0.4) << r.output;
  for (const char* shot : {"resting.png", "aiming.png", "holding.png"}) {
    EXPECT_GT(fs::exists(game / shot) ? fs::file_size(game / shot) : 0u, 1000u) << shot;
  }
}

}  // namespace
}  // namespace qv
