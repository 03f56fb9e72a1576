// The texture cooker as a user runs it ("--cook LEVEL..." under a display, the driver compressing),
// then the level loading with the cache it wrote; and the ways a cook fails.
#include <gtest/gtest.h>

#include <fstream>

#include "scene/import/TextureCache.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/TexturedLevel.h"

namespace qv {
namespace {

constexpr int kTimeoutSeconds = 120;

// Takes the level list by value because it puts "--cook" in front of it; the caller's list stays
// as it was. Names without a folder, such as missing.gltf, are meant relative to the test's own
// directory.
test::ProgramResult Cook(const test::TempDir& dir, std::vector<std::string> levels,
                         const std::vector<std::string>& env = {}) {
  levels.insert(levels.begin(), "--cook");
  return test::RunProgram(test::BuiltProgram("quorvane-console"), levels, env, dir.Path().string(), kTimeoutSeconds);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Reads four bytes, lowest first: 2C 01 00 00 gives 0x2C + (0x01 << 8) = 300. The cast to uint8_t
// comes first because a char of 0x80 or more may be negative and would fill the upper bits with
// ones. at() throws on a short file instead of reading past its end.
uint32_t U32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes.at(at + i))) << (8 * i);
  return v;
}

TEST(Cooker, CooksALevelThatThenLoadsItsTexturesFromTheCache) {
  test::TempDir dir;
  // Image 0 (300 x 200) is the base colour and the metallic-roughness map; image 1 the normal map.
  const std::string level = test::WriteTexturedLevel(dir / "level.gltf", {{300, 200}, {64, 64}}, {{0, 0, 1}});
  // Two images make three textures: image 0 is needed both as sRGB colour and as linear data, and
  // each colour space gets an entry of its own. Image 1 is needed in linear form only.
  auto cooked = Cook(dir, {level});
  ASSERT_EQ(cooked.exitCode, 0) << cooked.output;
  EXPECT_TRUE(Contains(cooked.output, "[Quorvane] info  Cooked " + level + ": 3 textures, ")) << cooked.output;
  EXPECT_TRUE(Contains(cooked.output, " MB GPU memory (BC7), ")) << cooked.output;
  EXPECT_FALSE(std::filesystem::exists(cook::CachePath(level) + ".tmp"));

  // The file, field by field: header, entries in (image, linear first) order, full chains.
  const std::string bytes = test::TempDir::Read(cook::CachePath(level));
  // The header takes 20 bytes: a 4-byte tag, a 4-byte number, an 8-byte level hash and a 4-byte
  // entry count. A shorter file ends the test here, before the reads below.
  ASSERT_GE(bytes.size(), 20u);
  EXPECT_EQ(bytes.substr(0, 4), "QVC1");
  EXPECT_EQ(U32(bytes, 4), 1u);
  // The hash is stored with its low half first. The high half is widened before the shift, as
  // shifting a 32-bit value by 32 is undefined.
  EXPECT_EQ(U32(bytes, 8) | static_cast<uint64_t>(U32(bytes, 12)) << 32, cook::LevelHash(level));
  ASSERT_EQ(U32(bytes, 16), 3u);
  struct Entry {
    uint32_t image;
    uint8_t srgb;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
  };
  // Each size is half the one before, rounded down but never below 1, until 1 x 1: 75 x 50 becomes
  // 37 x 25, and 2 x 1 becomes 1 x 1.
  const std::vector<std::pair<uint32_t, uint32_t>> chain300 = {{300, 200}, {150, 100}, {75, 50}, {37, 25}, {18, 12},
                                                               {9, 6},     {4, 3},     {2, 1},   {1, 1}};
  const std::vector<std::pair<uint32_t, uint32_t>> chain64 = {{64, 64}, {32, 32}, {16, 16}, {8, 8},
                                                              {4, 4},   {2, 2},   {1, 1}};
  const Entry expected[] = {{0, 0, chain300}, {0, 1, chain300}, {1, 0, chain64}};
  size_t at = 20;
  // Walks the file with `at` as the read position. An entry starts with 9 bytes (image, one byte
  // for sRGB, level count), followed by its levels, each with 12 bytes (width, height, data size)
  // before its data.
  for (const Entry& entry : expected) {
    SCOPED_TRACE("image " + std::to_string(entry.image) + " srgb " + std::to_string(entry.srgb));
    ASSERT_LE(at + 9, bytes.size());
    EXPECT_EQ(U32(bytes, at), entry.image);
    EXPECT_EQ(static_cast<uint8_t>(bytes[at + 4]), entry.srgb);
    ASSERT_EQ(U32(bytes, at + 5), entry.sizes.size());
    at += 9;
    for (const auto& [w, h] : entry.sizes) {
      ASSERT_LE(at + 12, bytes.size());
      EXPECT_EQ(U32(bytes, at), w);
      EXPECT_EQ(U32(bytes, at + 4), h);
      EXPECT_EQ(U32(bytes, at + 8), cook::BptcLevelBytes(w, h));
      // Moves on by the size the file states, not the expected one. If the two differ, later reads
      // may be out of step, and the bounds checks at the next level or entry stop the test before
      // it reads past the end.
      at += 12 + U32(bytes, at + 8);
    }
  }
  EXPECT_EQ(at, bytes.size()) << "nothing after the last entry";
  CookedTextures cache;
  ASSERT_TRUE(cook::LoadCache(level, cache));
  EXPECT_EQ(cache.size(), 3u);

  auto run =
      test::RunGame(dir.Path().string(),
                    {level, "--screenshot", (dir / "shot.png").string(), "--frames", "3", "--size", "320", "180"}, {},
                    kTimeoutSeconds);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(Contains(run.output, "[Quorvane] info  Using 3 cooked (BC7) textures\n")) << run.output;

  // Re-exported: the cache no longer fits and every texture is decoded.
  std::ofstream(level, std::ios::app) << ' ';
  // The added space leaves the JSON valid, so the level itself still loads and the run still exits
  // with 0; only its cache is refused.
  run = test::RunGame(dir.Path().string(),
                      {level, "--screenshot", (dir / "shot.png").string(), "--frames", "3", "--size", "320", "180"}, {},
                      kTimeoutSeconds);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(Contains(
      run.output, "[Quorvane] info  Texture cache is out of date (level re-exported) - decoding textures instead\n"))
      << run.output;
  EXPECT_FALSE(Contains(run.output, "cooked (BC7)")) << run.output;
}

