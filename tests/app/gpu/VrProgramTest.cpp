// VR runs of the real program against the test headset (tests/xr/runtime): start-up, frames and
// the end of VR, the desktop fall-back, the scripts' view of VR and the desktop test mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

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
  EXPECT_LT(r.output.find("Saved screenshot vr.png"), r.output.find("VR: off; playing on the desktop"));
  EXPECT_TRUE(std::filesystem::exists(dir / "vr.png"));
}

TEST(VrProgram, WithoutARuntimeTheGameIsPlayedOnTheDesktop) {
  test::TempDir dir;
  dir.Write("t.lua", kActiveScript);
  auto r = test::RunGame(dir.Path().string(), {"--vr", "--script", "t.lua", "--timeout", "60", "--size", "320", "180"},
                         {"XR_RUNTIME_JSON=" + (dir / "nothing.json").string(), "-QV_FAKE_VR"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(
      r.output.find("warn  VR: no OpenXR runtime installed (Meta Quest Link, SteamVR...); playing on the desktop\n"),
      std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("vr active: false left trigger 0.0 head forward 0.0 1.0 0.0"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("VR: off"), std::string::npos) << r.output;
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

}  // namespace
}  // namespace qv
