/*
 * Checks the launcher's decisions without opening a window: the mode that saved settings lead to,
 * the frame at which a scripted press counts, and the course of an update. The first tests are
 * tables of plain values handed to functions. The update tests call CheckForUpdate on the test's
 * own thread against a local HTTP server, and where a download follows they pass it the same
 * UpdateState, which carries the offer, the flags and the error from one step to the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "launcher/Choice.h"
#include "launcher/UpdateState.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/TempDir.h"
#include "tests/update/UpdateTestSupport.h"

namespace qv::launcher {
namespace {

using nlohmann::json;

TEST(SavedChoice, ModeFromSettingsElseTheGamesVrFlag) {
  struct Case {
    // The whole settings document, not just its "launcher" value, so the table can also hold a
    // document that is not an object.
    const char* settings;
    // Decides only when no usable mode is saved: with {} it turns Normal into Vr, while a saved
    // "vulkan" wins over it.
    bool vrFlag;
    bool vrOffered;
    Mode mode;
    bool remember;
  } cases[] = {
      {R"({})", false, true, Mode::Normal, false},
      {R"({})", true, true, Mode::Vr, false},
      {R"({})", true, false, Mode::Normal, false},  // VR wanted but no runtime registered
      {R"({"launcher": {"mode": "vulkan", "remember": true}})", true, true, Mode::Vulkan, true},
      {R"({"launcher": {"mode": "vr"}})", false, true, Mode::Vr, false},
      {R"({"launcher": {"mode": "vr"}})", false, false, Mode::Normal, false},
      {R"({"launcher": {"mode": "opengl"}})", true, true, Mode::Normal, false},  // unknown name: Normal
      // Values of the wrong kind count as absent.
      {R"({"launcher": {"mode": 1, "remember": "yes"}})", true, true, Mode::Vr, false},
      {R"({"launcher": "vulkan"})", false, true, Mode::Normal, false},
      {R"([1, 2])", false, true, Mode::Normal, false},
  };
  for (const auto& c : cases) {
    auto choice = ReadSavedChoice(json::parse(c.settings), c.vrFlag, c.vrOffered);
    EXPECT_EQ(choice.mode, c.mode) << c.settings;
    EXPECT_EQ(choice.remember, c.remember) << c.settings;
  }
}

TEST(SavedChoice, WritingReplacesOnlyTheLauncherValue) {
  json settings = json::parse(R"({"volume": 0.5, "launcher": {"mode": "vr", "extra": 1}})");
  // The whole "launcher" object is replaced, so "extra" goes, while its neighbour "volume" stays.
  WriteChoice(settings, Mode::Vulkan, false);
  EXPECT_EQ(settings, json::parse(R"({"volume": 0.5, "launcher": {"mode": "vulkan", "remember": false}})"));
  EXPECT_STREQ(ModeName(Mode::Quit), "normal");
}

// A mode button is pressed at frame 100 alone, so 99 and 101 both give false. The update press
// holds from frame 101 onwards, which leaves time for an offer that arrives late.
TEST(ScriptedPress, ModeRowsAtFrame100AndUpdateAfterIt) {
  struct Case {
    const char* press;
    int frame;
    Mode row;
    bool enabled;
    bool pressed;
  } cases[] = {
      {"play", 100, Mode::Normal, true, true},    {"play", 99, Mode::Normal, true, false},
      {"play", 101, Mode::Normal, true, false},   {"play", 100, Mode::Vulkan, true, false},
      {"normal", 100, Mode::Normal, true, true},  {"vulkan", 100, Mode::Vulkan, true, true},
      {"vr", 100, Mode::Vr, true, true},          {"vr", 100, Mode::Vr, false, false},
      {"Vulkan", 100, Mode::Vulkan, true, false}, {"", 100, Mode::Normal, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RowPressed(false, c.frame, c.press, c.row, c.enabled), c.pressed) << c.press << " at " << c.frame;
  // A real click, the first argument, counts at any frame and needs no scripted press.
  EXPECT_TRUE(RowPressed(true, 5, "", Mode::Vulkan, true));
  EXPECT_FALSE(UpdatePressed(false, 100, "update"));
  EXPECT_TRUE(UpdatePressed(false, 101, "update"));
  EXPECT_TRUE(UpdatePressed(false, 5000, "update"));
  EXPECT_FALSE(UpdatePressed(false, 101, "play"));
  // The label changes at exactly 0.9: 0.89 still reads as downloading.
  EXPECT_STREQ(ProgressLabel(0.0f), "Downloading...");
  EXPECT_STREQ(ProgressLabel(0.89f), "Downloading...");
  EXPECT_STREQ(ProgressLabel(0.9f), "Checking...");
  EXPECT_STREQ(ProgressLabel(1.0f), "Checking...");
}

// A scripted run ends on a press that can never happen; one that may still happen waits.
TEST(ScriptedPress, APressThatCanNeverBeCarriedOutIsNamed) {
  const PressView noVr, vr{true};
  // The values go by position: VR offered, check finished, update offered, then failed and its
  // error. Members left out keep their defaults, so the order matters here.
  const PressView checking{false, false}, notOffered{false, true, false}, offered{false, true, true};
  const PressView failed{false, true, true, true, "cancelled"};
  struct Case {
    const char* press;
    int frame;
    PressView view;
    const char* problem;
  } cases[] = {
      {"", 100, noVr, ""},
      {"vr", 99, noVr, ""},
      {"vr", 100, noVr, "QV_LAUNCHER_PRESS=vr, but \"Play in VR\" is disabled (no VR software found)"},
      {"vr", 100, vr, ""},
      {"play", 100, noVr, ""},
      {"normal", 100, noVr, ""},
      {"vulkan", 100, noVr, ""},
      {"Vulkan", 100, noVr, "QV_LAUNCHER_PRESS=Vulkan names no button"},
      {"Vulkan", 101, noVr, ""},
      {"update", 100, notOffered, ""},
      {"update", 101, checking, ""},
      {"update", 101, offered, ""},
      {"update", 101, notOffered, "QV_LAUNCHER_PRESS=update, but no update is offered"},
      {"update", 500, failed, "QV_LAUNCHER_PRESS=update, but the update failed (cancelled)"},
  };
  for (const auto& c : cases) EXPECT_EQ(PressProblem(c.press, c.frame, c.view), c.problem) << c.press << " " << c.frame;
}

// The game the update threads work for: a folder with a stand-in program that records how it
// was started.
struct UpdateFixture {
  test::TempDir dir;
  test::HttpTestServer server;
  Game game;
  UpdateFixture() {
    game.title = "Test Game";
    game.id = "game";
    game.version = "1.0";
    game.updateFeed = server.Base() + "/feed";
    game.folder = (dir.Path() / "installed").string();
    game.exe = (dir.Path() / "installed" / "game.sh").string();
    // The content "old" lets a test tell whether the installed program was touched.
    dir.Write("installed/game.sh", "old");
    // The script writes its working directory and arguments to started.txt beside itself. Mode
    // 0755 makes it executable once unpacked.
    std::string package =
        test::MakeZip({{"game.sh", "#!/bin/sh\necho \"$(pwd) $*\" > \"$(dirname \"$0\")/started.txt\"\n",
                        test::ZipEntry::kFile, 0755}});
    // The hash is taken from the same bytes that are served as game.zip, so changing the package
    // keeps the two in step.
    server.Set("/feed/game.json",
               {200, R"({"version": "1.1", "url": "game.zip", "sha512": ")" + test::Sha512Base64(package) + "\"}"});
    server.Set("/feed/game.zip", {200, package});
  }
};

TEST(UpdateThreads, CheckThenDownloadStartsTheNewVersion) {
  UpdateFixture f;
  auto state = std::make_shared<UpdateState>();
  CheckForUpdate(state, f.game);
  ASSERT_TRUE(state->available);
  EXPECT_EQ(state->info.version, "1.1");
  // Set by the caller before the download; DownloadUpdate clears it at the end, on success and on
  // failure alike.
  state->busy = true;
  DownloadUpdate(state, f.game);
  EXPECT_TRUE(state->done);
  EXPECT_FALSE(state->busy);
  EXPECT_FALSE(state->failed);
  EXPECT_FLOAT_EQ(state->progress, 1.0f);
  auto staged = f.dir.Path() / "installed/update/staged";
  auto started = staged / "started.txt";
  // The new version runs as a process of its own, so its file is polled for: 400 waits of 25 ms,
  // 10 seconds at most.
  for (int i = 0; i < 400 && !std::filesystem::exists(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // The shell creates the file before echo writes to it, so existing does not yet mean complete.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The program starts inside the staged folder and is given that folder, the installed folder,
  // this process's id and the installed program, in that order.
  EXPECT_EQ(test::TempDir::Read(started), staged.string() + " --apply-update " + staged.string() + " " + f.game.folder +
                                              " " + std::to_string(getpid()) + " " + f.game.exe + "\n");
}

TEST(UpdateThreads, AFailedOrCancelledDownloadIsLoggedAndShown) {
  UpdateFixture f;
  auto state = std::make_shared<UpdateState>();
  CheckForUpdate(state, f.game);
  state->cancel = true;  // the launcher closed: the transfer stops at its first chunk
  state->busy = true;
  test::CaptureStderr err;
  DownloadUpdate(state, f.game);
  EXPECT_TRUE(state->failed);
  EXPECT_FALSE(state->busy);
  EXPECT_FALSE(state->done);
  EXPECT_EQ(state->error, "cancelled");
  EXPECT_NE(err.Text().find("warn  Update failed: cancelled\n"), std::string::npos) << err.Text();
  EXPECT_EQ(test::TempDir::Read(f.game.exe), "old");
}

TEST(UpdateThreads, AFailedCheckOffersNothing) {
  UpdateFixture f;
  // Replaces the good answer the fixture set up for the same path.
  f.server.Set("/feed/game.json", {500, ""});
  auto state = std::make_shared<UpdateState>();
  CheckForUpdate(state, f.game);
  EXPECT_FALSE(state->available);
  // A failed check leaves no error behind, unlike a failed download, so to the player it looks the
  // same as having no update.
  EXPECT_TRUE(state->error.empty());
}

}  // namespace
}  // namespace qv::launcher
