#pragma once
// Runs a built program with arguments and environment changes and captures what it prints and
// how it ended, for end-to-end tests of the real program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace qv::test {

struct ProgramResult {
  int exitCode = -1;  // exit status, or -1 when it died by a signal or timed out
  int signal = 0;     // the signal that ended it, 0 when it exited
  bool timedOut = false;
  std::string output;  // standard output and standard error together
};

/// Path of a program built by this project (bin/<name>).
inline std::string BuiltProgram(const std::string& name) { return std::string(QV_TEST_BINARY_DIR) + "/bin/" + name; }

/// Called with every complete line the program prints, while it runs (without the newline).
using OutputLineHandler = std::function<void(const std::string& line)>;

/// `env` entries "NAME=value" are set in the child; "-NAME" removes NAME. `workDir` empty keeps
/// the current folder. `onLine`, when set, sees each line as it arrives, so a test can answer
/// what the program asks for (a key press, say) while it runs.
inline ProgramResult RunProgram(const std::string& exe, const std::vector<std::string>& args,
                                const std::vector<std::string>& env = {}, const std::string& workDir = {},
                                int timeoutSeconds = 120, const OutputLineHandler& onLine = {}) {
  ProgramResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    for (const auto& e : env) {
      if (!e.empty() && e[0] == '-') {
        unsetenv(e.c_str() + 1);
      } else {
        putenv(const_cast<char*>(e.c_str()));
      }
    }
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char buffer[4096];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    const size_t lineStart = result.output.rfind('\n') + 1;  // 0 when there is none yet
    result.output.append(buffer, static_cast<size_t>(n));
    if (!onLine) continue;
    for (size_t at = lineStart, end; (end = result.output.find('\n', at)) != std::string::npos; at = end + 1) {
      onLine(result.output.substr(at, end - at));
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

/// Runs the built quorvane-console as a player would, with its per-game data (log, settings) kept
/// in `dataDir`, which is also the working folder; `env` adds to or removes from the environment
/// as for RunProgram.
inline ProgramResult RunGame(const std::string& dataDir, const std::vector<std::string>& args,
                             std::vector<std::string> env = {}, int timeoutSeconds = 120,
                             const OutputLineHandler& onLine = {}, const std::string& exe = {}) {
  env.insert(env.begin(), "APPDATA=" + dataDir);
  return RunProgram(exe.empty() ? BuiltProgram("quorvane-console") : exe, args, env, dataDir, timeoutSeconds, onLine);
}

/// The number a script printed after `label` (its line "lua: <label>  <number>"), NaN when the
/// line is missing.
inline double PrintedNumber(const std::string& output, const std::string& label) {
  const auto at = output.find("lua: " + label + "  ");
  if (at == std::string::npos) return std::nan("");
  return std::strtod(output.c_str() + at + label.size() + 7, nullptr);
}

}  // namespace qv::test
