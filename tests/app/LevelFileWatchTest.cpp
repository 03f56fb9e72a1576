// When a development run reloads its level: the half-second look, F5, files being replaced,
// and a .gltf whose .bin is written after it.
#include "app/LevelFileWatch.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/TempDir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LevelFileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    level = dir.Write("grid.gltf", "{}");
    bin = dir.Write("grid.bin", "");
    Touch(level, base);
    Touch(bin, base);
    watch.Record(*LevelFileTime(level, {bin}), {bin});
  }
  static void Touch(const fs::path& path, fs::file_time_type time) { fs::last_write_time(path, time); }

  test::TempDir dir;
  fs::path level, bin;
  const fs::file_time_type base = fs::file_time_type::clock::now() - 1h;
  LevelFileWatch watch;
};

TEST_F(LevelFileWatchTest, LooksTwiceASecondAndOnlyAtAChangedFile) {
  EXPECT_FALSE(watch.Changed(0.0f, level));  // the first look comes at once
  Touch(level, base + 1s);
  EXPECT_FALSE(watch.Changed(0.3f, level));  // the next one only 0.5 s later
  EXPECT_FALSE(watch.Changed(0.1f, level));
  const auto changed = watch.Changed(0.1f, level);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, base + 1s);

  watch.Record(*changed);

  // Saved twice within the half second: one reload, of the newer file.
  Touch(level, base + 2s);
  EXPECT_FALSE(watch.Changed(0.25f, level));
  Touch(level, base + 3s);
  EXPECT_EQ(watch.Changed(0.25f, level), base + 3s);
  watch.Record(base + 3s);
  EXPECT_FALSE(watch.Changed(0.5f, level));
}

TEST_F(LevelFileWatchTest, ABufferWrittenAfterItsGltfCountsAsAChange) {
  Touch(bin, base + 5s);  // Blender writes the .bin after the .gltf
  EXPECT_EQ(watch.Changed(0.0f, level), base + 5s);
  // A buffer that is being replaced (gone for a moment) skips the look, silently.
  fs::remove(bin);
  EXPECT_FALSE(watch.Changed(0.5f, level));
  EXPECT_FALSE(LevelFileTime(level, {bin}));
  EXPECT_FALSE(LevelFileTime(dir / "missing.gltf", {}));
}

TEST_F(LevelFileWatchTest, ForgettingTheTimeReloadsAnUnchangedFileAndAFailedReloadIsNotRetried) {
  watch.Forget();  // F5
  EXPECT_TRUE(watch.Changed(0.0f, level));

  // A broken save: the failed reload records its time, so it is not tried until it changes.
  Touch(level, base + 7s);
  const auto broken = watch.Changed(0.5f, level);
  ASSERT_TRUE(broken);
  watch.Record(*broken);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(watch.Changed(0.5f, level));
  Touch(level, base + 8s);  // fixed
  EXPECT_TRUE(watch.Changed(0.5f, level));
}

}  // namespace
}  // namespace qv
