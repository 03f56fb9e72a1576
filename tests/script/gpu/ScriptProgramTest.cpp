// Test scripts run by the real program: the sandbox as a game maker's script sees it.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

// The script prints the globals themselves: a library that is kept out shows as nil, while os is
// still there as a table.
TEST(ScriptProgram, TestScriptSeesOnlyTheAllowedLibraries) {
  test::TempDir data;
  // The global logged lets just the first update write its line, so the log isn't filled by every
  // frame.
  data.Write("t.lua",
             "print(io, debug, package, type(os))\n"
             "function on_update(dt) if not logged then logged = true log('frame', type(dt)) end end\n");
  auto r = test::RunGame(data.Path().string(), {"--script", "t.lua", "--timeout", "3"});
  // The run ends by its time-out (the script does not quit); it must end by itself, not crash.
  EXPECT_FALSE(r.timedOut) << r.output;
  EXPECT_EQ(r.signal, 0) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] info  lua: nil  nil  nil  table\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] info  Scripts: 1 running\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] info  lua: frame  number\n"), std::string::npos) << r.output;
  // A script error would contain "Script " with the space, which "Scripts: 1 running" does not.
  EXPECT_EQ(r.output.find("Script "), std::string::npos) << r.output;
}

// Both runs share one data folder, so the second can only get its values from the file the first
// left behind.
TEST(ScriptProgram, SaveLoadAndDeleteSaveAcrossRuns) {
  test::TempDir data;
  // Saving a function stores null, and load then gives nil rather than the default 7. Saving nil
  // removes the key, so 'gone' does fall back to 7. The refused calls raise errors, which pcall
  // turns into false, so none reaches the log as a script error.
  data.Write("save.lua",
             "save('int', 10) save('float', 0.5) save('seq', {1, 2, 3}) save('vec', vec3(1, 2, 3))\n"
             "save('fn', print) save('gone', 1) save('gone', nil)\n"
             "local v = load('vec')\n"
             "print('int', math.type(load('int')), load('int'))\n"
             "print('float', load('float'))\n"
             "print('seq', #load('seq'), load('seq')[3])\n"
             "print('vec', v == vec3(1, 2, 3))\n"
             "print('fn', load('fn', 7), 'gone', load('gone', 7), 'never', load('never'))\n"
             "print('refused', pcall(save, 5, 1) == false, pcall(load, {}) == false,\n"
             "      pcall(save, 'bad', {[true] = 1}) == false, pcall(save) == false)\n");
  auto r = test::RunGame(data.Path().string(), {"--script", "save.lua", "--timeout", "2"});
  EXPECT_EQ(r.signal, 0) << r.output;
  for (const char* line : {"lua: int  integer  10\n", "lua: float  0.5\n", "lua: seq  3  3\n", "lua: vec  true\n",
                           "lua: fn  nil  gone  7  never  nil\n", "lua: refused  true  true  true  true\n"}) {
    EXPECT_NE(r.output.find(std::string("[Quorvane] info  ") + line), std::string::npos) << line << r.output;
  }
  EXPECT_EQ(r.output.find("Script "), std::string::npos) << r.output;
  const auto file = data / "Quorvane" / "Quorvane Tests" / "save.json";
  // The text is compared exactly: keys are sorted, not in the order saved, and 'gone' and the
  // refused 'bad' are absent. The integer 10 has no decimal point while the vector's 1.0 keeps
  // one, which is how math.type can still tell them apart.
  EXPECT_EQ(test::TempDir::Read(file),
            "{\n  \"float\": 0.5,\n  \"fn\": null,\n  \"int\": 10,\n  \"seq\": [\n    1,\n    2,\n    3\n  ],\n"
            "  \"vec\": {\n    \"x\": 1.0,\n    \"y\": 2.0,\n    \"z\": 3.0\n  }\n}");

  // The next run sees the saved values, then deletes them.
  data.Write("delete.lua", "print('before', load('int')) delete_save() print('after', load('int', 'none'))\n");
  // Within one run, load gives 10 before delete_save and the default 'none' straight after it.
  r = test::RunGame(data.Path().string(), {"--script", "delete.lua", "--timeout", "2"});
  EXPECT_NE(r.output.find("[Quorvane] info  lua: before  10\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] info  lua: after  none\n"), std::string::npos) << r.output;
  // Deleting removes the file itself instead of leaving an empty object.
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace qv
