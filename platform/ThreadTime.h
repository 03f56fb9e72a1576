#pragma once
// Processor time of the calling thread, for figures that must not count the time other programs
// (or other threads of this one) ran on a shared machine.

namespace qv::platform {

/// Seconds of processor time the calling thread has used; only differences mean anything.
double ThreadCpuSeconds();

/// Seconds of processor time all threads of this process have used; only differences mean
/// anything.
double ProcessCpuSeconds();

}  // namespace qv::platform
