// The launcher window under a virtual display, driven as a scripted run would drive it
// (QV_LAUNCHER_PRESS presses a button at frame 100, QV_LAUNCHER_SCREENSHOT saves frame 90).
#include <gtest/gtest.h>
#include <stb_image.h>

#include <chrono>
#include <thread>

#include "app/LauncherWindow.h"
#include "app/core/UserData.h"
#include "platform/Keyboard.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/update/UpdateTestSupport.h"

namespace qv::launcher {
namespace {

using nlohmann::json;

// Runs the real launcher in this process and judges it by the returned Mode, the captured log and
// the settings file. The environment and the Shift hook belong to the whole process, so SetUp
// starts from known values and TearDown removes the hook. Each test has its own temporary folder
// for settings and game, so nothing saved by one is seen by the next.
class LauncherWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("APPDATA", dir.Path().string());
    // Without this variable, and with the config folders below left empty, no VR runtime is found,
    // even on a machine that has one.
    env.Set("XR_RUNTIME_JSON", std::nullopt);
    env.Set("XDG_CONFIG_HOME", (dir / "config").string());
    env.Set("XDG_CONFIG_DIRS", (dir / "config-dirs").string());
    // Values from the surrounding shell would otherwise press buttons or end runs by themselves.
    env.Set("QV_LAUNCHER_PRESS", std::nullopt);
    env.Set("QV_LAUNCHER_SCREENSHOT", std::nullopt);
    env.Set("QV_LAUNCHER_TIMEOUT", std::nullopt);
    game.title = "Launcher Test";
    game.version = "1.0";
    game.folder = (dir / "installed").string();
    game.exe = (dir / "installed" / "game.sh").string();
    dir.Write("installed/game.sh", "old");
  }
  // The hook would otherwise stay in place for the tests that follow.
  void TearDown() override { platform::SetShiftHeldHook(nullptr); }
  // Depends on the title, so game.title has to be set before this is called.
  std::filesystem::path SettingsPath() const { return UserDataDir(game.title) / "settings.json"; }
  /// Runs the launcher with the scripted press, capturing its log.
  Mode RunWith(const std::string& press, std::string* log = nullptr) {
    // An empty press sets an empty value, which presses nothing: the window then waits until
    // something else ends it.
    env.Set("QV_LAUNCHER_PRESS", press);
    test::CaptureStderr err;
    Mode mode = launcher::Run(game);
    // Replaces the string instead of adding to it, so a log reused across calls holds just the
    // latest run.
    if (log) *log = err.Text();
    return mode;
  }

  test::TempDir dir;
  test::ScopedEnv env;
  Game game;
};

TEST_F(LauncherWindowTest, ScriptedPressesChooseAndSaveTheMode) {
  struct Case {
    const char* press;
    bool vrOffered;
    Mode mode;
    const char* line;
  } cases[] = {
      {"play", false, Mode::Normal, "info  Launcher: normal\n"},
      {"vulkan", false, Mode::Vulkan, "info  Launcher: vulkan\n"},
      {"vr", true, Mode::Vr, "info  Launcher: vr\n"},
  };
  for (const auto& c : cases) {
    // Written afresh for each case, so every run has to drop "old" and keep "volume" by itself.
    SaveJsonAtomic(SettingsPath(), json{{"volume", 0.25}, {"launcher", {{"mode", "normal"}, {"old", 1}}}});
    env.Set("XR_RUNTIME_JSON", c.vrOffered ? std::optional<std::string>("/runtime.json") : std::nullopt);
    std::string log;
    EXPECT_EQ(RunWith(c.press, &log), c.mode) << c.press;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // "play" names the button, not a mode, so it is saved as "normal"; the other presses are saved
    // under their own names.
    json expected = {
        {"volume", 0.25},
        {"launcher", {{"mode", c.press == std::string("play") ? "normal" : c.press}, {"remember", false}}}};
    EXPECT_EQ(ReadJsonFile(SettingsPath()), expected) << c.press;
  }
}

