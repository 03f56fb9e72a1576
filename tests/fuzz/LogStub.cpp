// The readers under fuzzing report bad input through the log; the replays and the fuzzer keep
// no log, so every line goes nowhere (the program's log would open files and install handlers).
#include "app/core/Log.h"

namespace qv {
void Log(const char*, const char*, ...) {}
}  // namespace qv
