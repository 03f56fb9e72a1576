#pragma once
// Child processes, started from an argument vector (never through a shell).
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::platform {

/// Starts `argv[0]` (searched on PATH) with the given arguments and waits for it.
/// Returns its exit status, or -1 when it could not be started or died by a signal.
int RunProcessAndWait(const std::vector<std::string>& argv);

/// True when an executable of that name is on PATH.
bool ProgramOnPath(const std::string& name);

/// The first executable file of that name in the folders of PATH (empty entries skipped), as
/// PATH names it; empty when there is none.
std::filesystem::path FindOnPath(const std::string& name);

/// Starts the program at the path `argv[0]` (not searched on PATH) with these arguments, this
/// process's environment and `workDir` as its working folder, and does not wait for it: a
/// background thread collects its exit so it never lingers as a zombie. The child inherits no
/// descriptor opened with O_CLOEXEC. False (with the system's message in `error`) when it
/// could not be started, also when the program cannot be executed.
bool StartProcess(const std::vector<std::string>& argv, const std::filesystem::path& workDir,
                  std::string* error = nullptr);

/// This process's identifier.
long CurrentProcessId();

/// Waits until the process `pid` has ended, at most `timeout`. True when it ended (or was already
/// gone); false on time-out. Only a positive pid is waited for: 0 and negative values would name
/// process groups, so they return true at once.
bool WaitForProcessExit(long pid, std::chrono::milliseconds timeout);

/// Opens a web page in the player's browser (xdg-open, without waiting). Only http:// and
/// https:// addresses are opened; anything else returns false and runs nothing.
bool OpenWebPage(const std::string& url);

}  // namespace qv::platform
