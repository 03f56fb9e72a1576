// libFuzzer entry for the glTF reader (built by clang only; see tests/fuzz/CMakeLists.txt and
// scripts/fuzz-gltf).
#include "tests/fuzz/GltfFuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::RunGltfCase(data, size);
  return 0;
}
