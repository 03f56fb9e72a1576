#pragma once
// Putting a downloaded update in place. Three runs of the program take part: the old game starts
// the staged copy with "--apply-update" and quits; the staged copy waits for it, copies itself
// over the installed game and starts it with "--finish-update"; that run deletes the "update"
// folder in the background and plays normally.
#include <chrono>
#include <filesystem>
#include <string>

namespace qv::update {

/// Copy attempts per file and the pause after each failed one (about 10 s in all).
inline constexpr int kCopyAttempts = 40;
inline constexpr std::chrono::milliseconds kCopyRetry{250};
/// Longest wait for the old game to end before the copying starts anyway.
inline constexpr std::chrono::milliseconds kOldProcessWait{60000};
/// Shown (warning box, captioned with the executable's name) when some file stayed old.
inline constexpr const char* kNotReplacedText =
    "The update couldn't replace every file. If the game doesn't start, download it again from its page.";

/// Starts <staged>/<exe's file name> with "--apply-update" staged folder pid exe, in the staged
/// folder, without waiting. False with "couldn't start the new version" when it cannot start.
bool Apply(const std::filesystem::path& staged, const std::filesystem::path& folder, const std::filesystem::path& exe,
           std::string* error = nullptr);

/// The update steps of the command line. "--apply-update" with its four values installs the
/// staged tree and returns 0 (every file replaced) or 1; it is refused (1) unless the staged root
/// lies inside <folder>/update/staged and the executable directly in the folder. "--finish-update"
/// starts the clean-up of this executable's own "update" folder and returns -1, as does anything
/// else: the start-up goes on.
int HandleCommandLine(int argc, char** argv);

/// Copies every file and folder of `staged` onto `folder`. Each file is written beside its
/// target under a temporary name and renamed over it (a running program cannot be overwritten
/// in place), keeping the staged file's mode; a file is tried `attempts` times, `retry` apart.
/// True when every file was replaced.
bool InstallTree(const std::filesystem::path& staged, const std::filesystem::path& folder, int attempts,
                 std::chrono::milliseconds retry);

/// Deletes the folder with everything in it, up to 40 times 250 ms apart, until it is gone.
void RemoveStagingFolder(std::filesystem::path folder);

/// A pid as the command line gives it: only a whole positive decimal number counts; 0 otherwise.
long ParsePid(const std::string& text);

}  // namespace qv::update
