#pragma once
// An X server (Xvfb) of one test's own. Display tests share one server when they run at the same
// time, and there a key event goes to whichever window has the focus, and every new window takes
// it: a test that presses keys (xdotool) runs its program here, so its keys reach only that program
// and no other test's window steals them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace qv::test {

class PrivateDisplay {
 public:
  /// Starts the server on a free display number (Xvfb picks it and reports it), with one
  /// 1280 x 1024 screen of 24-bit colour; waits at most `startSeconds` for it.
  explicit PrivateDisplay(int startSeconds = 30) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The write end stays open across exec (a copy without close-on-exec) for the number.
      const int reportFd = dup(fds[1]);
      const std::string fd = std::to_string(reportFd);
      const int devNull = open("/dev/null", O_WRONLY);
      dup2(devNull, 1);
      dup2(devNull, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(startSeconds);
    std::string number;
    while (pid_ > 0 && number.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[16];
      const ssize_t n = read(fds[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      number.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') != std::string::npos) name_ = ":" + number.substr(0, number.find('\n'));
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  ~PrivateDisplay() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  /// False when the server did not start (no Xvfb, or it did not report within the time).
  bool Ok() const { return !name_.empty(); }
  /// The display's name, ":N".
  const std::string& Name() const { return name_; }
  /// The environment entry that points a program at this display, for RunProgram.
  std::string Env() const { return "DISPLAY=" + name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace qv::test
