/*
 * Reads the thread's or the whole process's processor clock through one helper that joins seconds
 * and nanoseconds into a double.
 */
#include "platform/ThreadTime.h"

#include <time.h>

namespace qv::platform {
namespace {

double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

double ThreadCpuSeconds() { return Seconds(CLOCK_THREAD_CPUTIME_ID); }

double ProcessCpuSeconds() { return Seconds(CLOCK_PROCESS_CPUTIME_ID); }

}  // namespace qv::platform