TEST_F(LauncherWindowTest, ScreenshotOfFrame90ShowsTheChooser) {
  auto png = dir / "launcher.png";
  env.Set("QV_LAUNCHER_SCREENSHOT", png.string());
  std::string log;
  // The press comes at frame 100, ten frames after the picture is taken, so the window is still
  // open at frame 90.
  EXPECT_EQ(RunWith("play", &log), Mode::Normal);
  int width = 0, height = 0, channels = 0;
  // Asking for 4 channels gives RGBA whatever the file holds, which the offsets below rely on:
  // (row * width + column) * 4.
  unsigned char* pixels = stbi_load(png.c_str(), &width, &height, &channels, 4);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 500);
  // Inside the padding, upright: the background colour (0.06, 0.07, 0.09).
  const unsigned char* corner = pixels + (8 * width + 8) * 4;
  // 0.06 * 255 is 15.3, 0.07 * 255 is 17.85 and 0.09 * 255 is 22.95; the tolerance of 2 takes up
  // rounding.
  EXPECT_NEAR(corner[0], 15, 2);
  EXPECT_NEAR(corner[1], 18, 2);
  EXPECT_NEAR(corner[2], 23, 2);
  EXPECT_EQ(corner[3], 255);
  // The "Play" button (selected colour 0.20, 0.42, 0.70) is near the top, so rows are not flipped.
  const unsigned char* play = pixels + (150 * width + 60) * 4;
  // The button's blue is about 178 and its red 51, a gap of 127. The background's gap is only 8,
  // so a missing or misplaced button fails here.
  EXPECT_GT(play[2], play[0] + 60);
  stbi_image_free(pixels);
  EXPECT_EQ(log.find("png"), std::string::npos);  // nothing is logged about the picture
}

