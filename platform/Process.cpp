/*
 * Starts child processes with posix_spawn, looks programs up on PATH and waits for processes to
 * end. RunProcessAndWait collects its child's exit itself, while StartProcess and OpenWebPage
 * return at once and hand the pid to ReapInBackground. WaitForProcessExit only watches a pid and
 * collects nothing, so it also serves for processes that are not children of this one.
 */
#include "platform/Process.h"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/Environment.h"

extern char** environ;

namespace qv::platform {
namespace {

// The pointers borrow the strings' own buffers, so `argv` must outlive the result and stay
// unchanged while it is used. The closing null marks the end of the list for exec.
std::vector<char*> ArgumentPointers(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// Collects a started child's exit in the background so that it never stays a zombie.
void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so only EINTR repeats it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

int RunProcessAndWait(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  auto args = ArgumentPointers(argv);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // WEXITSTATUS lies between 0 and 255, so -1 cannot be mistaken for a real exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ProgramOnPath(const std::string& name) { return !FindOnPath(name).empty(); }

std::filesystem::path FindOnPath(const std::string& name) {
  auto path = GetEnv("PATH");
  if (!path) return {};
  std::stringstream dirs(*path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    // A folder's execute bit means it may be entered, so X_OK alone would accept a folder of that
    // name.
    if (access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return {};
}

bool StartProcess(const std::vector<std::string>& argv, const std::filesystem::path& workDir, std::string* error) {
  if (argv.empty()) {
    if (error) *error = "no program given";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child changes folder before it executes the program, so a relative `argv[0]` is resolved
  // against `workDir`.
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  auto args = ArgumentPointers(argv);
  pid_t pid = 0;
  // glibc reports a failed chdir or exec of the child as posix_spawn's own result.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (error) *error = std::strerror(rc);
    return false;
  }
  ReapInBackground(pid);
  return true;
}

long CurrentProcessId() { return static_cast<long>(getpid()); }

bool WaitForProcessExit(long pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return true;
  // A pidfd becomes readable when its process ends, and waitpid would refuse a pid that is not a
  // child.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return true;  // ESRCH: already gone; anything else: nothing we can wait on
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ended = false;
  for (;;) {
    // The cast drops fractions towards zero: a timeout of 0 gives a few hundred nanoseconds below
    // zero, which count as 0, so the process is still polled once. After EINTR the remainder is
    // computed afresh, so signals do not lengthen the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) {
      ended = true;
      break;
    }
    if (n == 0) break;
    if (errno != EINTR) break;
  }
  close(fd);
  return ended;
}

bool OpenWebPage(const std::string& url) {
  // A page address comes from the network: anything but a web address could make xdg-open run
  // a program or open a local file.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
  if (url.find_first_of("\r\n") != std::string::npos) return false;
  std::vector<std::string> argv = {"xdg-open", url};
  auto args = ArgumentPointers(argv);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, args.data(), environ) != 0) return false;
  ReapInBackground(pid);
  return true;
}

}  // namespace qv::platform
