/*
 * Drives the log through its whole life: lines held in memory before a file is open, the file
 * itself, the collected errors, the fatal dialog and a crash. Log writes each line to the console,
 * and to the file or the early buffer. Errors are also kept for the dialog that ShowFatalError
 * builds. All of this is state of the process, so each test starts and ends with a reset, and a
 * hook catches the dialogs instead of showing them.
 */
#include "app/core/Log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/MessageBox.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

// The hook holds a pointer to the fixture, so TearDown has to remove it before the fixture is
// gone.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogForTests();
    platform::SetErrorBoxHook(
        [this](const std::string& caption, const std::string& text) { dialogs.push_back(caption + "|" + text); });
  }
  void TearDown() override {
    platform::SetErrorBoxHook(nullptr);
    ResetLogForTests();
  }
  // One "caption|text" entry for each dialog shown, in order.
  std::vector<std::string> dialogs;
  test::TempDir dir;
};

TEST_F(LogTest, FormatsConsoleAndFileLines) {
  test::CaptureStderr err;
  // The folder "sub" doesn't exist yet; opening the log has to create it.
  OpenLogFile(dir / "sub/log.txt");
  Log(kLogWarn, "Unknown argument %s", "--frames");
  Log(kLogInfo, "n=%d", 3);
  EXPECT_EQ(err.Text(), "[Quorvane] warn  Unknown argument --frames\n[Quorvane] info  n=3\n");
  EXPECT_EQ(test::TempDir::Read(dir / "sub/log.txt"), "warn  Unknown argument --frames\ninfo  n=3\n");
}

// The limit counts the message alone; the level in front and the line break come on top.
TEST_F(LogTest, LongLineIsCutTo8191Characters) {
  test::CaptureStderr err;
  OpenLogFile(dir / "log.txt");
  Log(kLogInfo, "%s", std::string(9000, 'x').c_str());
  EXPECT_EQ(test::TempDir::Read(dir / "log.txt"), "info  " + std::string(8191, 'x') + "\n");
}

TEST_F(LogTest, EarlyLinesComeFirstAndStopAtTheBufferLimit) {
  test::CaptureStderr err;
  Log(kLogInfo, "first");
  Log(kLogInfo, "second");
  // Fill the early buffer past 65536 bytes with 101-byte file lines; a line is kept while the
  // buffer holds fewer than 65536 bytes, so the last kept one crosses the limit.
  std::string filler(94, 'f');
  // The sizes of the two lines above in the file: 6 characters of level, 5 or 6 of text and a line
  // break.
  size_t held = 12 + 13;
  int kept = 0;
  // From 25 bytes it takes 649 fillers to pass the limit, ending at 25 + 649 * 101 = 65574.
  while (held < kLogEarlyBufferBytes) {
    Log(kLogInfo, "%s", filler.c_str());
    held += 101;
    ++kept;
  }
  Log(kLogInfo, "dropped");
  OpenLogFile(dir / "log.txt");
  Log(kLogInfo, "after");
  std::string file = test::TempDir::Read(dir / "log.txt");
  EXPECT_EQ(file.rfind("info  first\ninfo  second\n", 0), 0u);
  EXPECT_EQ(file.find("dropped"), std::string::npos);
  // A line that no longer fits the buffer is missing from the file only; the console still shows
  // it.
  EXPECT_NE(err.Text().find("[Quorvane] info  dropped\n"), std::string::npos);
  EXPECT_EQ(file.size(), held + std::string("info  after\n").size());
  EXPECT_EQ(file.substr(file.size() - 12), "info  after\n");
  EXPECT_GT(kept, 600);
}

TEST_F(LogTest, ErrorTailKeepsTheNewest3000Characters) {
  test::CaptureStderr err;
  std::string a(2000, 'a'), b(2000, 'b');
  Log(kLogError, "%s", a.c_str());
  Log(kLogWarn, "not an error");
  Log(kLogInfo, "nor this");
  Log(kLogError, "%s", b.c_str());
  // Both errors with their line breaks make 4002 characters, so the oldest 1002 go and 998 of the
  // first text remain.
  std::string expected = std::string(998, 'a') + "\n" + b + "\n";
  EXPECT_EQ(CollectedErrors(), expected);
  EXPECT_EQ(CollectedErrors().size(), kLogErrorTailChars);
}

TEST_F(LogTest, FatalDialogShowsOnceWithErrorsAndLogPath) {
  test::CaptureStderr err;
  OpenLogFile(dir / "log.txt");
  Log(kLogError, "Renderer: shader failed");
  ShowFatalError("The game couldn't open its window.");
  // The second call must add no dialog, so the first reason is the one the player sees.
  ShowFatalError("The game crashed.");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0],
            "Can't run the game|The game couldn't open its window.\n\nRenderer: shader failed\n\n"
            "The full log is in:\n" +
                (dir / "log.txt").string());
}

TEST_F(LogTest, FatalDialogWithoutLogPathEndsAfterTheErrors) {
  test::CaptureStderr err;
  Log(kLogError, "boom");
  ShowFatalError("Failed.");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0], "Can't run the game|Failed.\n\nboom\n\n");
}

TEST_F(LogTest, UnwritableLogFileKeepsTheRunGoing) {
  test::CaptureStderr err;
  test::TempDir blocker;
  blocker.Write("file", "x");
  OpenLogFile(blocker / "file/log.txt");  // a folder that cannot exist: a file stands there
  Log(kLogError, "still logged");
  EXPECT_NE(err.Text().find("[Quorvane] error still logged"), std::string::npos);
  ShowFatalError("msg");
  ASSERT_EQ(dialogs.size(), 1u);
  // The path is named even though the file could not be opened.
  EXPECT_NE(dialogs[0].find("The full log is in:\n" + (blocker / "file/log.txt").string()), std::string::npos);
}

// A crash in a child process: one log line with the signal as the code, then death by the signal.
TEST_F(LogTest, CrashLogsAndDiesByItsSignal) {
#ifdef QV_SANITIZED
  GTEST_SKIP() << "the sanitizers report the deliberate null write before the crash handler sees it";
#endif
  auto logPath = dir / "log.txt";
  // Capturing starts before the fork, so the child inherits the redirected stderr and its output
  // can be read here.
  test::CaptureStderr err;
  pid_t pid = fork();
  if (pid == 0) {
    OpenLogFile(logPath);
    Log(kLogInfo, "before");
    InstallCrashHandler();
    // Volatile keeps the compiler from dropping the write.
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    // Reached only if the write didn't kill the child; the normal exit then fails the signal check
    // below.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // SIGSEGV is signal 11, hence the code 0x0000000b.
  EXPECT_EQ(test::TempDir::Read(logPath), "info  before\nerror The game crashed (exception 0x0000000b).\n");
  std::string console = err.Text();
  EXPECT_NE(console.find("[Quorvane] error The game crashed (exception 0x0000000b).\n"), std::string::npos);
  // With its full stop this text can't match the log line, so it proves a separate message.
  EXPECT_NE(console.find("The game crashed.\n"), std::string::npos);
}

}  // namespace
}  // namespace qv