TEST(Cooker, CountsFailedLevelsAndCooksWhatItCan) {
  test::TempDir dir;
  // One material per image: 0 is fine, 1 is missing, 2 is empty, 3 is not an image.
  const std::string images =
      test::WriteTexturedLevel(dir / "images" / "level.gltf", {{8, 8}, {8, 8}, {8, 8}, {8, 8}}, {{0}, {1}, {2}, {3}});
  // The images are spoiled only after the level is written, so the level file goes on naming all
  // four.
  std::filesystem::remove(dir / "images" / "image1.png");
  dir.Write("images/image2.png", "");
  dir.Write("images/image3.png", "GIF89a but not really");
  // The cache cannot be written: a folder where its temporary file goes, or where the cache goes.
  const std::string blockedTemp = test::WriteTexturedLevel(dir / "temp" / "level.gltf", {{8, 8}}, {{0}});
  std::filesystem::create_directories(cook::CachePath(blockedTemp) + ".tmp");
  const std::string blockedCache = test::WriteTexturedLevel(dir / "cache" / "level.gltf", {{8, 8}}, {{0}});
  // The nested folder keeps the cache path from being an empty directory, so the finished
  // temporary file cannot be renamed over it. This fails later than the case above, where the
  // temporary file cannot even be opened.
  std::filesystem::create_directories(cook::CachePath(blockedCache) + "/inside");

  const auto r = Cook(dir, {"missing.gltf", images, blockedTemp, blockedCache});
  // The exit code is the number of failed levels: the missing one and the two that cannot be
  // written. The level with three bad images still counts as cooked, with a warning for each of
  // them.
  EXPECT_EQ(r.exitCode, 3) << r.output;
  for (const std::string& line : std::vector<std::string>{
           "[Quorvane] error Cooking failed: could not read missing.gltf\n",
           "[Quorvane] error Cooking failed: could not write " + cook::CachePath(blockedTemp) + "\n",
           "[Quorvane] error Cooking failed: could not write " + cook::CachePath(blockedCache) + "\n",
           "[Quorvane] info  Cooked " + images + ": 4 textures, ",
           "[Quorvane] warn  Image 1 of " + images + " is not cooked (missing file image1.png)",
           "[Quorvane] warn  Image 2 of " + images + " is not cooked (",
           "[Quorvane] warn  Image 3 of " + images + " is not cooked (",
       })
    EXPECT_TRUE(Contains(r.output, line)) << line << "\n" << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.qvcache"));
  EXPECT_FALSE(std::filesystem::exists(cook::CachePath(blockedCache) + ".tmp")) << "the unrenamed file is removed";

  // The images that did not cook are entries without levels: the load decodes them (or not).
  CookedTextures cache;
  ASSERT_TRUE(cook::LoadCache(images, cache));
  // The file holds four entries, but just the one with levels reaches the loaded map. Its key asks
  // for sRGB because image 0 is used as a base colour.
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.begin()->first, CookedKey(0, true));
  // Header, four entry heads, and four level heads for the single good image (8, 4, 2 and 1 pixels
  // wide). At 16 bytes for each 4 x 4 block of BC7 the data is 64 + 16 + 16 + 16, so the file has
  // 20 + 36 + 48 + 112 = 216 bytes.
  EXPECT_EQ(std::filesystem::file_size(cook::CachePath(images)),
            20u + 4 * 9 + 4 * 12 + cook::BptcLevelBytes(8, 8) + cook::BptcLevelBytes(4, 4) +
                cook::BptcLevelBytes(2, 2) + cook::BptcLevelBytes(1, 1));
}

