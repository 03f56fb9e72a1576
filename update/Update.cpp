#include "update/Update.h"

namespace qv::update {

// No update is ever staged by this build, so there is never an update step to run.
int HandleCommandLine() { return -1; }

}  // namespace qv::update
