#pragma once
// Child processes, started from an argument vector (never through a shell).
#include <string>
#include <vector>

namespace qv::platform {

/// Starts `argv[0]` (searched on PATH) with the given arguments and waits for it.
/// Returns its exit status, or -1 when it could not be started or died by a signal.
int RunProcessAndWait(const std::vector<std::string>& argv);

/// True when an executable of that name is on PATH.
bool ProgramOnPath(const std::string& name);

}  // namespace qv::platform
