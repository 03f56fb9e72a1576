#pragma once
// Processor time of the calling thread: a benchmark on a shared machine reads it beside the wall
// clock, since time spent waiting for a core does not count.
namespace qv::platform {

/// Seconds of processor time the calling thread has used; 0 when the system cannot say.
double ThreadCpuSeconds();

}  // namespace qv::platform
