/*
 * Tests the second half of an update: copying the staged tree over the installed game, starting
 * the game again and removing the staging folder. InstallTree and RemoveStagingFolder are called
 * directly, while HandleCommandLine is given the arguments "--apply-update", staged folder, game
 * folder, pid and program, once through the real console program. A shell script stands in for the
 * game and writes down how it was started. The restarted program runs on its own, so tests wait
 * for its file before they compare it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/MessageBox.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "update/Install.h"

// POSIX leaves this declaration to the program; the spawn calls below pass it on so that the
// children get the test's own environment.
extern char** environ;

namespace qv::update {
namespace {

namespace fs = std::filesystem;

// A stand-in for the installed game: records its working folder and arguments, then ends.
void WriteRecorder(const test::TempDir& dir, const std::string& name) {
  // The file goes beside the script, found through $0, and not into the working folder, so a start
  // in the wrong folder is still recorded and shows up in the text. echo adds the line break that
  // the comparisons expect.
  auto path = dir.Write(name, "#!/bin/sh\necho \"$(pwd) $*\" > \"$(dirname \"$0\")/started.txt\"\n");
  // Write creates a plain file; without the execute bit the script could not be started.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The pid of a process that has already ended.
long EndedPid() {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("true"), nullptr};
  posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ);
  // The child must be waited for: until then it stays as a zombie and its pid still counts as
  // existing.
  waitpid(pid, nullptr, 0);
  return pid;
}

// Waits (bounded) for a file that a started program writes.
std::string WaitForFile(const fs::path& path) {
  // At most 400 times 50 ms, 20 seconds. If the file never comes, Read returns an empty string and
  // the caller's comparison fails.
  for (int i = 0; i < 400 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The shell creates the file before echo writes into it, so a file that has just appeared may
  // still be empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return test::TempDir::Read(path);
}

TEST(InstallTree, CopiesNewFoldersAndReplacesARunningProgram) {
  test::TempDir dir;
  auto staged = dir.Path() / "game/update/staged";
  auto folder = dir.Path() / "game";
  dir.Write("game/update/staged/new/deep/file.txt", "new");
  dir.Write("game/update/staged/data.txt", "new data");
  // A real binary and not a script: for a running script it is the interpreter that the system
  // keeps busy, and the script could be overwritten.
  fs::copy_file("/bin/sleep", staged / "runner");
  dir.Write("game/data.txt", "old data");
  fs::copy_file("/bin/sleep", folder / "runner");
  // A running program cannot be written in place on Linux (ETXTBSY): it must be renamed over.
  pid_t pid = 0;
  std::string runner = (folder / "runner").string();
  char* argv[] = {runner.data(), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawn(&pid, runner.c_str(), nullptr, nullptr, argv, environ), 0);
  bool ok = InstallTree(staged, folder, 2, std::chrono::milliseconds(1));
  // The child is ended and reaped before the results are checked, so a failed expectation does not
  // leave it running.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(test::TempDir::Read(folder / "new/deep/file.txt"), "new");
  EXPECT_EQ(test::TempDir::Read(folder / "data.txt"), "new data");
  EXPECT_NE(fs::status(folder / "runner").permissions() & fs::perms::owner_exec, fs::perms::none);
  // Names with ".qv-update" would be temporary copies that were never renamed into place.
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename().string().find(".qv-update"), std::string::npos) << entry.path();
}

TEST(HandleCommandLine, RefusesTreesTheUpdaterDidNotStage) {
  test::TempDir dir;
  auto folder = (dir.Path() / "game").string();
  dir.Write("game/update/staged/g/file.txt", "new");
  dir.Write("elsewhere/file.txt", "new");
  WriteRecorder(dir, "game/game.sh");
  std::string staged = folder + "/update/staged/g";
  std::string exe = folder + "/game.sh";
  // Result 1 is a complete "--apply-update" line that is refused; -1 is a line that isn't one. The
  // ".." row begins with the staging folder's path but leads back to the game folder, so comparing
  // the text alone would let it through.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int result;
  } cases[] = {
      {"staged outside the game", {"--apply-update", (dir.Path() / "elsewhere").string(), folder, "1", exe}, 1},
      {"staged through ..", {"--apply-update", folder + "/update/staged/../..", folder, "1", exe}, 1},
      {"the game folder itself", {"--apply-update", folder, folder, "1", exe}, 1},
      {"program in a subfolder", {"--apply-update", staged, folder, "1", folder + "/update/staged/g/file.txt"}, 1},
      {"program elsewhere", {"--apply-update", staged, folder, "1", "/bin/sh"}, 1},
      {"too few values", {"--apply-update", staged, folder, "1"}, -1},
      {"another option", {"--vulkan", staged, folder, "1", exe}, -1},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("quorvane")};
    // The pointers refer to the strings in c.args, which outlive the call.
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(HandleCommandLine(static_cast<int>(argv.size()), argv.data()), c.result) << c.what;
    // Both trees offered hold a file.txt, so one in the game folder would show that something was
    // copied; started.txt would show that the program was started.
    EXPECT_FALSE(fs::exists(dir.Path() / "game/file.txt")) << c.what;
    EXPECT_FALSE(fs::exists(dir.Path() / "game/started.txt")) << c.what;
  }
}

TEST(HandleCommandLine, AFileThatCannotBeReplacedWarnsAndStillRestarts) {
  test::TempDir dir;
  auto folder = dir.Path() / "game";
  dir.Write("game/update/staged/data.txt", "new");
  dir.Write("game/update/staged/other.txt", "new");
  dir.Write("game/data.txt/blocker", "");  // a non-empty folder where the file should go
  WriteRecorder(dir, "game/game.sh");
  std::string caption, text;
  // Takes the text that would otherwise go to a message box. The hook refers to local variables,
  // so it has to be removed before the test returns.
  platform::SetErrorBoxHook([&](const std::string& c, const std::string& t) {
    caption = c;
    text = t;
  });
  // Named strings, because argv points into them and they must live through the call.
  std::string a2 = (folder / "update/staged").string(), a3 = folder.string(), a4 = std::to_string(EndedPid()),
              a5 = (folder / "game.sh").string();
  char* argv[] = {
      const_cast<char*>("q"), const_cast<char*>("--apply-update"), a2.data(), a3.data(), a4.data(), a5.data()};
  // The result is 1 although the other file is copied and the game is started again: one file that
  // could not be replaced is enough.
  EXPECT_EQ(HandleCommandLine(6, argv), 1);
  platform::SetErrorBoxHook(nullptr);
  EXPECT_EQ(caption, "game");
  EXPECT_EQ(text, kNotReplacedText);
  EXPECT_EQ(test::TempDir::Read(folder / "other.txt"), "new");  // the rest was still copied
  EXPECT_EQ(WaitForFile(folder / "started.txt"), folder.string() + " --finish-update\n");
}

// The staged copy of the real program installs itself and starts the installed one again with
// exactly "--finish-update", in the game's folder.
TEST(HandleCommandLine, TheStagedProgramInstallsAndRestarts) {
  test::TempDir dir;
  auto folder = dir.Path() / "game";
  auto staged = folder / "update" / "staged" / "game";
  fs::create_directories(staged);
  std::error_code ec;
  // A hard link avoids copying the program but works only within one file system; when it fails,
  // the file is copied.
  fs::create_hard_link(test::BuiltProgram("quorvane-console"), staged / "quorvane-console", ec);
  if (ec) fs::copy_file(test::BuiltProgram("quorvane-console"), staged / "quorvane-console");
  dir.Write("game/update/staged/game/marker.txt", "1.1");
  dir.Write("game/update/staged/game/levels/new.txt", "level");
  WriteRecorder(dir, "game/update/staged/game/game.sh");
  // Neither a script nor executable, so a started.txt can only come from the staged recorder,
  // which must have replaced this file, with its execute bit, before the restart.
  dir.Write("game/game.sh", "old");
  auto result = test::RunProgram((staged / "quorvane-console").string(),
                                 {"--apply-update", staged.string(), folder.string(), std::to_string(EndedPid()),
                                  (folder / "game.sh").string(), "--extra"},
                                 {"-DISPLAY", "-WAYLAND_DISPLAY"}, staged.string(), 60);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(test::TempDir::Read(folder / "marker.txt"), "1.1");
  EXPECT_EQ(test::TempDir::Read(folder / "levels/new.txt"), "level");
  // The extra argument given above must not be handed on; "--finish-update" is all the restarted
  // program gets.
  EXPECT_EQ(WaitForFile(folder / "started.txt"), folder.string() + " --finish-update\n");
}

TEST(RemoveStagingFolder, DeletesTheTreeAndStopsWhenThereIsNone) {
  test::TempDir dir;
  dir.Write("update/staged/game/file.txt", "x");
  RemoveStagingFolder(dir.Path() / "update");
  EXPECT_FALSE(fs::exists(dir.Path() / "update"));
  RemoveStagingFolder(dir.Path() / "update");  // nothing there: returns after one look
  // Only the staging folder may go, not the folder that holds it.
  EXPECT_TRUE(fs::exists(dir.Path()));
}

}  // namespace
}  // namespace qv::update
