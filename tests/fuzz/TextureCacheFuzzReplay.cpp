// Loads mutations of a valid texture cache file for a fixed time (built with AddressSanitizer and
// UBSan where the compiler has them): the cache comes from disk, so no damage may crash the
// reader, make it allocate what a count claims, or hand the importer a chain that is not one.
//   texture_cache_fuzz_replay [--seconds N] [--seed S]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "scene/import/TextureCache.h"
#include "tests/support/CacheFile.h"

namespace {

/// A cache as the cooker writes it: image 0 as data and as colour, image 1 as data.
std::string ValidCache(uint64_t hash) {
  qv::test::CacheLayout layout;
  layout.entries = {
      {0, 0, qv::test::CacheChain(8, 4)}, {0, 1, qv::test::CacheChain(8, 4)}, {1, 0, qv::test::CacheChain(16, 16)}};
  return qv::test::CacheBytes(layout, hash);
}

const uint32_t kEdges[] = {0, 1, 2, 3, 4, 15, 16, 17, 32, 33, 16384, 16385, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};

std::string Mutate(std::string s, std::mt19937_64& rng) {
  const std::string header = s.substr(0, 16);
  const int steps = 1 + static_cast<int>(rng() % 3);
  for (int k = 0; k < steps && !s.empty(); ++k) {
    switch (rng() % 5) {
      case 0:  // flip a byte
        s[rng() % s.size()] ^= static_cast<char>(1 + rng() % 255);
        break;
      case 1:  // cut the tail
        s.resize(rng() % s.size());
        break;
      case 2: {  // duplicate a slice
        const size_t a = rng() % s.size(), n = std::min<size_t>(rng() % 48, s.size() - a);
        s.insert(rng() % s.size(), s.substr(a, n));
        break;
      }
      case 3:  // erase a slice
        s.erase(rng() % s.size(), rng() % 16);
        break;
      default: {  // an edge value over any 4 bytes (counts, sizes, indices)
        const size_t at = rng() % s.size();
        const uint32_t v = kEdges[rng() % std::size(kEdges)];
        for (size_t i = 0; i < 4 && at + i < s.size(); ++i) s[at + i] = static_cast<char>(v >> (8 * i));
        break;
      }
    }
  }
  // Mostly keep the header, so that the mutations reach the entries behind the hash check.
  if (rng() % 8 != 0 && s.size() >= 16) s.replace(0, 16, header);
  return s;
}

/// What the importer relies on: every stored chain is a real one.
bool ChainsAreSound(const qv::CookedTextures& cooked) {
  for (const auto& [key, levels] : cooked) {
    if (key.first < 0 || levels.empty() || levels.size() > qv::cook::kMaxCachedLevels) return false;
    for (size_t l = 0; l < levels.size(); ++l) {
      const auto& level = levels[l];
      if (level.width < 1 || level.height < 1 || level.width > 16384 || level.height > 16384) return false;
      if (l > 0 && (level.width != std::max(1, levels[l - 1].width / 2) ||
                    level.height != std::max(1, levels[l - 1].height / 2)))
        return false;
      if (level.bytes.size() !=
          qv::cook::BptcLevelBytes(static_cast<uint32_t>(level.width), static_cast<uint32_t>(level.height)))
        return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  uint64_t seed = std::random_device{}();
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds"))
      seconds = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--seed"))
      seed = std::strtoull(argv[++i], nullptr, 10);
  }
  const auto dir = std::filesystem::temp_directory_path() / ("qv-cache-fuzz-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string level = (dir / "level.glb").string();
  std::ofstream(level, std::ios::binary) << "a level file";
  const std::string cachePath = qv::cook::CachePath(level);
  const std::string valid = ValidCache(qv::cook::LevelHash(level));

  std::printf("texture cache fuzz replay: seed %llu, %.1f s\n", static_cast<unsigned long long>(seed), seconds);
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t cases = 0;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    const std::string input = cases == 0 ? valid : Mutate(valid, rng);
    std::ofstream(cachePath, std::ios::binary | std::ios::trunc) << input;
    qv::CookedTextures cooked;
    const bool ok = qv::cook::LoadCache(level, cooked);
    if (!ChainsAreSound(cooked) || (cases == 0 && (!ok || cooked.size() != 3))) {
      std::ofstream(dir.string() + "-failure.qvcache", std::ios::binary) << input;
      std::printf("texture cache fuzz replay: unsound result, input kept as %s-failure.qvcache\n", dir.c_str());
      status = 1;
      break;
    }
    ++cases;
  }
  std::filesystem::remove_all(dir);
  if (status == 0) std::printf("texture cache fuzz replay: %zu cases, no fault\n", cases);
  return status;
}
