// The player globals and the camera table as scripts call them: the flags they leave for the
// frame, the camera's placement and aim, the view switch, recoil, projections and refused
// values.
#include <gtest/gtest.h>

#include <cmath>

#include "scene/Camera.h"
#include "sim/PlayerController.h"
#include "tests/script/FakeDevices.h"
#include "tests/script/ScriptFixture.h"

namespace qv {
namespace {

using test::ScriptFixture;

// Calls the player globals and the `camera` table from Lua and checks the effect on the C++ side:
// flags in context.level and fields of the Camera and the PlayerController, which the fixture
// hands to the context. Scripts have z pointing up, the engine y, so script (x, y, z) is engine
// (x, z, -y), and expectations appear in both forms. Refusals come in two kinds: a wrong argument
// type raises a Lua error, which RunLua returns as true, while a number that cannot be used is
// reported in ErrorLines and changes nothing.
class LuaPlayerTest : public ::testing::Test, public ScriptFixture {
 protected:
  LuaPlayerTest() {
    context.services.camera = &camera;
    context.services.playerController = &player;
    context.services.devices = &devices;
  }
  glm::vec3 Vec(const std::string& expression) { return Eval<glm::vec3>(expression); }
  Camera camera;
  PlayerController player;
  test::FakeDevices devices;
};

TEST_F(LuaPlayerTest, PlayerGlobalsLeaveTheirFlagsForTheFrame) {
  Start();
  ASSERT_FALSE(RunLua("player_controls(false) player_aim(true, 'Pistol') show_player_body(false) player_crouch(true)"));
  EXPECT_FALSE(context.level.controlsEnabled);
  EXPECT_TRUE(context.level.aiming);
  EXPECT_EQ(context.level.aimItem, "Pistol");
  EXPECT_FALSE(context.level.showPlayerBody);
  EXPECT_TRUE(context.level.crouchRequest);
  // Without a name the aim child stays; a name of another kind counts as absent.
  ASSERT_FALSE(RunLua("player_aim(false) player_aim(true, 5)"));
  EXPECT_EQ(context.level.aimItem, "Pistol");
  // Stands in for what the frame would have worked out; the two functions below only read these
  // fields.
  context.level.aimAmount = 0.25f;
  context.level.crouched = true;
  EXPECT_FLOAT_EQ(Eval<float>("player_aim_amount()"), 0.25f);
  EXPECT_TRUE(Eval<bool>("player_crouching()"));

  // Only boolean values change a flag; the others stay as they were.
  ASSERT_FALSE(RunLua("player_options({fly = false, carrying = 'no', crouch = 0})"));
  EXPECT_FALSE(context.level.flyAllowed);
  EXPECT_TRUE(context.level.carryAllowed);
  EXPECT_TRUE(context.level.crouchAllowed);
  EXPECT_TRUE(context.level.respawnAllowed);
  ASSERT_FALSE(RunLua("player_options({respawn_key = false, fly = true})"));
  EXPECT_FALSE(context.level.respawnAllowed);
  EXPECT_TRUE(context.level.flyAllowed);

  // Where a boolean is required, nil or a missing argument is an error too and is not read as
  // false.
  for (const char* wrong : {"player_controls(1)", "player_controls(nil)", "player_aim('yes')", "player_options(true)",
                            "player_options()", "show_player_body('no')", "player_crouch()"}) {
    EXPECT_TRUE(RunLua(wrong)) << wrong;
  }
}

// The first argument alone decides whether the script moves the player; calling without it gives
// control back. The axes and the sprint flag are still stored each time, so nothing from an
// earlier call lingers.
TEST_F(LuaPlayerTest, MovePlayerTakesOverOnlyWhenGivenANumber) {
  Start();
  struct Row {
    const char* call;
    bool on;
    glm::vec2 axes;
    bool sprint;
  } rows[] = {
      {"move_player(0, 1)", true, {0, 1}, false},
      {"move_player(2, -1, true)", true, {2, -1}, true},  // not clamped
      {"move_player(1)", true, {1, 0}, false},
      {"move_player()", false, {0, 0}, false},
      {"move_player('x', 1, true)", false, {0, 1}, true},  // x of another kind: no scripted move
      {"move_player(1, 1, 'fast')", true, {1, 1}, false},
  };
  for (const Row& row : rows) {
    ASSERT_FALSE(RunLua(row.call)) << row.call;
    EXPECT_EQ(context.level.scriptMove, row.on) << row.call;
    EXPECT_EQ(context.level.scriptMoveAxes, row.axes) << row.call;
    EXPECT_EQ(context.level.scriptSprint, row.sprint) << row.call;
  }
  // NaN would walk the character into NaN: refused, reported, nothing changed.
  ASSERT_FALSE(RunLua("move_player(0, 1) move_player(0/0, 1) move_player(1, math.huge)"));
  // The first call in the chunk stored (0, 1). The NaN and the infinite one after it leave that in
  // place and add one error line each.
  EXPECT_EQ(context.level.scriptMoveAxes, glm::vec2(0, 1));
  EXPECT_EQ(ErrorLines().size(), 2u);
}

TEST_F(LuaPlayerTest, CameraSetHoldsTheCameraAndAimsItAtTheTarget) {
  Start();
  ASSERT_FALSE(RunLua("camera.set(vec3(1, 2, 3))"));
  EXPECT_TRUE(context.level.cameraHeld);
  EXPECT_EQ(camera.position, glm::vec3(1, 3, -2));
  EXPECT_FLOAT_EQ(camera.yaw, -90.0f);  // no target: the angles stay
  struct Row {
    const char* target;
    float pitch;
    float yaw;
  } rows[] = {
      {"vec3(1, 2, -10)", -90.0f, -90.0f},                                    // straight down keeps the default heading
      {"vec3(1, 2, 30)", 90.0f, -90.0f},   {"vec3(1, 12, 3)", 0.0f, -90.0f},  // script +Y is engine -Z
      {"vec3(11, 2, 3)", 0.0f, 0.0f},      {"vec3(1, -8, 13)", 45.0f, 90.0f},
  };
  for (const Row& row : rows) {
    // A heading no row expects, so that a yaw of -90 must come from the call and not be left over
    // from before.
    camera.yaw = 10.0f;
    ASSERT_FALSE(RunLua(std::string("camera.set(vec3(1, 2, 3), ") + row.target + ")")) << row.target;
    // For the last row the offset from the camera is (0, -10, 10) in script axes, which is (0, 10,
    // 10) in the engine: as far up as along +Z, so pitch 45 and yaw 90.
    EXPECT_NEAR(camera.pitch, row.pitch, 1e-3f) << row.target;
    EXPECT_NEAR(camera.yaw, row.yaw, 1e-3f) << row.target;
  }
  EXPECT_NEAR(Vec("camera.forward()").x, 0.0f, 1e-5f);
  EXPECT_NEAR(Vec("camera.position()").y, 2.0f, 1e-6f);

  // A target at the camera gives no direction: the picture keeps its angles, never NaN.
  ASSERT_FALSE(RunLua("camera.set(vec3(0, 0, 5), vec3(0, 0, 5))"));
  // These are the angles of the last row. The position did move, and no error is reported, since
  // both points are finite.
  EXPECT_FLOAT_EQ(camera.pitch, 45.0f);
  EXPECT_FLOAT_EQ(camera.yaw, 90.0f);
  EXPECT_TRUE(ErrorLines().empty());
  // Non-finite places are refused whole.
  ASSERT_FALSE(RunLua("camera.set(vec3(0/0, 0, 0)) camera.set(vec3(9, 9, 9), vec3(math.huge, 0, 0))"));
  // The second call had a usable position but an infinite target, so not even the position is
  // taken over; the camera stays at script (0, 0, 5).
  EXPECT_EQ(camera.position, glm::vec3(0, 5, 0));
  EXPECT_EQ(ErrorLines().size(), 2u);

  ASSERT_FALSE(RunLua("camera.release()"));
  EXPECT_FALSE(context.level.cameraHeld);
  // Three numbers in a plain table do not count as a vec3.
  EXPECT_TRUE(RunLua("camera.set({1, 2, 3})"));
  EXPECT_TRUE(RunLua("camera.set()"));
}

TEST_F(LuaPlayerTest, CameraAimIsTheVrRayWhileValidElseTheView) {
  camera.position = glm::vec3(1, 3, -2);
  // Yaw 0 looks along +X, which is the same axis for scripts and engine.
  camera.yaw = 0.0f;
  Start();
  ASSERT_FALSE(RunLua("o, d = camera.aim()"));
  EXPECT_EQ(Vec("o"), glm::vec3(1, 2, 3));
  EXPECT_NEAR(Vec("d").x, 1.0f, 1e-6f);
  context.vrActive = true;
  // The ray is in engine axes: origin (0, 1, 0) reaches the script as (0, 0, 1), and direction (0,
  // 0, -1) as (0, 1, 0).
  context.vrAim = {true, {0, 1, 0}, {0, 0, -1}};
  ASSERT_FALSE(RunLua("o, d = camera.aim()"));
  EXPECT_EQ(Vec("o"), glm::vec3(0, 0, 1));
  EXPECT_EQ(Vec("d"), glm::vec3(0, 1, 0));
  // VR is still active here; an invalid ray alone is enough to return to the camera's own view.
  context.vrAim.valid = false;
  ASSERT_FALSE(RunLua("o, d = camera.aim()"));
  EXPECT_EQ(Vec("o"), glm::vec3(1, 2, 3));
}

TEST_F(LuaPlayerTest, CameraViewSwitchesFirstAndThirdAndSetsTheBoom) {
  Start();
  EXPECT_EQ(Eval<std::string>("camera.view('third')"), "third");
  EXPECT_TRUE(player.thirdPerson);
  EXPECT_EQ(Eval<std::string>("camera.view()"), "third");
  EXPECT_EQ(Eval<std::string>("camera.view(5)"), "third");
  EXPECT_EQ(Eval<std::string>("camera.view({mode = 'first', distance = 0.1, shoulder = -0.5, switch = false})"),
            "first");
  // The requested 0.1 is raised to the shortest boom, 0.5. The shoulder offset may be negative and
  // is taken as given.
  EXPECT_FLOAT_EQ(player.boomDistance, 0.5f);
  EXPECT_FLOAT_EQ(player.shoulderOffset, -0.5f);
  EXPECT_FALSE(player.viewSwitch);
  // Keys that are missing from the table leave their settings alone, the mode included.
  EXPECT_EQ(Eval<std::string>("camera.view({distance = 6})"), "first");
  EXPECT_FLOAT_EQ(player.boomDistance, 6.0f);

  // An unknown mode is reported and changes nothing; no Lua error.
  EXPECT_EQ(Eval<std::string>("camera.view('Third')"), "first");
  EXPECT_EQ(Eval<std::string>("camera.view({mode = 'side', distance = 0/0})"), "first");
  EXPECT_FLOAT_EQ(player.boomDistance, 6.0f);
  const auto errors = ErrorLines();
  // Two calls give three lines, because the table's unknown mode and its NaN distance are reported
  // separately.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("Script camera.view: use \"first\" or \"third\", not \"Third\""), std::string::npos)
      << errors[0];
  EXPECT_NE(errors[1].find("not \"side\""), std::string::npos) << errors[1];
}

TEST_F(LuaPlayerTest, CameraKickTurnsAtOnceAndLeavesTheRecovery) {
  camera.pitch = 5.0f;
  camera.yaw = -90.0f;
  Start();
  ASSERT_FALSE(RunLua("camera.kick(10)"));
  EXPECT_FLOAT_EQ(camera.pitch, 15.0f);
  // Without a third argument 0.6 of the kick is left to recover: 10 * 0.6 = 6.
  EXPECT_FLOAT_EQ(context.level.cameraKick.x, 6.0f);
  // Recover 0 turns the view for good, so the stored 6 stays as it is. A positive second argument
  // lowers the yaw: -90 - 20 = -110.
  ASSERT_FALSE(RunLua("camera.kick(10, 20, 0)"));
  EXPECT_FLOAT_EQ(camera.pitch, 25.0f);
  EXPECT_FLOAT_EQ(camera.yaw, -110.0f);
  EXPECT_EQ(context.level.cameraKick, glm::vec2(6.0f, 0.0f));
  ASSERT_FALSE(RunLua("camera.kick(100, -4, 2)"));  // pitch stops at 89, recover at 1
  EXPECT_FLOAT_EQ(camera.pitch, 89.0f);
  EXPECT_FLOAT_EQ(camera.yaw, -106.0f);
  // The stored amount grows by the full 100 asked for, 6 + 100 = 106, although the pitch had room
  // for only 64 of it. The second part is the yaw change, +4.
  EXPECT_EQ(context.level.cameraKick, glm::vec2(106.0f, 4.0f));
  // One number that is not finite, in any of the three places, refuses the whole kick.
  ASSERT_FALSE(RunLua("camera.kick(0/0) camera.kick(1, math.huge) camera.kick(1, 0, -math.huge)"));
  EXPECT_FLOAT_EQ(camera.pitch, 89.0f);
  EXPECT_EQ(ErrorLines().size(), 3u);
  EXPECT_TRUE(RunLua("camera.kick('up')"));
}

TEST_F(LuaPlayerTest, ProjectionsAndTheViewSize) {
  devices.framebuffer = {1600, 900};
  Start();
  ASSERT_FALSE(RunLua("w, h = camera.view_size()"));
  // At distance 1 the height is 2 * tan(70 / 2 degrees), about 1.40, and the width is that times
  // 16 / 9. The size grows in step with the distance, so 10 gives 14.0.
  EXPECT_NEAR(Eval<double>("w"), 2.49, 0.005);
  EXPECT_NEAR(Eval<double>("h"), 1.40, 0.005);
  ASSERT_FALSE(RunLua("w, h = camera.view_size(10)"));
  EXPECT_NEAR(Eval<double>("h"), 14.0, 0.05);

  // A height of 0 would make an empty projection, so it is raised to 0.01.
  EXPECT_FLOAT_EQ(Eval<float>("camera.ortho(0)"), 0.01f);
  EXPECT_TRUE(camera.orthographic);
  EXPECT_FLOAT_EQ(Eval<float>("camera.ortho({size = 8})"), 8.0f);
  // An empty table or no argument keeps the height already set and returns it.
  EXPECT_FLOAT_EQ(Eval<float>("camera.ortho({})"), 8.0f);
  EXPECT_FLOAT_EQ(Eval<float>("camera.ortho()"), 8.0f);
  ASSERT_FALSE(RunLua("w, h = camera.view_size(50)"));  // orthographic: no distance in it
  EXPECT_FLOAT_EQ(Eval<float>("h"), 8.0f);
  EXPECT_NEAR(Eval<float>("w"), 8.0f * 16.0f / 9.0f, 1e-4f);
  // Switching off returns nil but keeps the height, so ortho(true) below comes back with 8.
  EXPECT_TRUE(Eval<bool>("camera.ortho(false) == nil"));
  EXPECT_FALSE(camera.orthographic);
  EXPECT_FLOAT_EQ(Eval<float>("camera.ortho(true)"), 8.0f);
  ASSERT_FALSE(RunLua("camera.perspective()"));
  // Without an argument the field of view goes to 70 degrees.
  EXPECT_FALSE(camera.orthographic);
  EXPECT_FLOAT_EQ(camera.fov, 70.0f);
  ASSERT_FALSE(RunLua("camera.ortho(true) camera.perspective(50)"));
  EXPECT_FALSE(camera.orthographic);
  EXPECT_FLOAT_EQ(camera.fov, 50.0f);
  ASSERT_FALSE(RunLua("camera.fov(90)"));
  EXPECT_FLOAT_EQ(camera.fov, 90.0f);

  // A window with no height counts as one pixel high.
  devices.framebuffer = {800, 0};
  ASSERT_FALSE(RunLua("w, h = camera.view_size(1)"));
  // With a field of view of 90 degrees the height at distance 1 is 2 * tan(45 degrees) = 2, and
  // the aspect ratio is 800 to 1.
  EXPECT_NEAR(Eval<float>("w"), 800.0f * 2.0f, 1e-2f);

  // A projection needs a field of view inside (0, 180) and a finite height.
  ASSERT_FALSE(
      RunLua("camera.fov(0) camera.fov(180) camera.fov(0/0) camera.perspective(-5) camera.perspective(math.huge) "
             "camera.ortho(0/0) camera.ortho({size = math.huge})"));
  EXPECT_FLOAT_EQ(camera.fov, 90.0f);
  EXPECT_FLOAT_EQ(camera.orthoSize, 8.0f);
  // Seven refused calls, one line each. The ends 0 and 180 are themselves outside the allowed
  // range.
  EXPECT_EQ(ErrorLines().size(), 7u);
  for (const char* wrong : {"camera.fov()", "camera.fov('wide')", "camera.kick()"}) EXPECT_TRUE(RunLua(wrong)) << wrong;
}

TEST_F(LuaPlayerTest, EveryCameraFunctionAnswersNeutrallyWithoutACamera) {
  context.services.camera = nullptr;
  context.services.playerController = nullptr;
  Start();
  ASSERT_FALSE(RunLua("camera.set(vec3(1, 2, 3), vec3(0, 0, 0)) camera.kick(5) camera.fov(60) camera.perspective(60)"));
  EXPECT_EQ(Vec("camera.position()"), glm::vec3(0.0f));
  EXPECT_EQ(Vec("camera.forward()"), glm::vec3(0.0f));
  EXPECT_TRUE(Eval<bool>("camera.ortho(3) == nil"));
  // With no controller there is nothing to switch, so the answer stays "first" whatever was asked.
  EXPECT_EQ(Eval<std::string>("camera.view('third')"), "first");
  // The inner parentheses cut the two results of view_size down to the first.
  EXPECT_DOUBLE_EQ(Eval<double>("(camera.view_size())"), 0.0);
}

}  // namespace
}  // namespace qv
