#pragma once
// One fuzz case for the glTF reader, shared by the libFuzzer target and the replay test: parse
// the bytes, load buffers, then touch everything a loader touches (accessor elements, image
// bytes, the node tree, extras). Any out-of-bounds read, crash or hang is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::fuzz {

void RunGltfCase(const uint8_t* data, size_t size);

/// Valid and broken glTF and GLB files (data URIs only: a fuzz case has no folder) that the
/// fuzzers start from.
std::vector<std::string> GltfSeedCorpus();

}  // namespace qv::fuzz
