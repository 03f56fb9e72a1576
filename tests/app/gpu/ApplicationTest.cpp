// Whole runs of the program under Xvfb: start-up, frame loop, screenshots and shutdown.
#include <gtest/gtest.h>

#include <stb_image.h>

#include <cstdint>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

test::ProgramResult RunGame(const std::vector<std::string>& args, const test::TempDir& dir,
                            std::vector<std::string> env = {}) {
  return test::RunGame(dir.Path().string(), args, std::move(env));
}

struct PngHeader {
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colourType = 0;
};

PngHeader ReadPngHeader(const std::string& bytes) {
  PngHeader h;
  if (bytes.size() < 33 || bytes.compare(1, 3, "PNG") != 0 || bytes.compare(12, 4, "IHDR") != 0) return h;
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
  };
  h.width = be32(16);
  h.height = be32(20);
  h.bitDepth = uint8_t(bytes[24]);
  h.colourType = uint8_t(bytes[25]);
  return h;
}

TEST(Application, TimeoutEndsTheRunNormally) {
  test::TempDir dir;
  auto r = RunGame({"--timeout", "2", "--size", "320", "180"}, dir);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] warn  Timed out after 2 s\n"), std::string::npos) << r.output;
  // The log file of the run's data folder holds the same lines.
  std::string log = test::TempDir::Read(dir / "Quorvane/Quorvane/log.txt");
  EXPECT_NE(log.find("warn  Timed out after 2 s\n"), std::string::npos) << log;
}

TEST(Application, ScreenshotModeWritesAnRgbPngAfterItsFrames) {
  test::TempDir dir;
  auto r = RunGame({"--screenshot", "out.png", "--frames", "3"}, dir);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] info  Saved screenshot out.png\n"), std::string::npos) << r.output;
  PngHeader png = ReadPngHeader(test::TempDir::Read(dir / "out.png"));
  EXPECT_EQ(png.width, 1600u);
  EXPECT_EQ(png.height, 900u);
  EXPECT_EQ(png.bitDepth, 8);
  EXPECT_EQ(png.colourType, 2);  // RGB, no alpha
}

TEST(Application, UnwritableScreenshotIsLoggedAndTheRunEnds) {
  test::TempDir dir;
  auto r = RunGame({"--screenshot", "missing/folder/out.png", "--frames", "1", "--size", "64", "64"}, dir);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] error Could not write missing/folder/out.png\n"), std::string::npos) << r.output;
}

TEST(Application, WithoutDisplayATestRunFailsWithoutADialog) {
  test::TempDir dir;
  dir.Write("t.lua", "print('hello')\n");
  auto r = RunGame({"--script", "t.lua", "--timeout", "3"}, dir, {"-DISPLAY", "-WAYLAND_DISPLAY"});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_EQ(r.output.find("Can't run the game"), std::string::npos) << r.output;
  // A test run keeps its log apart from the game's own.
  EXPECT_TRUE(std::filesystem::exists(dir / "Quorvane/Quorvane Tests/log.txt"));
}

TEST(Application, ZeroWindowSizeIsReportedByName) {
  test::TempDir dir;
  dir.Write("t.lua", "print('hello')\n");
  auto r = RunGame({"--size", "0", "0", "--script", "t.lua", "--timeout", "3"}, dir);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("The window size 0 x 0 is not valid"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(Application, TestRunThatTimesOutIsNotASuccess) {
  test::TempDir dir;
  dir.Write("hangs.lua", "print('closed:', io, debug, package, type(os))\n");
  // A test whose scripts never ask to quit reaches its time-out.
  auto hangs = RunGame({"--script", "hangs.lua", "--timeout", "2", "--size", "64", "64"}, dir);
  EXPECT_EQ(hangs.exitCode, 2) << hangs.output;
  EXPECT_NE(hangs.output.find("[Quorvane] warn  Timed out after 2 s\n"), std::string::npos) << hangs.output;
  EXPECT_NE(hangs.output.find("[Quorvane] info  lua: closed:  nil  nil  nil  table\n"), std::string::npos)
      << hangs.output;
}

TEST(Application, SettingsAreSavedOnlyByRunsWithoutOverrides) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool saved;
  };
  const std::vector<Row> rows = {
      {{"--timeout", "1"}, {}, true},
      {{"--timeout", "1", "--aa", "off"}, {}, false},
      {{"--timeout", "1", "--ssr", "1"}, {}, false},
      {{"--timeout", "1"}, {"QV_VRS=1"}, false},
      {{"--timeout", "1"}, {"QV_RENDER_SCALE=0.5"}, false},
      {{"--timeout", "1", "--script", "s.lua"}, {}, false},
  };
  for (const auto& row : rows) {
    test::TempDir dir;
    dir.Write("s.lua", "x = 1\n");
    auto args = row.args;
    args.insert(args.end(), {"--size", "64", "64"});
    auto r = RunGame(args, dir, row.env);
    bool saved = std::filesystem::exists(dir / "Quorvane/Quorvane/settings.json") ||
                 std::filesystem::exists(dir / "Quorvane/Quorvane Tests/settings.json");
    EXPECT_EQ(saved, row.saved) << testing::PrintToString(row.args) << r.output;
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The built-in level seen from its player start: sky above the horizon, floor below. A file
// written bottom-up would put the floor at the top.
TEST(Application, ScreenshotIsUpright) {
  test::TempDir dir;
  auto r = RunGame({"--screenshot", "up.png", "--frames", "2", "--size", "96", "54"}, dir);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  int w = 0, h = 0, channels = 0;
  unsigned char* pixels = stbi_load((dir / "up.png").c_str(), &w, &h, &channels, 3);
  ASSERT_NE(pixels, nullptr);
  ASSERT_EQ(w, 96);
  ASSERT_EQ(h, 54);
  // The blue sky fills the top rows, the grey-brown lit floor the bottom ones. Blueness (blue
  // minus red) tells them apart where brightness does not: the sky's zenith and a lit floor can
  // be about equally bright.
  auto rowsBlueness = [&](int first, int count) {
    long sum = 0;
    for (int y = first; y < first + count; ++y) {
      for (int x = 0; x < w; ++x) {
        const unsigned char* p = pixels + (static_cast<size_t>(y) * w + x) * 3;
        sum += static_cast<int>(p[2]) - static_cast<int>(p[0]);
      }
    }
    return static_cast<double>(sum) / (w * count);
  };
  const double top = rowsBlueness(0, 4), bottom = rowsBlueness(h - 4, 4);
  EXPECT_GT(top, bottom + 10.0) << "blue minus red: top rows " << top << ", bottom rows " << bottom;
  stbi_image_free(pixels);
}

}  // namespace
}  // namespace qv
