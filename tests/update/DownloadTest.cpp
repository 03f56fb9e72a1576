/*
 * Tests the path of an update from the server to the staging folder: fetch the package, check its
 * size, checksum and signature, unpack it under "update/staged" and find the program in it. The
 * fixture holds a small installed game, a local server and the results of the last run; tests go
 * through Run, or call Download directly when they need their own cancel flag or folder. Whatever
 * the outcome, the installed files must stay as SetUp wrote them, because replacing them is a
 * separate step. The last tests call the unpacker and its limits without a server.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/CaptureStderr.h"
#include "tests/support/TempDir.h"
#include "tests/update/UpdateTestSupport.h"
#include "update/Unpack.h"
#include "update/Update.h"

namespace qv::update {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

// Used both as the file name inside the packages and as the installed program's name; the two must
// agree for a package to be accepted.
constexpr const char* kExe = "game-exe";

// The installed game: an executable and a data file, which no failed download may touch.
class DownloadTest : public ::testing::Test {
 protected:
  // Writing the files also creates the game folder, since TempDir::Write makes the parent folders.
  void SetUp() override {
    folder = dir.Path() / "game";
    dir.Write("game/game-exe", "old program");
    dir.Write("game/data.txt", "old data");
  }
  bool InstalledGameUntouched() {
    // Compares contents and not mere existence, so a file that was overwritten or cut short is
    // noticed too.
    return test::TempDir::Read(folder / kExe) == "old program" &&
           test::TempDir::Read(folder / "data.txt") == "old data";
  }
  /// Serves the package (and its signature when given) and downloads it.
  bool Run(const std::string& package, std::optional<std::string> signature, const std::string& key, Info info,
           std::string& error) {
    server.Set("/feed/pkg.zip", {200, package});
    // Without a signature the route is left as it was, so a caller that runs several packages in
    // one test must clear the one from the round before.
    if (signature) server.Set("/feed/pkg.zip.sig", {200, *signature});
    // Lets tests pass an empty Info and still get the package served here; a test with its own
    // route sets url first.
    info.url = info.url.empty() ? "pkg.zip" : info.url;
    std::atomic<bool> cancel{false};
    // Emptied so that the values checked afterwards come from this run and not from an earlier one
    // in the same test.
    staged.clear();
    progress.clear();
    return Download(
        server.Base() + "/feed", info, key, folder, folder / kExe, &staged, [&](float p) { progress.push_back(p); },
        cancel, &error);
  }

  test::TempDir dir;
  fs::path folder;
  test::HttpTestServer server;
  fs::path staged;
  std::vector<float> progress;
};

std::string GoodPackage() {
  // The program is packed with mode 0644, without the execute bit, so a staged program that can
  // run got the bit from the download step. The folder "game/data/" has no entry of its own and
  // must be made for the file in it.
  return test::MakeZip({{"game/", "", ZipEntry::kFolder},
                        {"game/game-exe", "new program", ZipEntry::kFile, 0644},
                        {"game/data/more.txt", "new data"}});
}

TEST_F(DownloadTest, StagesTheOneTopFolderAndMakesTheProgramExecutable) {
  std::string package = GoodPackage();
  Info info;
  info.sha512 = test::Sha512Base64(package);
  std::string error;
  ASSERT_TRUE(Run(package, std::nullopt, "", info, error)) << error;
  // Everything in the package lies under "game/", so the staged root is that folder and not
  // "staged" itself.
  EXPECT_EQ(staged, folder / "update" / "staged" / "game");
  EXPECT_EQ(test::TempDir::Read(staged / kExe), "new program");
  EXPECT_EQ(test::TempDir::Read(staged / "data" / "more.txt"), "new data");
  EXPECT_NE(fs::status(staged / kExe).permissions() & fs::perms::owner_exec, fs::perms::none);
  // The downloaded archive is removed once it is unpacked; only the staged tree stays.
  EXPECT_FALSE(fs::exists(folder / "update" / "update.zip"));
  EXPECT_TRUE(InstalledGameUntouched());
  // The server gives a Content-Length: the transfer reports up to 0.9, then 0.95 and 1.
  ASSERT_GE(progress.size(), 3u);
  // Counted from the end because the number of reports during the transfer varies; the size check
  // above keeps these indices valid.
  EXPECT_FLOAT_EQ(progress[progress.size() - 3], 0.9f);
  EXPECT_FLOAT_EQ(progress[progress.size() - 2], 0.95f);
  EXPECT_FLOAT_EQ(progress.back(), 1.0f);
}

TEST_F(DownloadTest, LooseFilesKeepStagedAsTheRoot) {
  // The program lies at the top beside a folder. That single folder must not be taken for the
  // root, or the program would not be found.
  std::string package = test::MakeZip({{"game-exe", "new"}, {"sub/", "", ZipEntry::kFolder}});
  std::string error;
  ASSERT_TRUE(Run(package, std::nullopt, "", {}, error)) << error;
  EXPECT_EQ(staged, folder / "update" / "staged");
}

TEST_F(DownloadTest, WithoutAnySizeNoTransferProgressIsReported) {
  // Neither the server nor the feed gives a size here, so no fraction of the transfer can be
  // worked out and only the two fixed steps after it are reported.
  server.Set("/feed/nolength.zip", {200, GoodPackage(), /*contentLength=*/false});
  Info info;
  info.url = "nolength.zip";
  std::string error;
  ASSERT_TRUE(Run(GoodPackage(), std::nullopt, "", info, error)) << error;
  EXPECT_EQ(progress, (std::vector<float>{0.95f, 1.0f}));
}

