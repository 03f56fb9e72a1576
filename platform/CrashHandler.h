#pragma once
// Turns a fatal signal into one log line and a message before the process dies by that signal.

namespace qv::platform {

/// Called on the crashing thread, on an alternate stack, with the signal number. It may only
/// do async-signal-safe work: no locks, no allocation, no stdio.
using CrashCallback = void (*)(int signalNumber);

/// Installs the callback for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. After the callback the
/// signal's default action runs again, so the process ends the usual way (and a core or a
/// debugger still sees the real fault).
void InstallCrashHandler(CrashCallback callback);

/// write(2) of a whole buffer, retried on EINTR; async-signal-safe.
void WriteAll(int fd, const char* data, unsigned long size);

}  // namespace qv::platform
