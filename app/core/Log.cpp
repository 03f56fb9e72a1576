/*
 * Formats log lines and writes them to standard error and, once a file is open, to that file too.
 * Until then lines gather in a buffer that opening the file empties into it. Error lines are also
 * collected for the fatal dialog. One mutex guards the file, path and buffers; the crash path
 * cannot wait for it, so it works from separate copies of the descriptor and path. A single atomic
 * flag, shared by the crash path and the dialog, lets only the first of them tell the player.
 */
#include "app/core/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/CrashHandler.h"
#include "platform/MessageBox.h"

namespace qv {
namespace {

struct LogState {
  std::mutex mutex;
  int fileFd = -1;
  std::filesystem::path path;
  std::string earlyBuffer;
  std::string errors;
  std::atomic<bool> dialogShown{false};
};

LogState& State() {
  // Built on first use, so a log call made while other globals are still being initialised finds
  // it ready.
  static LogState state;
  return state;
}

// The crash handler may not take the mutex, so it reads these copies, kept up to date under it.
std::atomic<int> g_crashFileFd{-1};
char g_crashLogPath[4096] = {};

void WriteString(int fd, const std::string& text) { platform::WriteAll(fd, text.data(), text.size()); }

size_t SafeLength(const char* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Signal-safe: builds "The game crashed (exception 0x0000000b)." in a stack buffer.
void OnCrash(int signalNumber) {
  static const char kPrefix[] = "The game crashed (exception 0x";
  static const char kSuffix[] = ").";
  // Holds 30 characters of prefix, 8 hex digits, 2 of suffix and a line break: 41 bytes. No
  // terminator is needed, since the length is passed along.
  char text[64];
  size_t n = 0;
  for (const char* p = kPrefix; *p; ++p) text[n++] = *p;
  unsigned long code = static_cast<unsigned long>(signalNumber);
  // Takes four bits at a time from the top: signal 11 gives seven zeros, then b.
  for (int shift = 28; shift >= 0; shift -= 4) text[n++] = "0123456789abcdef"[(code >> shift) & 0xF];
  for (const char* p = kSuffix; *p; ++p) text[n++] = *p;
  text[n++] = '\n';

  platform::WriteAll(2, "[Quorvane] error ", 17);
  platform::WriteAll(2, text, n);
  int fd = g_crashFileFd.load();
  if (fd >= 0) {
    platform::WriteAll(fd, "error ", 6);
    platform::WriteAll(fd, text, n);
    fsync(fd);
  }
  // The dialog of a crash: a blocking GUI call is not possible from a signal handler, so the
  // message goes to standard error, once per process like every fatal dialog.
  if (!State().dialogShown.exchange(true)) {
    static const char kDialog[] = "Can't run the game\nThe game crashed.\n\n";
    platform::WriteAll(2, kDialog, sizeof(kDialog) - 1);
    if (g_crashLogPath[0]) {
      static const char kWhere[] = "The full log is in:\n";
      platform::WriteAll(2, kWhere, sizeof(kWhere) - 1);
      platform::WriteAll(2, g_crashLogPath, SafeLength(g_crashLogPath));
      platform::WriteAll(2, "\n", 1);
    }
  }
}

}  // namespace

void Log(const char* level, const char* format, ...) {
  char text[kLogLineBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);

  std::string consoleLine = std::string("[Quorvane] ") + level + " " + text + "\n";
  std::string fileLine = std::string(level) + " " + text + "\n";

  auto& state = State();
  std::lock_guard lock(state.mutex);
  WriteString(2, consoleLine);
  if (state.fileFd >= 0) {
    WriteString(state.fileFd, fileLine);
  } else if (state.earlyBuffer.size() < kLogEarlyBufferBytes) {
    // The limit is tested before appending, so the last line accepted goes in whole even if it
    // passes the limit.
    state.earlyBuffer += fileLine;
  }
  // The first letter alone decides: of the three levels only "error" starts with e.
  if (level[0] == 'e') {
    state.errors += text;
    state.errors += '\n';
    if (state.errors.size() > kLogErrorTailChars) {
      // Drops the oldest text: at 3100 characters the first 100 go, which may cut a line in the
      // middle.
      state.errors.erase(0, state.errors.size() - kLogErrorTailChars);
    }
  }
}

void OpenLogFile(const std::filesystem::path& path) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  if (state.fileFd >= 0) {
    // Withdrawn before the close, so that a crash in between cannot write to a closed or reused
    // descriptor.
    g_crashFileFd.store(-1);
    close(state.fileFd);
    state.fileFd = -1;
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  state.path = path;
  std::snprintf(g_crashLogPath, sizeof(g_crashLogPath), "%s", path.c_str());
  state.fileFd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (state.fileFd >= 0) {
    WriteString(state.fileFd, state.earlyBuffer);
    state.earlyBuffer.clear();
    state.earlyBuffer.shrink_to_fit();
    // Published only after the held lines are written, so a crash message follows them in the
    // file.
    g_crashFileFd.store(state.fileFd);
  }
}

void InstallCrashHandler() { platform::InstallCrashHandler(OnCrash); }

void ShowFatalError(const std::string& message) {
  auto& state = State();
  // Test and set in one step: of two threads failing together, just one goes on.
  if (state.dialogShown.exchange(true)) return;
  std::string text = message + "\n\n";
  std::filesystem::path logPath;
  {
    // Released before the box appears, so other threads can keep logging meanwhile.
    std::lock_guard lock(state.mutex);
    if (!state.errors.empty()) text += state.errors + "\n";
    logPath = state.path;
  }
  if (!logPath.empty()) text += "The full log is in:\n" + logPath.string();
  platform::ShowErrorBox("Can't run the game", text);
}

std::string CollectedErrors() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  return state.errors;
}

std::filesystem::path LogPath() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  return state.path;
}

void ResetLogForTests() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  if (state.fileFd >= 0) close(state.fileFd);
  state.fileFd = -1;
  g_crashFileFd.store(-1);
  g_crashLogPath[0] = 0;
  state.path.clear();
  state.earlyBuffer.clear();
  state.errors.clear();
  state.dialogShown.store(false);
}

}  // namespace qv