TEST_F(DownloadTest, RefusedPackagesLeaveTheGameAlone) {
  test::TestSigningKey key, otherKey;
  const std::string good = GoodPackage();
  const std::string signature = key.Sign(good);
  std::vector<ZipEntry> many;
  // The files are empty, so it is their number and not their unpacked size that gets the package
  // refused.
  for (int i = 0; i < 100001; ++i) many.push_back({"f" + std::to_string(i), ""});
  // Each row spoils one thing. An empty key asks for no signature, an empty sha512 skips the
  // checksum and size 0 means the feed named no size, so a row reaches the check it is about
  // without being stopped by an earlier one.
  struct Case {
    const char* what;
    std::string package;
    std::optional<std::string> signature;
    std::string key;
    std::string sha512;
    int64_t size;
    std::string error;
  } cases[] = {
      {"wrong sha512", good, std::nullopt, "", test::Sha512Base64("other"), 0,
       "the download is damaged (its checksum doesn't match)"},
      {"sha512 in another case", good, std::nullopt, "", "x" + test::Sha512Base64(good).substr(1), 0,
       "the download is damaged (its checksum doesn't match)"},
      {"larger than the feed's size", good, std::nullopt, "", "", 100, "the download failed"},
      {"signature missing", good, std::nullopt, key.PublicBase64(), "", 0,
       "the update isn't signed by this game's maker"},
      {"signature cut", good, signature.substr(0, 40), key.PublicBase64(), "", 0,
       "the update isn't signed by this game's maker"},
      {"signature by another key", good, otherKey.Sign(good), key.PublicBase64(), "", 0,
       "the update isn't signed by this game's maker"},
      {"signature of another package", good, key.Sign(good + " "), key.PublicBase64(), "", 0,
       "the update isn't signed by this game's maker"},
      {"signature file too large", good, signature + std::string(2000, '\n'), key.PublicBase64(), "", 0,
       "the update isn't signed by this game's maker"},
      {"key not a key", good, signature, "bm90IGEga2V5", "", 0, "the update isn't signed by this game's maker"},
      {"not a zip", "PK but not really", std::nullopt, "", "", 0, "couldn't unpack the update"},
      {"parent folder", test::MakeZip({{"game-exe", "x"}, {"../x", "escaped"}}), std::nullopt, "", "", 0,
       "couldn't unpack the update"},
      {"absolute path", test::MakeZip({{"game-exe", "x"}, {"/tmp/qv-escaped", "escaped"}}), std::nullopt, "", "", 0,
       "couldn't unpack the update"},
      {"link", test::MakeZip({{"game-exe", "x"}, {"l", "../../data.txt", ZipEntry::kSymlink}}), std::nullopt, "", "", 0,
       "couldn't unpack the update"},
      {"100001 entries", test::MakeZip(many), std::nullopt, "", "", 0, "couldn't unpack the update"},
      {"no program", test::MakeZip({{"game/other", "x"}}), std::nullopt, "", "", 0, "the update has no game-exe"},
      {"program is a folder", test::MakeZip({{"game-exe/", "", ZipEntry::kFolder}}), std::nullopt, "", "", 0,
       "the update has no game-exe"},
      {"two top folders", test::MakeZip({{"a/game-exe", "x"}, {"b/game-exe", "x"}}), std::nullopt, "", "", 0,
       "the update has no game-exe"},
  };
  for (const auto& c : cases) {
    // Cleared in each round, because Run leaves the route alone for a row without a signature and
    // would otherwise serve the one from an earlier row.
    server.Set("/feed/pkg.zip.sig", {404, ""});
    Info info;
    info.sha512 = c.sha512;
    info.size = c.size;
    std::string error;
    EXPECT_FALSE(Run(c.package, c.signature, c.key, info, error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_TRUE(InstalledGameUntouched()) << c.what;
    // The entry "../x", taken from "update/staged", would land at "update/x"; the game folder
    // itself and the absolute path are looked at as well.
    EXPECT_FALSE(fs::exists(folder / "x") || fs::exists(folder / "update" / "x") || fs::exists("/tmp/qv-escaped"))
        << c.what;
    // Refused before unpacking: nothing of the package was written.
    if (c.error != "the update has no game-exe") {
      // The folder must exist as well as be empty, since is_empty throws for a missing path. The
      // rows left out are unpacked first and refused only when the program is looked for.
      EXPECT_TRUE(fs::is_empty(folder / "update" / "staged")) << c.what;
    }
  }
}

TEST_F(DownloadTest, AGoodSignatureIsAccepted) {
  test::TestSigningKey key;
  std::string package = GoodPackage();
  std::string error;
  // The .sig file may end in a line break, as command-line tools write it.
  EXPECT_TRUE(Run(package, key.Sign(package) + "\n", key.PublicBase64(), {}, error)) << error;
}

TEST_F(DownloadTest, CancelStopsTheTransfer) {
  // 4 MiB, so that the transfer is still under way when the first progress report sets the cancel
  // flag.
  server.Set("/feed/big.zip", {200, std::string(4 << 20, 'x')});
  Info info;
  info.url = "big.zip";
  std::atomic<bool> cancel{false};
  std::string error;
  EXPECT_FALSE(Download(
      server.Base() + "/feed", info, "", folder, folder / kExe, nullptr, [&](float) { cancel = true; }, cancel,
      &error));
  EXPECT_EQ(error, "cancelled");
  EXPECT_TRUE(InstalledGameUntouched());
}

TEST_F(DownloadTest, ServerErrorsAndAnUnwritableFolder) {
  server.Set("/feed/pkg.zip", {404, ""});
  Info info;
  info.url = "pkg.zip";
  std::atomic<bool> cancel{false};
  std::string error;
  // Also shows that a null result path and an empty progress function are accepted.
  EXPECT_FALSE(Download(server.Base() + "/feed", info, "", folder, folder / kExe, nullptr, {}, cancel, &error));
  EXPECT_EQ(error, "the server answered 404 for " + server.Base() + "/feed/pkg.zip");
  // A file where the game's folder should be: its "update" folder cannot be made.
  auto notAFolder = dir.Write("not-a-folder", "");
  EXPECT_FALSE(Download(server.Base() + "/feed", info, "", notAFolder, folder / kExe, nullptr, {}, cancel, &error));
  // Only the start of the text is compared, because the reason in the brackets comes from the
  // system. rfind with position 0 can match at the start only.
  EXPECT_EQ(error.rfind("can't write to the game's folder (", 0), 0u) << error;
}

// Bytes of the regular files under a folder: what a refused package left on the disk.
uint64_t DiskUse(const fs::path& folder) {
  uint64_t bytes = 0;
  std::error_code ec;
  // The walk uses the error_code forms, so a missing folder gives 0 instead of throwing, and an
  // error on the way ends the walk with the sum so far.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) bytes += it->file_size(ec);
  }
  return bytes;
}

// A package with a correct checksum whose one entry unpacks to 200 MiB of zeros, a thousand times
// its size: refused once the unpacked bytes pass 20 times the package, whether its headers say so
// (refused before writing) or lie (refused while writing), and nothing of it stays on the disk.
TEST_F(DownloadTest, AZipBombIsRefusedAtItsLimitAndNothingOfItStays) {
  const std::string honest = test::MakeZerosZip(kExe, uint64_t{200} << 20, false);
  for (bool lie : {false, true}) {
    const std::string package = lie ? test::MakeZerosZip(kExe, uint64_t{200} << 20, true) : honest;
    // Keeps the test meaningful: below 1 MiB, twenty times the package is less than 20 MiB, far
    // under the 200 MiB it unpacks to.
    ASSERT_LT(package.size(), 1u << 20);
    ASSERT_EQ(package == honest, !lie);  // the lie reached every size field there was
    Info info;
    info.sha512 = test::Sha512Base64(package);
    std::string error;
    test::CaptureStderr log;
    EXPECT_FALSE(Run(package, std::nullopt, "", info, error)) << (lie ? "lying" : "honest");
    EXPECT_EQ(error, "couldn't unpack the update");
    // This is the limit only while the disk has at least that much free beyond the 256 MiB margin;
    // on a fuller disk the free space would set a smaller one and the text would differ.
    const std::string limit = std::to_string(package.size() * kMaxUnpackRatio);
    EXPECT_NE(log.Text().find("Update: the package was refused (it unpacks to more than " + limit + " bytes)"),
              std::string::npos)
        << log.Text();
    EXPECT_EQ(DiskUse(folder / "update"), 0u) << (lie ? "lying" : "honest");
    EXPECT_TRUE(fs::is_empty(folder / "update" / "staged"));
    EXPECT_TRUE(InstalledGameUntouched());
  }
}

TEST(UnpackZip, LimitsForAPackageFollowItsSizeAndTheFreeDisk) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  struct Case {
    uint64_t package, free, limit;
  } cases[] = {
      {5 * kMiB, 1000 * kMiB, 100 * kMiB},                    // 20 times the package
      {5 * kMiB, 300 * kMiB, 44 * kMiB},                      // the free space less 256 MiB
      {5 * kMiB, 200 * kMiB, 0},                              // less free than the margin: nothing
      {UINT64_MAX / 2, UINT64_MAX, UINT64_MAX - 256 * kMiB},  // no overflow
  };
  // The smaller bound wins. For a 5 MiB package, 20 times is 100 MiB: with 1000 MiB free, 744
  // remain after the margin and 100 is the limit; with 300 free, only 44 remain. In the last row
  // the product would pass 64 bits and must not wrap to a small number.
  for (const auto& c : cases) EXPECT_EQ(LimitsForPackage(c.package, c.free).maxBytes, c.limit) << c.package;
}

TEST(UnpackZip, LimitsCountEntriesAndWrittenBytes) {
  test::TempDir dir;
  // Three entries, the folder included, and 5 + 5 = 10 bytes. Limits of exactly 3 and 10 must
  // pass, and one less of either must fail.
  auto zip = dir.Write("p.zip", test::MakeZip({{"a", "12345"}, {"b", "67890"}, {"c/", "", ZipEntry::kFolder}}));
  struct Case {
    UnpackLimits limits;
    bool ok;
  } cases[] = {{{3, 10}, true}, {{2, 10}, false}, {{3, 9}, false}};
  for (const auto& c : cases) {
    // A folder for each case ("out310", "out210", "out39"), so that files left by one don't get in
    // the way of the next.
    auto out = dir.Path() / ("out" + std::to_string(c.limits.maxEntries) + std::to_string(c.limits.maxBytes));
    fs::create_directories(out);
    std::string error;
    EXPECT_EQ(UnpackZip(zip, out, c.limits, &error), c.ok) << error;
  }
}

}  // namespace
}  // namespace qv::update
