#pragma once
// The self-updater's hand-offs on the command line ("--apply-update", "--finish-update").

namespace qv::update {

/// Reads the process's own command line. A result of 0 or more ends the program at once with
/// that exit code (an update step ran); below 0 the start-up goes on.
int HandleCommandLine();

}  // namespace qv::update
