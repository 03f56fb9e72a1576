// Writes the showcase level: build/bin/quorvane-showcase [FOLDER], then
// build/bin/quorvane-console FOLDER/showcase.gltf.
#include <cstdio>

#include "tests/support/ShowcaseLevel.h"

int main(int argc, char** argv) {
  std::filesystem::path folder = argc > 1 ? argv[1] : "showcase";
  auto path = qv::test::WriteShowcase(folder);
  std::printf("Wrote %s\n", path.string().c_str());
  return 0;
}
