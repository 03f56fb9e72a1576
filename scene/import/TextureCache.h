#pragma once
// The texture cache file of a level (".qvcache" beside it): the level's material textures as
// BPTC (BC7) mip chains, exactly as the GPU uploads them, so that loading skips image decoding.
// The cooker (scene/import/Cooker.h) writes it; LoadLevel reads it.
//
// Layout, little-endian, no padding:
//   "QVC1", version u32 = 1, level hash u64 (LevelHash of the level file), entry count u32,
//   then per entry: glTF image index u32, sRGB u8 (1 colour, 0 data), level count u32,
//   then per level, largest first: width u32, height u32, byte count u32, the BPTC blocks.
// Entries are in ascending (image index, sRGB) order, linear first.
//
// The file comes from disk and may be damaged or hostile: every count is checked against what a
// real chain can hold and against the bytes left before anything is allocated.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "render/core/Texture.h"
#include "scene/gltf/Gltf.h"

namespace qv {

/// A texture of the cache: (glTF image index, sRGB), ordered with linear before sRGB.
using CookedKey = std::pair<int, bool>;
/// Precompressed mip chains of a level's texture cache, by (glTF image index, sRGB).
using CookedTextures = std::map<CookedKey, std::vector<TextureMipLevel>>;

namespace cook {

inline constexpr char kCacheMagic[4] = {'Q', 'V', 'C', '1'};
inline constexpr uint32_t kCacheVersion = 1;
/// FNV-1a offset basis of the level hash (deliberately not the usual FNV basis: a cache keyed
/// on it never matches a hash made by some other tool).
inline constexpr uint64_t kLevelHashBasis = 0x14650fb0739d0383ull;
inline constexpr uint64_t kLevelHashPrime = 0x100000001b3ull;
/// Bytes of a fixed entry header: image index, sRGB flag, level count.
inline constexpr uint64_t kCacheEntryHeaderBytes = 9;
/// Bytes of a fixed level header: width, height, byte count.
inline constexpr uint64_t kCacheLevelHeaderBytes = 12;
/// Largest side of a cached level in pixels (the largest image the decoder accepts), and so the
/// most levels a chain can have (a 16384 chain has 15); a damaged file asking for more is refused.
inline constexpr uint32_t kMaxCachedSide = 16384;
inline constexpr uint32_t kMaxCachedLevels = 32;

/// The level path with its extension replaced by ".qvcache" (added when it has none).
std::string CachePath(const std::string& levelPath);

/// 64-bit FNV-1a (kLevelHashBasis, kLevelHashPrime) over the file's bytes, read in 64 KiB
/// chunks; a file that cannot be opened hashes to kLevelHashBasis.
uint64_t LevelHash(const std::string& path);

/// Bytes of one BPTC level of this size: 16 per 4 x 4 block, partial blocks counted whole.
uint64_t BptcLevelBytes(uint32_t width, uint32_t height);

/// The textures a level's cache holds: the (image, sRGB) pairs of the five material slots
/// (base colour and emissive sRGB; metallic-roughness, normal and occlusion linear), each once,
/// ascending. Textures used by anything else are not cooked.
std::vector<CookedKey> MaterialImagePairs(const gltf::Document& doc);

/// Reads the level's cache into `out` (emptied first). False when there is no cache (silently),
/// when it is stale (logged: the level was re-exported), or when it is foreign, of another
/// version or damaged (one warning naming the file and what is wrong); entries read completely
/// before a damaged one stay in `out`. Entries without levels are not stored; a later entry
/// replaces an earlier one of the same key.
bool LoadCache(const std::string& levelPath, CookedTextures& out);

}  // namespace cook
}  // namespace qv