TEST(Cooker, ACookOnTheWorkerPoolWritesTheSameFileAsASerialOne) {
  test::TempDir dir;
  // More images than the decoder runs ahead of the compressor, in several sizes and both spaces.
  std::vector<std::pair<int, int>> sizes;
  std::vector<test::TexturedMaterial> materials;
  // Widths run through 8, 20, 32, 44 and 56 and heights through 8, 28 and 48, so neighbouring
  // images differ in size and an entry written out of order would show up.
  for (int i = 0; i < 20; ++i) sizes.emplace_back(8 + 12 * (i % 5), 8 + 20 * (i % 3));
  // Each material uses an even image twice, as colour and as data, and the odd one after it as
  // normal map: three textures for each of ten materials make the 30 expected below.
  for (int m = 0; m < 10; ++m) materials.push_back({2 * m, 2 * m, 2 * m + 1});
  const std::string level = test::WriteTexturedLevel(dir / "level.gltf", sizes, materials);
  const auto parallel = Cook(dir, {level});
  ASSERT_EQ(parallel.exitCode, 0) << parallel.output;
  EXPECT_TRUE(Contains(parallel.output, ": 30 textures, ")) << parallel.output;
  // Must be read before the second cook, which writes to the same path.
  const std::string bytes = test::TempDir::Read(cook::CachePath(level));
  const auto serial = Cook(dir, {level}, {"QV_JOBS=0"});
  ASSERT_EQ(serial.exitCode, 0) << serial.output;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary files on a mismatch.
  EXPECT_TRUE(test::TempDir::Read(cook::CachePath(level)) == bytes) << "the two caches differ";
}

}  // namespace
}  // namespace qv
