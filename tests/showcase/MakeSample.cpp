// Writes the made files of the sample game (its level, sound and textures) from the game's Lua
// scripts: build/bin/quorvane-sample [FOLDER] (default examples/sample). Run it after editing a
// script or tests/support/SampleGame.h, and commit what it writes.
#include <cstdio>
#include <stdexcept>

#include "tests/support/SampleGame.h"

int main(int argc, char** argv) {
  std::filesystem::path folder = argc > 1 ? argv[1] : "examples/sample";
  try {
    qv::test::WriteSampleFiles(folder, qv::test::MakeSampleFiles(folder));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvane-sample: %s\n", e.what());
    return 1;
  }
  std::printf("Wrote the sample game's level, sound and textures into %s\n", folder.string().c_str());
  return 0;
}
