// VR runs of the real program against the test headset (tests/xr/runtime): start-up, frames and
// the end of VR, the desktop fall-back, the scripts' view of VR and the desktop test mode.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <glm/gtx/quaternion.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/gpu/ProgramGame.h"
#include "tests/support/KeepRun.h"
#include "tests/support/ProgramSettings.h"
#include "tests/support/RiggedPlayerModel.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

const std::string kManifest = std::string(QV_TEST_BINARY_DIR) + "/tests/xr/fake_openxr_runtime.json";

const char* kActiveScript = R"(
local frames = 0
function on_update(dt)
  frames = frames + 1
  if frames == 20 then
    local head = vr.head()
    print('vr active: ' .. tostring(vr.active()) .. ' left trigger ' .. vr.hand('left').trigger ..
          ' head forward ' .. head.forward.x .. ' ' .. head.forward.y .. ' ' .. head.forward.z)
    vr.haptic('right', 3, 1)
    quit()
  end
end
)";

TEST(VrProgram, AHeadsetRunStartsDrawsAndEndsVr) {
  test::TempDir dir;
  auto r =
      test::RunGame(dir.Path().string(), {"--vr", "--screenshot", "vr.png", "--frames", "60", "--size", "320", "180"},
                    {"XR_RUNTIME_JSON=" + kManifest, "-QV_FAKE_VR"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  for (const char* line : {"info  VR: Test headset on Quorvane test runtime (room-scale play space)\n",
                           "info  VR: 640 x 720 per eye (sRGB; the runtime recommends 640 x 720, scale 1.00)\n",
                           "info  VR: drawn with MSAA (the desktop's ",
                           "info  VR: the sound stays on the PC's output (no headset audio device found)\n",
                           "info  VR: the headset is showing the game\n", "info  Saved screenshot vr.png\n",
                           "info  VR: off; playing on the desktop\n"}) {
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "vr.png"));
}

TEST(VrProgram, WithoutARuntimeTheGameIsPlayedOnTheDesktop) {
  test::TempDir dir;
  dir.Write("t.lua", kActiveScript);
  const std::vector<std::string> args = {"--vr", "--script", "t.lua", "--timeout", "60", "--size", "320", "180"};
  const std::string noRuntime = "XR_RUNTIME_JSON=" + (dir / "nothing.json").string();
  auto r = test::RunGame(dir.Path().string(), args, {noRuntime, "-QV_FAKE_VR", "-XR_LOADER_DEBUG"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(
      r.output.find("warn  VR: no OpenXR runtime installed (Meta Quest Link, SteamVR...); playing on the desktop\n"),
      std::string::npos)
      << r.output;
  // That one line says it all: the loader's own errors stay out of the console.
  EXPECT_EQ(r.output.find("OpenXR-Loader"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("vr active: false left trigger 0.0 head forward 0.0 1.0 0.0"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("VR: off"), std::string::npos) << r.output;

  // Asked for, the loader's output stays.
  r = test::RunGame(dir.Path().string(), args, {noRuntime, "-QV_FAKE_VR", "XR_LOADER_DEBUG=error"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("OpenXR-Loader"), std::string::npos) << r.output;
}

TEST(VrProgram, ARuntimeWithoutOpenGlLeavesTheGameOnTheDesktop) {
  test::TempDir dir;
  dir.Write("headset.json", R"({"extensions": ["XR_KHR_vulkan_enable"]})");
  auto r = test::RunGame(
      dir.Path().string(), {"--vr", "--screenshot", "out.png", "--frames", "3", "--size", "320", "180"},
      {"XR_RUNTIME_JSON=" + kManifest, "QV_FAKE_XR_CONFIG=" + (dir / "headset.json").string(), "-QV_FAKE_VR"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("warn  VR: the VR runtime doesn't support OpenGL games; playing on the desktop\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("info  Saved screenshot out.png\n"), std::string::npos) << r.output;
}

TEST(VrProgram, ScriptsSeeVrWhileItRuns) {
  test::TempDir dir;
  dir.Write("t.lua", kActiveScript);
  auto r = test::RunGame(dir.Path().string(), {"--vr", "--script", "t.lua", "--timeout", "60", "--size", "320", "180"},
                         {"XR_RUNTIME_JSON=" + kManifest, "-QV_FAKE_VR"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("vr active: true"), std::string::npos) << r.output;
}

TEST(VrProgram, TheDesktopTestModeBuildsTwoHandsAndTheDot) {
  test::TempDir dir;
  dir.Write("t.lua", R"(
local frames = 0
function on_update(dt)
  frames = frames + 1
  if frames == 10 then
    print('vr active: ' .. tostring(vr.active()) .. ', right hand active: ' .. tostring(vr.hand('right').active) ..
          ', left: ' .. tostring(vr.hand('LEFT').active))
    quit()
  end
end
)");
  auto r = test::RunGame(dir.Path().string(), {"--script", "t.lua", "--timeout", "60", "--size", "320", "180"},
                         {"QV_FAKE_VR=nan"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // 'LEFT' is not exactly "left": the right hand answers.
  EXPECT_NE(r.output.find("vr active: true, right hand active: true, left: true"), std::string::npos) << r.output;
}

/// Runs the program (`exe`, or the built one) in VR against the test headset that
/// `game`/headset.json configures, with small eyes, a small window and `script`.
test::ProgramResult RunVr(const test::TempDir& game, const std::string& script, const std::string& exe = {}) {
  return test::RunGame(
      game.Path().string(),
      {"--vr", "--vr-scale", "0.5", "--script", script, "--timeout", "200", "--size", "320", "180"},
      {"XR_RUNTIME_JSON=" + kManifest, "QV_FAKE_XR_CONFIG=" + (game / "headset.json").string(), "-QV_FAKE_VR"}, 280, {},
      exe);
}

/// A right controller pose for the test headset's configuration (grip and aim alike).
std::string RightHandAt(float x, float y, float z) {
  const std::string pose =
      "{\"position\": [" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + "]}";
  return R"({"/user/hand/right/input/grip/pose": )" + pose + R"(, "/user/hand/right/input/aim/pose": )" + pose + "}";
}

// The torch the body carried is in the right controller; a held ball hangs below the right
// controller (held far enough out that it need not be pushed away from the body) and follows it
// when the headset moves the controller 0.7 m.
TEST(VrProgram, TheBodysTorchAndAHeldBallFollowTheRightController) {
  test::TempDir game;
  test::GltfWriter model = test::RiggedPlayerModel();
  test::AddRightHandItem(model, "Torch");
  const fs::path exe = test::ProgramWithPlayerModel(game, model);
  test::WriteQuickSettings(game);
  game.Write("headset.json", R"({"poses": )" + RightHandAt(0.25f, 1.2f, -0.8f) +
                                 R"(, "script": [{"frame": 200, "poses": )" + RightHandAt(-0.45f, 1.35f, -0.75f) +
                                 "}]}");
  const auto r = RunVr(game, test::StepScript(game, "vr_body.lua"), exe.string());
  test::KeepRun(game, r.output);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_NE(r.output.find("lua: played every step"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Player body: 19 parts, rigged 1, arms 1 1, head 1\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("info  VR: 1 item(s) from the body's right hand in the right controller\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("lua: grabbed  true\n"), std::string::npos) << r.output;
  EXPECT_GT(test::PrintedNumber(r.output, "hand moved"), 0.6) << r.output;
  // The hold point is 0.44 m (the ball's radius and 4 cm) straight below the controller.
  for (const std::string when : {"held", "moved"}) {
    EXPECT_LT(test::PrintedNumber(r.output, when + " ball beside the hand"), 0.1) << when << "\n" << r.output;
    EXPECT_NEAR(test::PrintedNumber(r.output, when + " ball below the hand"), 0.44, 0.1) << when << "\n" << r.output;
    EXPECT_LT(test::PrintedNumber(r.output, when + " torch from the hand"), 0.3) << when << "\n" << r.output;
  }
  EXPECT_NE(r.output.find("info  VR: off; playing on the desktop\n"), std::string::npos) << r.output;
}

/// The orientation (x, y, z, w) that turns a controller's forward (-z) from `from` toward `to`.
std::string Pointing(const glm::vec3& from, const glm::vec3& to) {
  const glm::quat q = glm::rotation(glm::vec3(0.0f, 0.0f, -1.0f), glm::normalize(to - from));
  return "[" + std::to_string(q.x) + ", " + std::to_string(q.y) + ", " + std::to_string(q.z) + ", " +
         std::to_string(q.w) + "]";
}

// The pause menu shows on the VR panel (the headset's mirror of the panel image shows its
// buttons), and the right controller's pointer clicks its "Resume" button with the trigger.
TEST(VrProgram, ThePauseMenuShowsOnThePanelAndTheControllerClicksResume) {
  test::TempDir dir;
  test::WriteQuickSettings(dir);
  // The head 1.6 m up looking along -z puts the 1.2 m panel 1.4 m ahead, 0.15 m below the eyes;
  // "Resume" is the first button of the menu centred on it, at panel pixel (640, 314) of 1280 x 720.
  const glm::vec3 aimFrom(0.2f, 1.1f, -0.35f);
  const glm::vec3 resume(0.0f, 1.45f + (0.5f - 314.0f / 720.0f) * 0.675f, -1.4f);
  const std::string aim = R"({"/user/hand/right/input/aim/pose": {"position": [0.2, 1.1, -0.35], "orientation": )" +
                          Pointing(aimFrom, resume) + "}}";
  // The script pauses within its first 30 frames; the trigger goes down at headset frame 90 and
  // up at 100 (a click), with the panel mirrored in between.
  const std::string trigger = "/user/hand/right/input/trigger/value";
  dir.Write("headset.json", R"({"poses": )" + aim + R"(, "mirror": ")" + (dir / "panel.png").string() +
                                R"(", "mirrorFrame": 80, "script": [{"frame": 90, "inputs": {")" + trigger +
                                R"(": 1}}, {"frame": 100, "inputs": {")" + trigger + R"(": 0}}]})");
  const auto r = RunVr(dir, (test::TestScripts() / "vr_menu.lua").string());
  test::KeepRun(dir, r.output);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("lua: pausing\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("lua: resumed after the click\n"), std::string::npos) << r.output;

  // The panel: the hovered "Resume" button is opaque blue; the panel around the menu is clear.
  int w = 0, h = 0, channels = 0;
  unsigned char* rgba = stbi_load((dir / "panel.png").c_str(), &w, &h, &channels, 4);
  ASSERT_NE(rgba, nullptr) << r.output;
  const auto pixel = [&](int x, int y) { return rgba + (static_cast<std::size_t>(y) * w + x) * 4; };
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  const unsigned char* button = pixel(600, 314);
  EXPECT_GT(button[3], 200);
  EXPECT_GT(button[2], button[0] + 40) << int(button[0]) << " " << int(button[1]) << " " << int(button[2]);
  EXPECT_EQ(pixel(1200, 650)[3], 0);
  stbi_image_free(rgba);
}

}  // namespace
}  // namespace qv
