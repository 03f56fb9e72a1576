#include "app/Application.h"

#include "app/Log.h"

namespace qv {

int Application::Run(const AppOptions& options) {
  options_ = options;
  Log(kLogInfo, "Quorvane: no window or renderer in this build yet; nothing to run");
  return 0;
}

}  // namespace qv
