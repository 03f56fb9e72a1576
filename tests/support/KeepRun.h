#pragma once
// Program tests keep what a person should look at: with QV_KEEP_SHOTS=folder a run's pictures
// (every .png in its game folder) and its output ("<test name>[_<run>].log") are copied there;
// without it nothing is kept.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace qv::test {

/// `run` names one of several runs of a test.
inline void KeepRun(const TempDir& game, const std::string& output, const std::string& run = {}) {
  const char* keep = std::getenv("QV_KEEP_SHOTS");
  if (!keep) return;
  namespace fs = std::filesystem;
  const std::string name =
      ::testing::UnitTest::GetInstance()->current_test_info()->name() + (run.empty() ? "" : "_" + run);
  std::ofstream(fs::path(keep) / (name + ".log")) << output;
  for (const auto& entry : fs::directory_iterator(game.Path())) {
    if (entry.path().extension() == ".png")
      fs::copy_file(entry.path(), fs::path(keep) / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
}

}  // namespace qv::test