TEST_F(LauncherWindowTest, ARememberedChoiceSkipsTheWindowUnlessShiftIsHeld) {
  SaveJsonAtomic(SettingsPath(), json{{"launcher", {{"mode", "vulkan"}, {"remember", true}}}});
  // Fixes the answer, so a key really held on the machine cannot change the result.
  platform::SetShiftHeldHook([] { return false; });
  std::string log;
  // No press and no timeout are set, so a window opened by mistake would wait without end.
  EXPECT_EQ(RunWith("", &log), Mode::Vulkan);
  EXPECT_NE(log.find("info  Launcher: vulkan (remembered; hold Shift as the game starts to choose again)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("OpenGL"), std::string::npos);  // no window was opened

  platform::SetShiftHeldHook([] { return true; });
  // With Shift held the window opens in spite of the saved choice. The new mode replaces the old
  // one, and "remember" stays true because nothing in the run switches it off.
  EXPECT_EQ(RunWith("play", &log), Mode::Normal);
  EXPECT_NE(log.find("info  Launcher: normal (remembered)\n"), std::string::npos) << log;
  EXPECT_EQ(ReadJsonFile(SettingsPath()), (json{{"launcher", {{"mode", "normal"}, {"remember", true}}}}));
}

TEST_F(LauncherWindowTest, ARememberedChoiceWithANewerVersionOpensTheUpdatePanel) {
  test::HttpTestServer server;
  server.Set("/feed/game.json", {200, R"({"version": "1.1", "url": "game.zip"})"});
  game.id = "game";
  game.updateFeed = server.Base() + "/feed";
  SaveJsonAtomic(SettingsPath(), json{{"launcher", {{"mode", "normal"}, {"remember", true}}}});
  // Shift is not held, so the newer version alone is what opens the window.
  platform::SetShiftHeldHook([] { return false; });
  auto png = dir / "update.png";
  env.Set("QV_LAUNCHER_SCREENSHOT", png.string());
  std::string log;
  // Choosing a mode passes over the offered update and starts the game as usual.
  EXPECT_EQ(RunWith("play", &log), Mode::Normal);
  EXPECT_EQ(log.find("(remembered; hold Shift"), std::string::npos) << log;
  int width = 0, height = 0, channels = 0;
  ASSERT_TRUE(stbi_info(png.c_str(), &width, &height, &channels));
  EXPECT_EQ(height, 610);  // grown for the panel
  // The feed was asked once, on the main thread; no check thread asked again.
  EXPECT_EQ(server.Requests().size(), 2u);
}

// A scripted run waits for nobody: a press that can never be carried out ends the launcher with
// Failed and says why. QV_LAUNCHER_TIMEOUT is only a backstop here.
TEST_F(LauncherWindowTest, AScriptedPressThatCannotBeCarriedOutEndsTheRun) {
  // One server plays several feeds, told apart by path. Nothing is set for /missing, and a feed
  // that cannot be read ends like one with nothing newer.
  test::HttpTestServer server;
  server.Set("/newer/game.json", {200, R"({"version": "1.1", "url": "game.zip"})"});
  server.Set("/same/game.json", {200, R"({"version": "1.0", "url": "game.zip"})"});
  struct Case {
    const char* press;
    const char* feed;  // below the server, or empty for a game without an update feed
    // A std::string, since one line contains the server's address, known only at run time.
    std::string line;
  } cases[] = {
      {"vr", "", "error Launcher: QV_LAUNCHER_PRESS=vr, but \"Play in VR\" is disabled (no VR software found)\n"},
      {"jump", "", "error Launcher: QV_LAUNCHER_PRESS=jump names no button\n"},
      {"update", "", "error Launcher: QV_LAUNCHER_PRESS=update, but no update is offered\n"},
      {"update", "/same", "error Launcher: QV_LAUNCHER_PRESS=update, but no update is offered\n"},
      {"update", "/missing", "error Launcher: QV_LAUNCHER_PRESS=update, but no update is offered\n"},
      {"update", "/newer",
       "error Launcher: QV_LAUNCHER_PRESS=update, but the update failed (the server answered 404 for " + server.Base() +
           "/newer/game.zip)\n"},
  };
  env.Set("QV_LAUNCHER_TIMEOUT", "100");
  for (const auto& c : cases) {
    game.id = "game";
    // Tests the first character: an empty feed stays empty and is not turned into the server's
    // bare address.
    game.updateFeed = *c.feed ? server.Base() + c.feed : "";
    std::string log;
    EXPECT_EQ(RunWith(c.press, &log), Mode::Failed) << c.press << " " << c.feed;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("timed out"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(SettingsPath()));  // nothing chosen, nothing saved
  }
}

TEST_F(LauncherWindowTest, QvLauncherTimeoutEndsAWaitingLauncher) {
  // Fractions of a second are accepted, and the message repeats the value as 1.5.
  env.Set("QV_LAUNCHER_TIMEOUT", "1.5");
  std::string log;
  EXPECT_EQ(RunWith("", &log), Mode::Failed);
  EXPECT_NE(log.find("error Launcher: timed out after 1.5 s (QV_LAUNCHER_TIMEOUT)\n"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(SettingsPath()));

  // A word, zero, a negative number and a number with trailing text are each refused. The variable
  // then sets no limit, so "play" is pressed to end the run.
  for (const char* bad : {"soon", "0", "-3", "5s"}) {
    env.Set("QV_LAUNCHER_TIMEOUT", bad);
    EXPECT_EQ(RunWith("play", &log), Mode::Normal) << bad;
    EXPECT_NE(log.find(std::string("warn  Launcher: QV_LAUNCHER_TIMEOUT=") + bad +
                       " is not a number of seconds above 0; ignored\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(LauncherWindowTest, UpdateNowDownloadsStartsTheNewVersionAndQuits) {
  test::HttpTestServer server;
  std::string package = test::MakeZip(
      {{"game.sh", "#!/bin/sh\necho \"$*\" > \"$(dirname \"$0\")/started.txt\"\n", test::ZipEntry::kFile, 0755}});
  server.Set("/feed/game.json", {200, R"({"version": "1.1", "url": "game.zip"})"});
  server.Set("/feed/game.zip", {200, package});
  game.id = "game";
  game.updateFeed = server.Base() + "/feed";
  std::string log;
  // Quit stands for no play mode: the caller gets it once the new version has been started.
  EXPECT_EQ(RunWith("update", &log), Mode::Quit);
  EXPECT_NE(log.find("info  Update: "), std::string::npos) << log;
  EXPECT_NE(log.find("info  Launcher: quitting so the update can be put in\n"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(SettingsPath()));  // nothing saved
  auto started = dir / "installed/update/staged/started.txt";
  // Waits up to 10 seconds for the separate process, then a little longer so that the text is
  // written and not just the file created.
  for (int i = 0; i < 400 && !std::filesystem::exists(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Searching backwards from position 0 can match only at the start, so this asks whether the
  // arguments begin with --apply-update.
  EXPECT_EQ(test::TempDir::Read(started).rfind("--apply-update ", 0), 0u);
}

}  // namespace
}  // namespace qv::launcher
