// The sample game played by the real program: from its folder in the repository, and packaged
// by scripts/package and started with no library path of its own (also through symbolic links
// to its program).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = QV_TEST_SOURCE_DIR;
const fs::path kSample = kSource / "examples" / "sample";
const fs::path kPlay = kSource / "tests" / "sample" / "gpu" / "play_sample.lua";

/// What the sample's scripts and the play script print, in the order they happen (the level's
/// scripts run before a test script in each frame).
const std::vector<std::string> kPlayedLines = {
    "lua: sample: level started",
    "lua: door: closed",
    "lua: vase: broken into pieces",
    "lua: test: the vase is broken",
    "lua: zone: the player stepped in",
    "lua: door: opening",
    "lua: door: open",
    "lua: test: the door is up",
    "lua: test: the fountain plays",
};

/// Checks a run of the play script: exit code, the played lines in order, a clean log.
void ExpectPlayed(const test::ProgramResult& r, const fs::path& level) {
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Loaded " + level.string() + ":"), std::string::npos) << r.output;
  size_t at = 0;
  for (const std::string& line : kPlayedLines) {
    const size_t found = r.output.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << r.output;
    if (found != std::string::npos) at = found;
  }
  // No error, no script out of date with the level, no texture or sound that failed to load.
  for (const char* bad : {"[Quorvane] error", "Script ", "has changed since", "Could not"})
    EXPECT_EQ(r.output.find(bad), std::string::npos) << bad << "\n" << r.output;
}

std::vector<std::string> PlayArguments() {
  return {"--timeout", "90", "--script", kPlay.string(), "--size", "640", "360"};
}

TEST(SampleProgram, AGameFolderOnTheCommandLinePlaysThatGame) {
  test::TempDir data;
  std::vector<std::string> args = PlayArguments();
  args.insert(args.begin(), kSample.string() + "/");
  const auto r = test::RunGame(data.Path().string(), args, {}, 180);
  ExpectPlayed(r, kSample / "sample.gltf");
  // The game's title names its data folder: the run read the folder's game.json.
  EXPECT_TRUE(fs::exists(data / "Quorvane" / "Quorvane Sample Tests" / "log.txt"));
}

TEST(SamplePackage, ThePackagedGamePlaysWithItsOwnLibrariesFromAnyLink) {
  test::TempDir dir;
  const fs::path out = dir / "package";
  const auto packaged =
      test::RunProgram((kSource / "scripts" / "package").string(),
                       {"--exe", test::BuiltProgram("quorvane-console"), kSample.string(), out.string()}, {}, {}, 240);
  ASSERT_EQ(packaged.exitCode, 0) << packaged.output;
  const fs::path program = out / "quorvane-console";
  for (const char* name : {"game.json", "sample.gltf", "sample.bin", "scripts/door.lua", "sounds/chime.wav",
                           "textures/crate.png", "quorvane-console.debug"})
    EXPECT_TRUE(fs::exists(out / name)) << name;

  // The debug information lives in the .debug file the program links to.
  const auto sections = test::RunProgram("/usr/bin/readelf", {"-S", program.string()});
  EXPECT_NE(sections.output.find(".gnu_debuglink"), std::string::npos);
  EXPECT_EQ(sections.output.find(".debug_info"), std::string::npos);
  EXPECT_NE(test::RunProgram("/usr/bin/readelf", {"-S", program.string() + ".debug"}).output.find(".debug_info"),
            std::string::npos);

  // Libraries outside the base system come from lib/; the C library and the graphics driver's
  // loaders come from the machine.
  const auto ldd = test::RunProgram("/usr/bin/ldd", {program.string()}, {"LD_LIBRARY_PATH="});
  const std::string lib = (out / "lib").string() + "/";
  for (const char* shipped : {"libglfw.so.3 => ", "liblua5.4.so.0 => ", "libmeshoptimizer.so"})
    EXPECT_NE(ldd.output.find(std::string(shipped)), std::string::npos) << shipped << "\n" << ldd.output;
  for (const std::string& shipped : {"libglfw.so.3 => " + lib, "liblua5.4.so.0 => " + lib})
    EXPECT_NE(ldd.output.find(shipped), std::string::npos) << shipped << "\n" << ldd.output;
  for (const char* system : {"libc.so.6", "libstdc++.so.6", "libGL.so.1", "libvulkan.so.1"})
    EXPECT_FALSE(fs::exists(out / "lib" / system)) << system;

  test::TempDir data;
  ExpectPlayed(test::RunGame(data.Path().string(), PlayArguments(), {"LD_LIBRARY_PATH="}, 180, {}, program.string()),
               out / "sample.gltf");

  // A link in a folder without game.json plays the game beside the real program; a link beside
  // a game.json of its own plays that game.
  const std::vector<std::string> quick = {"--timeout", "30", "--script", dir.Write("quit.lua", "quit()\n").string(),
                                          "--size",    "64", "64"};
  fs::create_directories(dir / "bin");
  fs::create_symlink(program, dir / "bin" / "sample");
  auto linked =
      test::RunGame(data.Path().string(), quick, {"LD_LIBRARY_PATH="}, 120, {}, (dir / "bin" / "sample").string());
  EXPECT_NE(linked.output.find("Loaded " + (out / "sample.gltf").string() + ":"), std::string::npos) << linked.output;

  dir.Write("other/game.json", R"({"title": "Other", "scene": "other.gltf", "launcher": false})");
  fs::create_symlink(program, dir / "other" / "sample");
  linked =
      test::RunGame(data.Path().string(), quick, {"LD_LIBRARY_PATH="}, 120, {}, (dir / "other" / "sample").string());
  EXPECT_NE(linked.output.find("Playing the built-in test level instead of " + (dir / "other" / "other.gltf").string()),
            std::string::npos)
      << linked.output;
}

}  // namespace
}  // namespace qv
