// Runs the glTF reader over mutations of its seed corpus for a fixed time: the fuzz test every
// build can run (built with AddressSanitizer and UBSan where the compiler has them).
//   gltf_fuzz_replay [--seconds N] [--seed S]   mutate and run for N seconds (default 3)
//   gltf_fuzz_replay --write-corpus DIR         write the seed files for libFuzzer
//   gltf_fuzz_replay FILE...                    run the given files once (crash reproduction)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/GltfFuzzCase.h"

namespace {

/// Numbers that sit on the edges the reader checks.
const char* const kEdgeNumbers[] = {"-1",
                                    "0",
                                    "1",
                                    "3",
                                    "4",
                                    "255",
                                    "256",
                                    "65535",
                                    "4294967295",
                                    "4294967296",
                                    "18446744073709551615",
                                    "9223372036854775807",
                                    "1e300",
                                    "-1e300",
                                    "2.5",
                                    "16777217"};

/// Replaces one number literal of JSON text (found from a random position) with an edge number.
bool MutateNumber(std::string& s, std::mt19937_64& rng) {
  if (s.empty()) return false;
  size_t start = rng() % s.size();
  size_t i = s.find_first_of("0123456789", start);
  if (i == std::string::npos) return false;
  size_t begin = i;
  while (begin > 0 &&
         (std::isdigit(static_cast<unsigned char>(s[begin - 1])) || s[begin - 1] == '-' || s[begin - 1] == '.'))
    --begin;
  size_t end = s.find_first_not_of("0123456789.eE+-", i);
  if (end == std::string::npos) end = s.size();
  s.replace(begin, end - begin, kEdgeNumbers[rng() % std::size(kEdgeNumbers)]);
  return true;
}

std::string Mutate(std::string s, std::mt19937_64& rng) {
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < steps; ++k) {
    switch (rng() % 6) {
      case 0:  // flip a byte
        if (!s.empty()) s[rng() % s.size()] ^= static_cast<char>(1 + rng() % 255);
        break;
      case 1:  // cut the tail
        if (!s.empty()) s.resize(rng() % s.size());
        break;
      case 2:  // duplicate a slice
        if (!s.empty()) {
          size_t a = rng() % s.size(), n = std::min<size_t>(rng() % 64, s.size() - a);
          s.insert(rng() % s.size(), s.substr(a, n));
        }
        break;
      case 3:  // erase a slice
        if (!s.empty()) {
          size_t a = rng() % s.size();
          s.erase(a, rng() % 16);
        }
        break;
      default:  // edge numbers where the JSON has numbers (GLB headers included)
        MutateNumber(s, rng);
        break;
    }
  }
  return s;
}

void Run(const std::string& bytes) {
  qv::fuzz::RunGltfCase(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  uint64_t seed = std::random_device{}();
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--write-corpus") && i + 1 < argc) {
      std::filesystem::path dir = argv[++i];
      std::filesystem::create_directories(dir);
      auto seeds = qv::fuzz::GltfSeedCorpus();
      for (size_t k = 0; k < seeds.size(); ++k)
        std::ofstream(dir / ("seed-" + std::to_string(k)), std::ios::binary) << seeds[k];
      return 0;
    } else {
      files.push_back(argv[i]);
    }
  }
  if (!files.empty()) {
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      Run(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    return 0;
  }

  // The seed is printed so that a failure can be replayed with --seed.
  std::printf("glTF fuzz replay: seed %llu, %.1f s\n", static_cast<unsigned long long>(seed), seconds);
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  auto corpus = qv::fuzz::GltfSeedCorpus();
  for (const auto& s : corpus) Run(s);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t cases = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string input = Mutate(corpus[rng() % corpus.size()], rng);
    Run(input);
    ++cases;
    // Keep some interesting mutants as new starting points, bounded.
    if (rng() % 64 == 0 && corpus.size() < 256) corpus.push_back(std::move(input));
  }
  std::printf("glTF fuzz replay: %zu cases, no fault\n", cases);
  return 0;
}
