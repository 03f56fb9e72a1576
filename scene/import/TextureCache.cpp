/*
 * Finds a level's texture cache, checks that it belongs to the level file as it is now, and reads
 * its mip chains into a map. LoadCache works from cheap checks to costly ones: file present,
 * magic, version, then the hash of the whole level file, and only then the entries. All reads go
 * through one CacheReader, which counts down the bytes left, so fields must be read in exactly the
 * order they were written. ReadLevel checks each mip level against the one before it.
 * MaterialImagePairs works on the glTF document instead and lists which textures a cache should
 * hold.
 */
#include "scene/import/TextureCache.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/core/Log.h"

namespace qv::cook {
namespace {

/// Reads the cache file front to back, never past its end: every read first checks the bytes
/// left, so a count in the file can never ask for more memory than the file holds.
class CacheReader {
 public:
  CacheReader(std::ifstream& in, uint64_t size) : in_(in), left_(size) {}

  uint64_t Left() const { return left_; }

  // The count drops only after a full read. A file that shrank after its size was taken still
  // fails here, through the stream.
  bool Bytes(void* out, uint64_t count) {
    if (count > left_) return false;
    if (count > 0 && !in_.read(static_cast<char*>(out), static_cast<std::streamsize>(count))) return false;
    left_ -= count;
    return true;
  }

  template <typename T>
  bool Little(T& value) {
    uint8_t bytes[sizeof(T)];
    if (!Bytes(bytes, sizeof(T))) return false;
    value = 0;
    // Assembling byte by byte gives the same value on any host: 2C 01 00 00 becomes 300. The cast
    // to T comes before the shift because a promoted byte is only an int, too narrow for the upper
    // half of a 64-bit value.
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(bytes[i]) << (8 * i);
    return true;
  }

 private:
  std::ifstream& in_;
  uint64_t left_;
};

bool ValidSide(uint32_t side) { return side >= 1 && side <= kMaxCachedSide; }

constexpr const char* kCutShort = "the file ends early";

/// Reads one level; `previous` is the level before it in the chain, or null for the first. On
/// failure `why` says what was wrong with it.
bool ReadLevel(CacheReader& reader, const TextureMipLevel* previous, TextureMipLevel& level, std::string& why) {
  uint32_t width = 0, height = 0, byteCount = 0;
  if (!reader.Little(width) || !reader.Little(height) || !reader.Little(byteCount)) {
    why = kCutShort;
    return false;
  }
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  if (!ValidSide(width) || !ValidSide(height)) {
    why = "a mip level of " + size + " pixels";
    return false;
  }
  // Sides halve rounding down and stop at 1, so 5 x 3 must be followed by 2 x 1 and then 1 x 1.
  if (previous && (width != static_cast<uint32_t>(std::max(1, previous->width / 2)) ||
                   height != static_cast<uint32_t>(std::max(1, previous->height / 2)))) {
    why = "a mip level of " + size + " pixels after one of " + std::to_string(previous->width) + " x " +
          std::to_string(previous->height);
    return false;
  }
  if (byteCount != BptcLevelBytes(width, height)) {
    why = "a mip level of " + size + " pixels with " + std::to_string(byteCount) + " bytes instead of " +
          std::to_string(BptcLevelBytes(width, height));
    return false;
  }
  level.width = static_cast<int>(width);
  level.height = static_cast<int>(height);
  level.bytes.resize(byteCount);
  if (reader.Bytes(level.bytes.data(), byteCount)) return true;
  why = kCutShort;
  return false;
}

}  // namespace

std::string CachePath(const std::string& levelPath) {
  // Only the extension changes, so a.gltf and a.glb in one folder share a.qvcache; the level hash
  // tells whose it is.
  return std::filesystem::path(levelPath).replace_extension(".qvcache").string();
}

uint64_t LevelHash(const std::string& path) {
  uint64_t hash = kLevelHashBasis;
  std::ifstream in(path, std::ios::binary);
  if (!in) return hash;
  std::vector<char> chunk(65536);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count: 70000 bytes are hashed as 65536 and then 4464 before the loop ends.
    const std::streamsize n = in.gcount();
    for (std::streamsize i = 0; i < n; ++i) {
      // Where char is signed, a byte above 127 would sign-extend and flip the hash's upper bits
      // without this cast.
      hash ^= static_cast<uint8_t>(chunk[static_cast<size_t>(i)]);
      hash *= kLevelHashPrime;
    }
  }
  return hash;
}

