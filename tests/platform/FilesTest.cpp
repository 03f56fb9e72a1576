#include "platform/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace qv::platform {
namespace {

using test::ScopedEnv;

TEST(UserDataRoot, FollowsAppDataThenXdgThenHome) {
  struct Case {
    std::optional<std::string> appData, xdg, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/data/app", "/data/xdg", "/home/p", "/data/app"},
      {std::nullopt, "/data/xdg", "/home/p", "/data/xdg"},
      {"", "/data/xdg", "/home/p", "/data/xdg"},                          // An empty APPDATA counts as unset.
      {std::nullopt, "relative/xdg", "/home/p", "/home/p/.local/share"},  // XDG paths must be absolute.
      {std::nullopt, std::nullopt, "/home/p", "/home/p/.local/share"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("APPDATA", c.appData);
    env.Set("XDG_DATA_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(UserDataRoot(), std::filesystem::path(c.expected)) << c.expected;
  }
}

TEST(UserDataRoot, LastResortIsAPrivateTempFolder) {
  test::TempDir temp;
  ScopedEnv env;
  env.Set("APPDATA", std::nullopt);
  env.Set("XDG_DATA_HOME", std::nullopt);
  env.Set("HOME", std::nullopt);
  env.Set("TMPDIR", temp.Path().string());
  const auto fixed = temp / ("quorvane-" + std::to_string(getuid()));

  auto PrivateFolder = [](const std::filesystem::path& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0777) == 0700;
  };

  EXPECT_EQ(UserDataRoot(), fixed);
  EXPECT_TRUE(PrivateFolder(fixed));
  EXPECT_EQ(UserDataRoot(), fixed);  // Found again on the next run.

  // An entry under the shared name that others could have planted or can read is never used.
  std::filesystem::remove(fixed);
  std::filesystem::create_directory_symlink(temp / "elsewhere", fixed);
  auto root = UserDataRoot();
  EXPECT_NE(root, fixed);
  EXPECT_EQ(root.parent_path(), temp.Path());
  EXPECT_TRUE(PrivateFolder(root));

  std::filesystem::remove(fixed);
  std::filesystem::create_directory(fixed);
  std::filesystem::permissions(fixed, std::filesystem::perms::all);
  EXPECT_EQ(UserDataRoot(), root);  // One fallback folder per process: log and settings together.
  EXPECT_NE(root, fixed);
}

TEST(WriteFileSynced, WritesExactBytesAndRemovesAFileItCouldNotFinish) {
  test::TempDir dir;
  auto path = dir / "a.bin";
  std::string bytes("x\0y\n", 4);
  ASSERT_TRUE(WriteFileSynced(path, bytes));
  EXPECT_EQ(test::TempDir::Read(path), bytes);

  // A real full disk: /dev/full fails every write with ENOSPC.
  auto full = dir / "full";
  std::filesystem::create_symlink("/dev/full", full);
  std::string error;
  EXPECT_FALSE(WriteFileSynced(full, "data", &error));
  EXPECT_EQ(error, std::error_code(ENOSPC, std::generic_category()).message());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(full)));
}

TEST(RemoveFile, MissingFileCountsAsRemoved) {
  test::TempDir dir;
  auto path = dir.Write("f", "1");
  EXPECT_TRUE(RemoveFile(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(RemoveFile(path));
  std::string error;
  EXPECT_FALSE(RemoveFile(dir.Path(), &error));  // A folder is not a data file.
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path()));
}

}  // namespace
}  // namespace qv::platform
