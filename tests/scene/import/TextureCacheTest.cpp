// The texture cache file as loading reads it: paths, the level hash, mip downsampling, and caches
// that are valid, stale or damaged in every way a disk or a hostile file can damage them. Loading
// must never crash, never allocate what a count claims, keep the complete entries and decode
// whatever the cache lacks. (Cooking itself needs the driver: tests/scene/gpu.)
#include <gtest/gtest.h>

#include <functional>

#include "render/core/Material.h"
#include "scene/import/Cooker.h"
#include "scene/import/SceneLoading.h"
#include "scene/Scene.h"
#include "scene/import/TextureCache.h"
#include "tests/support/CacheFile.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/TempDir.h"
#include "tests/support/TexturedLevel.h"

namespace qv {
namespace {

using test::CacheBytes;
using test::CacheChain;
using test::CacheLayout;

/// The level's cache as the cooker writes it: image 0 as data and as colour, image 1 as data.
CacheLayout ValidCache() {
  // The tests damage and check entries by position, so their order matters. CacheChain(8, 4) runs
  // 8 x 4, 4 x 2, 2 x 1, 1 x 1, which makes entries[1].levels[2] the 2 x 1 level.
  CacheLayout layout;
  layout.entries = {{0, 0, CacheChain(8, 4)}, {0, 1, CacheChain(8, 4)}, {1, 0, CacheChain(4, 4)}};
  return layout;
}

/// A level whose one material uses image 0 (8 x 4) as base colour and metallic-roughness and
/// image 1 (4 x 4) as its normal map.
struct CacheFixture {
  // Must stay the first member: the initializers of level and cache run in declaration order, and
  // level needs the directory while cache needs level.
  test::TempDir dir;
  std::string level = test::WriteTexturedLevel(dir / "level.gltf", {{8, 4}, {4, 4}}, {{0, 0, 1}});
  std::string cache = cook::CachePath(level);

  // The fixed name has to agree with CachePath for "level.gltf", or loading would find no cache at
  // all.
  void WriteCache(const std::string& bytes) const { dir.Write("level.qvcache", bytes); }

