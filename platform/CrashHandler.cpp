#include "platform/CrashHandler.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qv::platform {
namespace {

CrashCallback g_callback = nullptr;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void OnFatalSignal(int signalNumber) {
  if (g_callback) g_callback(signalNumber);
  // SA_RESETHAND restored the default action; raising again ends the process by this signal.
  raise(signalNumber);
}

}  // namespace

void WriteAll(int fd, const char* data, unsigned long size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<unsigned long>(n);
  }
}

void InstallCrashHandler(CrashCallback callback) {
  g_callback = callback;
  // A stack overflow leaves no room for the handler on the faulting stack.
  static char* alternateStack = nullptr;
  if (!alternateStack) {
    constexpr size_t kStackSize = 64 * 1024;
    alternateStack = static_cast<char*>(std::malloc(kStackSize));
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = kStackSize;
    sigaltstack(&stack, nullptr);
  }
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaction(sig, &action, nullptr);
}

}  // namespace qv::platform