std::vector<CookedKey> MaterialImagePairs(const gltf::Document& doc) {
  // The set drops duplicates and sorts by image, then false before true. Image 3 used as both
  // normal map and base colour gives (3, false) and (3, true), two separate textures.
  std::set<CookedKey> pairs;
  auto add = [&](const gltf::TextureRef& reference, bool srgb) {
    // A reference that is present must hold a valid index into doc.textures, since the next line
    // uses it directly.
    if (!reference.Present()) return;
    const int image = doc.textures[reference.texture].source;
    if (image != gltf::kNone) pairs.emplace(image, srgb);
  };
  for (const gltf::Material& material : doc.materials) {
    add(material.baseColorTexture, true);
    add(material.metallicRoughnessTexture, false);
    add(material.normalTexture, false);
    add(material.occlusionTexture, false);
    add(material.emissiveTexture, true);
  }
  return {pairs.begin(), pairs.end()};
}

uint64_t BptcLevelBytes(uint32_t width, uint32_t height) {
  // Rounds each side up to whole blocks: 5 x 3 pixels take 2 x 1 blocks, 32 bytes. Widening first
  // keeps the + 3 from wrapping.
  return ((static_cast<uint64_t>(width) + 3) / 4) * ((static_cast<uint64_t>(height) + 3) / 4) * 16;
}

bool LoadCache(const std::string& levelPath, CookedTextures& out) {
  out.clear();
  const std::filesystem::path path = CachePath(levelPath);
  std::error_code ec;
  // The error_code overloads report failure through ec instead of throwing, so an unreadable path
  // ends as no cache.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return false;
  // A cache that exists but cannot be used is said once, with the reason: the level then decodes
  // images that the game maker thinks are cooked, and loads more slowly.
  const std::string shown = path.string();
  auto damaged = [&shown](const std::string& why) {
    Log(kLogWarn, "Texture cache %s ignored: %s - decoding textures instead", shown.c_str(), why.c_str());
    return false;
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return damaged("it cannot be opened");
  CacheReader reader(in, size);

  char magic[4];
  uint32_t version = 0;
  uint64_t hash = 0;
  if (!reader.Bytes(magic, sizeof(magic)) || std::memcmp(magic, kCacheMagic, sizeof(magic)) != 0)
    return damaged("not a texture cache file");
  if (!reader.Little(version)) return damaged(kCutShort);
  // Checked before anything further is read, because another version may lay out the rest
  // differently.
  if (version != kCacheVersion)
    return damaged("version " + std::to_string(version) + ", this program reads version " +
                   std::to_string(kCacheVersion));
  if (!reader.Little(hash)) return damaged(kCutShort);
  if (hash != LevelHash(levelPath)) {
    Log(kLogInfo, "Texture cache is out of date (level re-exported) - decoding textures instead");
    return false;
  }

  uint32_t entryCount = 0;
  if (!reader.Little(entryCount)) return damaged(kCutShort);
  // Every entry takes at least its 9-byte header, so 100 entries need 900 bytes left. The 64-bit
  // constant keeps the product from wrapping.
  if (entryCount * kCacheEntryHeaderBytes > reader.Left())
    return damaged("it lists " + std::to_string(entryCount) + " textures, more than the file holds");
  for (uint32_t e = 0; e < entryCount; ++e) {
    // The textures read before a damaged one are still used.
    const std::string at = "texture " + std::to_string(e + 1) + " of " + std::to_string(entryCount);
    // Reading cannot resume after a damaged entry, because the next one's position follows from
    // this one's sizes. The result is false even when earlier entries were kept, so a caller that
    // wants them must look at the map, not just the result.
    auto damagedEntry = [&](const std::string& why) {
      if (e == 0) return damaged(at + ": " + why);
      Log(kLogWarn, "Texture cache %s ignored from %s on: %s - decoding those textures instead", shown.c_str(),
          at.c_str(), why.c_str());
      return false;
    };
    uint32_t image = 0, levelCount = 0;
    uint8_t srgb = 0;
    if (!reader.Little(image) || !reader.Little(srgb) || !reader.Little(levelCount)) return damagedEntry(kCutShort);
    if (image > static_cast<uint32_t>(INT_MAX)) return damagedEntry("image index " + std::to_string(image));
    if (levelCount > kMaxCachedLevels) return damagedEntry(std::to_string(levelCount) + " mip levels");
    if (levelCount * kCacheLevelHeaderBytes > reader.Left()) return damagedEntry(kCutShort);
    std::vector<TextureMipLevel> levels(levelCount);
    std::string why;
    for (uint32_t l = 0; l < levelCount; ++l)
      if (!ReadLevel(reader, l > 0 ? &levels[l - 1] : nullptr, levels[l], why)) return damagedEntry(why);
    // Stored only once all its levels were read, so a partial chain never reaches the map. Any
    // non-zero flag byte counts as sRGB.
    if (!levels.empty()) out[{static_cast<int>(image), srgb != 0}] = std::move(levels);
  }
  return true;
}

}  // namespace qv::cook
