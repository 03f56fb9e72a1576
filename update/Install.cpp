/*
 * Replaces an installed game with a staged copy, across several runs of the program. Apply starts
 * the staged executable with the paths and its own pid; HandleCommandLine in that new process
 * checks the paths, waits for the pid, runs InstallTree and starts the installed executable, whose
 * own HandleCommandLine launches RemoveStagingFolder. The runs share nothing but the command line,
 * so the argument order in Apply must match the indexes read in HandleCommandLine.
 */
#include "update/Install.h"

#include <climits>
#include <thread>
#include <vector>

#include "app/core/Log.h"
#include "platform/Environment.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"

namespace qv::update {
namespace {

namespace fs = std::filesystem;

// True when path is base itself or lies below it (both already canonical).
bool Inside(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  // Compares whole path components, so "/g/update/staged2" is not inside "/g/update/staged"
  // although the text starts the same.
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

bool ReplaceFile(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // The temporary file sits in the target's own folder so that the rename stays on one file
  // system: "game" is first written as ".game.qv-update".
  fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".qv-update");
  // Overwriting lets a temporary file left by an interrupted run be reused.
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(temporary, fs::status(source, ec).permissions(), ec);
  if (!ec) fs::rename(temporary, target, ec);
  if (!ec) return true;
  fs::remove(temporary, ec);
  return false;
}

}  // namespace

long ParsePid(const std::string& text) {
  // Eighteen digits fit in a 64-bit long, so the sum below can't overflow before the INT_MAX
  // check.
  if (text.empty() || text.size() > 18) return 0;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value > 0 && value <= INT_MAX ? value : 0;
}

// True means only that the new process started; it then waits for this one, whose pid it is given.
bool Apply(const fs::path& staged, const fs::path& folder, const fs::path& exe, std::string* error) {
  fs::path newExe = staged / exe.filename();
  std::vector<std::string> argv = {
      newExe.string(), "--apply-update", staged.string(), folder.string(), std::to_string(platform::CurrentProcessId()),
      exe.string()};
  if (!platform::StartProcess(argv, staged)) {
    if (error) *error = "couldn't start the new version";
    return false;
  }
  Log(kLogInfo, "Update: %s will replace this version when it closes", staged.string().c_str());
  return true;
}

// Walks the staged tree and carries on after a file that can't be replaced, so one stubborn file
// doesn't hold back the rest. Files that exist only in the target folder stay.
bool InstallTree(const fs::path& staged, const fs::path& folder, int attempts, std::chrono::milliseconds retry) {
  bool allReplaced = true;
  std::error_code ec;
  fs::path base = fs::canonical(staged, ec);
  if (ec) return false;
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entryError;
    if (it->is_symlink(entryError)) continue;  // never followed out of the staged tree
    // The path below base is what gets appended to the target: base "/s" and entry "/s/data/a.bin"
    // give "data/a.bin".
    fs::path relative = fs::canonical(it->path(), entryError).lexically_relative(base);
    if (entryError || relative.empty()) continue;
    fs::path target = folder / relative;
    // The iterator yields a folder before its contents, so target folders are created before files
    // are copied into them.
    if (it->is_directory(entryError)) {
      fs::create_directories(target, entryError);
      continue;
    }
    bool replaced = false;
    for (int attempt = 0; attempt < attempts && !replaced; ++attempt) {
      replaced = ReplaceFile(it->path(), target);
      if (!replaced) std::this_thread::sleep_for(retry);
    }
    if (!replaced) {
      Log(kLogWarn, "Update: couldn't replace %s", target.string().c_str());
      allReplaced = false;
    }
  }
  // An iteration error ends the loop early, so it counts as failure even when each file tried was
  // replaced.
  return allReplaced && !ec;
}

int HandleCommandLine(int argc, char** argv) {
  if (argc >= 6 && std::string(argv[1]) == "--apply-update") {
    fs::path staged = argv[2];
    fs::path folder = argv[3];
    fs::path exe = argv[5];
    long pid = ParsePid(argv[4]);
    // Only a tree the updater staged may be copied, and only over the game it came for.
    std::error_code ec;
    fs::path canonicalFolder = fs::canonical(folder, ec);
    fs::path canonicalStaged = ec ? fs::path() : fs::canonical(staged, ec);
    // With folder "/g", the staged root must be "/g/update/staged" or below it, and exe must be an
    // absolute path directly in "/g". The last !ec catches a failure of weakly_canonical.
    bool allowed = !ec && Inside(canonicalStaged, canonicalFolder / "update" / "staged") && exe.is_absolute() &&
                   !exe.filename().empty() && fs::weakly_canonical(exe.parent_path(), ec) == canonicalFolder && !ec;
    if (!allowed) {
      Log(kLogError, "Update: refusing to install %s over %s", staged.string().c_str(), folder.string().c_str());
      return 1;
    }
    // An unusable pid parses to 0 and skips the wait; InstallTree's retries remain.
    if (pid > 0) platform::WaitForProcessExit(pid, kOldProcessWait);
    bool allReplaced = InstallTree(canonicalStaged, canonicalFolder, kCopyAttempts, kCopyRetry);
    if (!allReplaced) platform::ShowErrorBox(exe.stem().string(), kNotReplacedText);
    // Started even after a partial copy, once the error box has been shown.
    platform::StartProcess({exe.string(), "--finish-update"}, canonicalFolder);
    return allReplaced ? 0 : 1;
  }
  if (argc >= 2 && std::string(argv[1]) == "--finish-update") {
    // The program's own path, not argv[0], which whoever starts it chooses.
    fs::path exe = platform::ExecutablePath();
    // Detached so that start-up doesn't wait for the retries; the thread holds its own copy of the
    // path.
    if (!exe.empty()) std::thread(RemoveStagingFolder, exe.parent_path() / "update").detach();
  }
  return -1;
}

void RemoveStagingFolder(fs::path folder) {
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    // Looks at the folder itself rather than trusting remove_all's result; symlink_status doesn't
    // follow a link of that name.
    bool present = fs::exists(fs::symlink_status(folder, ec));
    if (!present || ec) return;
    std::this_thread::sleep_for(kCopyRetry);
  }
}

}  // namespace qv::update
