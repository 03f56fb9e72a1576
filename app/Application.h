#pragma once
// One run of the game: owns every service, starts, runs frames and shuts down.
#include "app/AppOptions.h"

namespace qv {

class Application {
 public:
  /// Runs the game with these options and returns the process exit code.
  int Run(const AppOptions& options);

 private:
  AppOptions options_;
};

}  // namespace qv
