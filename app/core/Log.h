#pragma once
// The one log of the program. Any thread may log; every line is flushed at once, to standard
// error as "[Quorvane] <level> <text>" and to log.txt as "<level> <text>", so a crash loses
// nothing. Logging is for events, not per-frame output.
#include <filesystem>
#include <string>

namespace qv {

/// Levels are five characters wide so that lines align.
inline constexpr const char* kLogInfo = "info ";
inline constexpr const char* kLogWarn = "warn ";
inline constexpr const char* kLogError = "error";

/// Longest formatted line in bytes, terminator included; longer text is cut.
inline constexpr size_t kLogLineBytes = 8192;
/// Lines logged before log.txt opens are kept up to this many bytes.
inline constexpr size_t kLogEarlyBufferBytes = 65536;
/// Collected error text for the fatal dialog keeps the newest this many characters.
inline constexpr size_t kLogErrorTailChars = 3000;

void Log(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Opens (truncating) the log file, creating its folders, and writes the lines held so far.
void OpenLogFile(const std::filesystem::path& path);

/// Makes a fatal signal log "The game crashed (exception 0x...)." and tell the player before
/// the process dies by that signal. Not installed in test mode.
void InstallCrashHandler();

/// Shows the one fatal dialog of the process ("Can't run the game"): the message, the collected
/// error lines and where the full log is. Later calls show nothing.
void ShowFatalError(const std::string& message);

/// The error lines collected so far (each followed by a line break).
std::string CollectedErrors();

/// The path last given to OpenLogFile, empty before.
std::filesystem::path LogPath();

/// Puts the log back into its start-of-process state (closes the file, empties the buffers,
/// forgets the dialog). For tests only.
void ResetLogForTests();

}  // namespace qv