  /// Loads the level; every texture must be there, cooked or decoded. Returns how many of the
  /// three came from the cache.
  int LoadAndCountCooked() const {
    Scene scene;
    EXPECT_TRUE(LoadLevel(scene, level));
    const Entity quad = scene.FindEntity("Quad0");
    EXPECT_FALSE(IsNull(quad));
    // A function that returns a value cannot use ASSERT_*, so it leaves by hand. -1 equals no
    // expected count, so the caller's check fails as well.
    if (IsNull(quad)) return -1;
    const auto& material = scene.registry.Get<MeshRenderer>(quad).parts.at(0).material;
    int cooked = 0;
    // Base colour and metallic-roughness share image 0 but look up different keys, colour and
    // data, so a full cache serves three textures from two images.
    for (const auto& texture :
         {material->baseColorTexture, material->metallicRoughnessTexture, material->normalTexture}) {
      EXPECT_TRUE(texture);
      if (!texture) continue;
      // The two empty() results must differ, so exactly one of the mip levels and the raw pixels
      // is filled.
      EXPECT_TRUE(texture->MipLevels().empty() != texture->Pixels().empty()) << "cooked or decoded, not both";
      cooked += texture->MipLevels().empty() ? 0 : 1;
    }
    return cooked;
  }
};

TEST(TextureCache, PathsAndLevelHash) {
  const std::pair<std::string, std::string> paths[] = {
      {"level.glb", "level.qvcache"},
      {"levels/hall.gltf", "levels/hall.qvcache"},
      {"levels/hall", "levels/hall.qvcache"},
      {"my.levels/hall.v2.glb", "my.levels/hall.v2.qvcache"},
  };
  // Only an extension after the last dot of the file name is replaced: "hall.v2.glb" keeps ".v2",
  // and "levels/hall" has none, so the new one is appended.
  for (const auto& [level, cache] : paths) EXPECT_EQ(cook::CachePath(level), cache) << level;

  test::TempDir dir;
  // A missing file and an empty one both feed no bytes into the hash, so both give its starting
  // value.
  EXPECT_EQ(cook::LevelHash((dir / "missing.glb").string()), cook::kLevelHashBasis);
  EXPECT_EQ(cook::LevelHash(dir.Write("empty.glb", "").string()), cook::kLevelHashBasis);
  // The hash is stored in cache files: its value must never change.
  EXPECT_EQ(cook::LevelHash(dir.Write("a.glb", "a").string()), 0x44bd8ad473cd9906ull);
  // Across the 64 KiB read chunks every byte counts.
  std::string big(200000, 'x');
  const uint64_t before = cook::LevelHash(dir.Write("big.glb", big).string());
  // 131072 is 2 * 65536, the first byte of the third chunk. The 200000 bytes also end in a partly
  // filled fourth chunk.
  big[131072] = 'y';
  EXPECT_NE(cook::LevelHash(dir.Write("big.glb", big).string()), before);
}

TEST(TextureCache, DownsampleAveragesTwoByTwoBlocksWithClampedEdges) {
  struct Case {
    const char* name;
    int width, height;
    std::vector<uint8_t> pixels;  // RGBA
    int newWidth, newHeight;
    std::vector<uint8_t> expected;
  };
  // Each channel is averaged on its own. In "rounded mean" red is (0 + 1 + 2 + 2) / 4 = 1.25,
  // giving 1. A 2 x 1 image counts its single row twice, so 10 and 11 give 42 / 4 = 10.5, rounded
  // up to 11. Width 3 halves to 1, so only columns 0 and 1 take part: (0 + 100) / 2 = 50.
  const Case cases[] = {
      {"1 x 1 stays", 1, 1, {9, 8, 7, 6}, 1, 1, {9, 8, 7, 6}},
      {"rounded mean", 2, 2, {0, 0, 0, 255, 1, 0, 0, 255, 2, 0, 0, 255, 2, 0, 0, 255}, 1, 1, {1, 0, 0, 255}},
      {"mean rounds half up", 2, 1, {0, 10, 255, 0, 1, 11, 254, 3}, 1, 1, {1, 11, 255, 2}},
      {"odd last column dropped", 3, 1, {0, 0, 0, 0, 100, 0, 0, 0, 200, 0, 0, 0}, 1, 1, {50, 0, 0, 0}},
      {"one column: rows averaged", 1, 2, {0, 0, 0, 0, 40, 0, 0, 0}, 1, 1, {20, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedImage next = cook::Downsample(c.pixels.data(), c.width, c.height);
    EXPECT_EQ(next.width, c.newWidth);
    EXPECT_EQ(next.height, c.newHeight);
    EXPECT_EQ(next.pixels, c.expected);
  }
  // Each texel comes from its own block.
  std::vector<uint8_t> four(4 * 2 * 4, 0);
  // Sets only red, in both rows: 10 in the left two columns and 90 in the right two. Reading
  // across the block border would blend them, for example into 50.
  for (int x = 0; x < 4; ++x) four[x * 4] = four[(4 + x) * 4] = static_cast<uint8_t>(x < 2 ? 10 : 90);
  const DecodedImage next = cook::Downsample(four.data(), 4, 2);
  EXPECT_EQ(next.pixels, (std::vector<uint8_t>{10, 0, 0, 0, 90, 0, 0, 0}));
}

TEST(TextureCache, AValidCacheIsReadFieldByFieldAndUsedByTheLevel) {
  CacheFixture f;
  // The stored hash must be that of the level file already on disk, otherwise the cache counts as
  // out of date and no entry is read.
  f.WriteCache(CacheBytes(ValidCache(), cook::LevelHash(f.level)));
  CookedTextures cooked;
  ASSERT_TRUE(cook::LoadCache(f.level, cooked));
  ASSERT_EQ(cooked.size(), 3u);
  const std::vector<CookedKey> keys = {{0, false}, {0, true}, {1, false}};
  size_t e = 0;
  for (const auto& [key, levels] : cooked) {
    EXPECT_EQ(key, keys[e]);
    // The map is walked in key order, which here equals file order, so e also serves as the
    // entry's index in ValidCache.
    const auto chain = CacheChain(e == 2 ? 4 : 8, 4);
    ASSERT_EQ(levels.size(), chain.size());
    for (size_t l = 0; l < levels.size(); ++l) {
      EXPECT_EQ(levels[l].width, static_cast<int>(chain[l].width));
      EXPECT_EQ(levels[l].height, static_cast<int>(chain[l].height));
      // A level takes 16 bytes per 4 x 4 block, with at least one block. Only the 8 x 4 levels
      // need two, hence 32 bytes. The fill value e * 16 + l differs for each entry and level, so
      // swapped or shifted data shows up: entry 1, level 2 holds 18.
      EXPECT_EQ(levels[l].bytes,
                std::vector<uint8_t>(16 * (l == 0 && e < 2 ? 2 : 1), static_cast<uint8_t>(e * 16 + l)));
    }
    ++e;
  }

  test::CaptureStderr err;
  EXPECT_EQ(f.LoadAndCountCooked(), 3);
  EXPECT_NE(err.Text().find("Using 3 cooked (BC7) textures"), std::string::npos) << err.Text();
}

TEST(TextureCache, DamagedOrForeignCachesKeepTheCompleteEntriesAndTheLevelDecodesTheRest) {
  struct Case {
    const char* name;
    // Edits the layout before it is turned into bytes. Setting entryCount, levelCount or byteCount
    // changes the number the file states, not the data that follows.
    std::function<void(CacheLayout&)> damage;
    bool result;
    // Can be above zero although LoadCache returns false, because entries before the damaged one
    // stay. It can also exceed `used`: an entry for image 7 is stored, but no texture of the level
    // asks for it.
    size_t stored;        // entries LoadCache keeps
    int used;             // textures the level takes from them
    const char* warning;  // the one line that says why, after "Texture cache <file> "; none when usable
  };
  // Reading stops at the first bad entry. Damage in entries[1] leaves one stored and reports "from
  // texture 2 of 3 on"; damage in entries[0] leaves none and uses the shorter wording. A count of
  // 4 still yields the three real entries, while 0xFFFFFFFF is refused before the first is read.
  const Case cases[] = {
      {"valid", [](CacheLayout&) {}, true, 3, 3, nullptr},
      {"wrong magic", [](CacheLayout& s) { s.magic = "QVC2"; }, false, 0, 0, "ignored: not a texture cache file"},
      {"other version", [](CacheLayout& s) { s.version = 2; }, false, 0, 0,
       "ignored: version 2, this program reads version 1"},
      {"entry count 0xFFFFFFFF", [](CacheLayout& s) { s.entryCount = 0xFFFFFFFFu; }, false, 0, 0,
       "ignored: it lists 4294967295 textures, more than the file holds"},
      {"entry count one too many", [](CacheLayout& s) { s.entryCount = 4; }, false, 3, 3,
       "ignored from texture 4 of 4 on: the file ends early"},
      {"entry count smaller", [](CacheLayout& s) { s.entryCount = 1; }, true, 1, 1, nullptr},
      {"level count 0xFFFFFFFF", [](CacheLayout& s) { s.entries[1].levelCount = 0xFFFFFFFFu; }, false, 1, 1,
       "ignored from texture 2 of 3 on: 4294967295 mip levels"},
      {"level count above 32", [](CacheLayout& s) { s.entries[0].levelCount = 33; }, false, 0, 0,
       "ignored: texture 1 of 3: 33 mip levels"},
      {"width 0", [](CacheLayout& s) { s.entries[2].levels[0].width = 0; }, false, 2, 2,
       "ignored from texture 3 of 3 on: a mip level of 0 x 4 pixels"},
      {"height 0xFFFFFFFF", [](CacheLayout& s) { s.entries[0].levels[0].height = 0xFFFFFFFFu; }, false, 0, 0,
       "ignored: texture 1 of 3: a mip level of 8 x 4294967295 pixels"},
      {"side above 16384", [](CacheLayout& s) { s.entries[0].levels = CacheChain(16385, 1); }, false, 0, 0,
       "ignored: texture 1 of 3: a mip level of 16385 x 1 pixels"},
      {"byte count one short", [](CacheLayout& s) { s.entries[1].levels[2].byteCount = 15; }, false, 1, 1,
       "ignored from texture 2 of 3 on: a mip level of 2 x 1 pixels with 15 bytes instead of 16"},
      {"byte count 0xFFFFFFFF", [](CacheLayout& s) { s.entries[0].levels[0].byteCount = 0xFFFFFFFFu; }, false, 0, 0,
       "ignored: texture 1 of 3: a mip level of 8 x 4 pixels with 4294967295 bytes instead of 32"},
      {"a level not the next of the chain", [](CacheLayout& s) { s.entries[1].levels[1].width = 5; }, false, 1, 1,
       "ignored from texture 2 of 3 on: a mip level of 5 x 2 pixels after one of 8 x 4"},
      {"an entry without levels is skipped", [](CacheLayout& s) { s.entries[1].levels.clear(); }, true, 2, 2, nullptr},
      {"an image index past the images", [](CacheLayout& s) { s.entries[2].image = 7; }, true, 3, 2, nullptr},
      {"an image index above 2^31", [](CacheLayout& s) { s.entries[2].image = 0x80000000u; }, false, 2, 2,
       "ignored from texture 3 of 3 on: image index 2147483648"},
      {"a repeated key: the later entry holds",
       [](CacheLayout& s) {
         // Takes the key of entries[1], so two keys remain and image 1 has no entry, leaving the
         // normal map to be decoded. The 2 x 2 chain is used even though image 0 is 8 x 4.
         s.entries[2] = {0, 1, CacheChain(2, 2)};
       },
       true, 2, 2, nullptr},
  };
  CacheFixture f;
  const uint64_t hash = cook::LevelHash(f.level);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh layout for each case keeps one case's damage out of the next.
    CacheLayout layout = ValidCache();
    c.damage(layout);
    f.WriteCache(CacheBytes(layout, hash));
    CookedTextures cooked;
    test::CaptureStderr err;
    EXPECT_EQ(cook::LoadCache(f.level, cooked), c.result);
    EXPECT_EQ(cooked.size(), c.stored);
    if (c.warning) {
      // rfind with position 0 tests for a prefix. When some entries were kept, the message ends in
      // "those textures" instead of "textures".
      const bool partly = std::string(c.warning).rfind("ignored from", 0) == 0;
      EXPECT_EQ(err.Text(), "[Quorvane] warn  Texture cache " + f.cache + " " + c.warning + " - decoding " +
                                (partly ? "those textures" : "textures") + " instead\n");
    } else {
      EXPECT_EQ(err.Text(), "");
    }
    // Runs after the log comparison because loading the level reads the cache again and logs
    // again.
    EXPECT_EQ(f.LoadAndCountCooked(), c.used);
  }
}

TEST(TextureCache, ATruncatedCacheYieldsExactlyItsCompleteEntries) {
  CacheFixture f;
  std::vector<size_t> ends;
  const std::string bytes = CacheBytes(ValidCache(), cook::LevelHash(f.level), &ends);
  // Stops short of the full size, so at least one byte is always missing and LoadCache has to
  // return false. Cut 0 is an empty file.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    f.WriteCache(bytes.substr(0, cut));
    CookedTextures cooked;
    test::CaptureStderr err;
    EXPECT_FALSE(cook::LoadCache(f.level, cooked));
    const std::string said = err.Text();
    EXPECT_EQ(said.rfind("[Quorvane] warn  Texture cache " + f.cache + " ignored", 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    // ends holds the offset just past each entry, so an entry counts from the cut equal to its
    // end: a cut at ends[0] gives 1, one byte less gives 0.
    const size_t complete =
        static_cast<size_t>(std::count_if(ends.begin(), ends.end(), [&](size_t end) { return end <= cut; }));
    ASSERT_EQ(cooked.size(), complete);
    // Each stored entry is wanted by exactly one of the level's textures, so stored and used
    // counts agree.
    EXPECT_EQ(f.LoadAndCountCooked(), static_cast<int>(complete));
  }
}

TEST(TextureCache, AStaleOrMissingCacheMeansDecoding) {
  CacheFixture f;
  // Starts with an entry no cache here contains, so an empty map afterwards proves it was cleared
  // even though there was no file to read.
  CookedTextures cooked{{{5, true}, {}}};
  {
    test::CaptureStderr err;
    EXPECT_FALSE(cook::LoadCache(f.level, cooked)) << "no cache file";
    EXPECT_TRUE(cooked.empty()) << "the map is emptied first";
    EXPECT_EQ(err.Text(), "");
  }
  // The level re-exported after cooking: any byte of the level file changed.
  CacheLayout layout = ValidCache();
  // Flipping the lowest bit guarantees a different hash whatever the level's value is.
  layout.hash = cook::LevelHash(f.level) ^ 1;
  f.WriteCache(CacheBytes(layout, 0));
  test::CaptureStderr err;
  EXPECT_FALSE(cook::LoadCache(f.level, cooked));
  // Unlike a damaged cache, a stale one gives up its entries even though they are complete, since
  // they may describe other images.
  EXPECT_TRUE(cooked.empty());
  EXPECT_EQ(err.Text(),
            "[Quorvane] info  Texture cache is out of date (level re-exported) - decoding textures instead\n");
  EXPECT_EQ(f.LoadAndCountCooked(), 0);
  // The capture is still running, so this covers the direct LoadCache call and the level load
  // together.
  EXPECT_EQ(err.Text().find("cooked (BC7)"), std::string::npos);
}

}  // namespace
}  // namespace qv
