#pragma once
// Texture cache files (".qvcache") described field by field, for the tests, the fuzz replay and
// the benchmarks: any field can be broken on purpose, and the blocks are recognisable filler
// (nothing here compresses; only a driver can, see the cooker).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scene/import/TextureCache.h"

namespace qv::test {

struct CacheLevel {
  uint32_t width = 1, height = 1;
  /// Default: the right size. The data written is always the right size (none for a level too
  /// large to be real, so that a broken side never makes the writer allocate gigabytes).
  std::optional<uint32_t> byteCount;
};

struct CacheEntry {
  uint32_t image = 0;
  uint8_t srgb = 0;
  std::vector<CacheLevel> levels;
  std::optional<uint32_t> levelCount;  ///< default: levels.size()
};

struct CacheLayout {
  std::string magic = "QVC1";
  uint32_t version = 1;
  std::optional<uint64_t> hash;  ///< default: the level's
  std::vector<CacheEntry> entries;
  std::optional<uint32_t> entryCount;  ///< default: entries.size()
};

/// The full mip chain of a size, down to 1 x 1.
inline std::vector<CacheLevel> CacheChain(uint32_t width, uint32_t height) {
  std::vector<CacheLevel> levels{{width, height}};
  while (width > 1 || height > 1) {
    width = std::max(1u, width / 2);
    height = std::max(1u, height / 2);
    levels.push_back({width, height});
  }
  return levels;
}

inline void PutCacheU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

/// The file's bytes for a level whose hash is `levelHash`; level l of entry e is filled with the
/// byte e * 16 + l. `entryEnds` receives the offset just past each entry.
inline std::string CacheBytes(const CacheLayout& layout, uint64_t levelHash, std::vector<size_t>* entryEnds = nullptr) {
  std::string out = layout.magic;
  PutCacheU32(out, layout.version);
  const uint64_t hash = layout.hash.value_or(levelHash);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(hash >> (8 * i)));
  PutCacheU32(out, layout.entryCount.value_or(static_cast<uint32_t>(layout.entries.size())));
  for (size_t e = 0; e < layout.entries.size(); ++e) {
    const CacheEntry& entry = layout.entries[e];
    PutCacheU32(out, entry.image);
    out.push_back(static_cast<char>(entry.srgb));
    PutCacheU32(out, entry.levelCount.value_or(static_cast<uint32_t>(entry.levels.size())));
    for (size_t l = 0; l < entry.levels.size(); ++l) {
      const CacheLevel& level = entry.levels[l];
      const uint64_t size = cook::BptcLevelBytes(level.width, level.height);
      PutCacheU32(out, level.width);
      PutCacheU32(out, level.height);
      PutCacheU32(out, level.byteCount.value_or(static_cast<uint32_t>(size)));
      out.append(size <= 64u << 20 ? size : 0, static_cast<char>(e * 16 + l));
    }
    if (entryEnds) entryEnds->push_back(out.size());
  }
  return out;
}

}  // namespace qv::test
