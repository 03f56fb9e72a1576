// The libraries scripts get, the sandbox (source text only, no file loading, a reduced `os`),
// and the print/log line format.
#include <gtest/gtest.h>

#include "script/Sol.h"

#include "app/core/Log.h"
#include "script/LuaBindings.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

// Runs short snippets in a state prepared by OpenLibraries and BindPrint, and checks which globals
// scripts can reach, how source text is loaded and the exact line that print logs. One helper
// turns an expression into a string, the other captures standard error while a statement runs.
// Both report a script error as a test failure, so a test that expects an error calls safe_script
// itself. Replacing tostring changes the global table, but only for the rest of that test.
class LuaLibrariesTest : public ::testing::Test {
 protected:
  LuaLibrariesTest() {
    OpenLibraries(lua);
    BindPrint(lua);
  }
  // After an error the placeholder text is returned, so the caller's comparison fails as well
  // instead of reading a result that is not there.
  std::string Text(const std::string& expression) {
    auto result = lua.safe_script("return " + expression, sol::script_pass_on_error);
    EXPECT_TRUE(result.valid()) << expression;
    return result.valid() ? result.get<std::string>() : "<error>";
  }
  /// What running `code` logs on standard error.
  std::string Logged(const std::string& code) {
    // Has to exist before the script runs, or the line would go out uncaptured.
    test::CaptureStderr err;
    auto result = lua.safe_script(code, sol::script_pass_on_error);
    EXPECT_TRUE(result.valid()) << code;
    return err.Text();
  }
  sol::state lua;
};

TEST_F(LuaLibrariesTest, OpensOnlyTheAllowedLibraries) {
  EXPECT_EQ(Text("type(io) .. type(debug) .. type(package) .. type(require)"), "nilnilnilnil");
  EXPECT_EQ(Text("type(math) .. type(string) .. type(table) .. type(coroutine) .. type(os) .. type(utf8)"),
            "tabletabletabletabletabletable");
  // `load` is the save data's, registered with the API; the base library's is gone.
  EXPECT_EQ(Text("type(loadfile) .. type(dofile) .. type(load)"), "nilnilnil");
}

TEST_F(LuaLibrariesTest, OsKeepsOnlyClockTimeDateDifftime) {
  // pairs has no fixed order, so the names are sorted before they are joined.
  EXPECT_EQ(Text(R"((function()
      local names = {}
      for name in pairs(os) do names[#names + 1] = name end
      table.sort(names)
      return table.concat(names, ",")
    end)())"),
            "clock,date,difftime,time");
  EXPECT_EQ(Text("type(os.clock()) .. type(os.time()) .. type(os.date('%Y')) .. type(os.difftime(2, 1))"),
            "numbernumberstringnumber");
}

TEST_F(LuaLibrariesTest, SourceTextLoadsAndPrecompiledChunksAreRefused) {
  lua_State* L = lua.lua_state();
  ASSERT_EQ(LoadSourceText(L, "return 1 + 2", "=text"), LUA_OK);
  // The call takes the loaded chunk off the stack and leaves its one result there, which the pop
  // below removes.
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
  EXPECT_EQ(lua_tointeger(L, -1), 3);
  lua_pop(L, 1);

  // string.dump is a precompiled chunk, which Lua does not verify: refused, never run.
  const std::string binary = lua.safe_script("return string.dump(function() return 1 end)").get<std::string>();
  // On refusal an error message is on top of the stack instead of a chunk, so it is read and then
  // popped.
  ASSERT_NE(LoadSourceText(L, binary, "=dumped"), LUA_OK);
  EXPECT_NE(std::string(lua_tostring(L, -1)).find("attempt to load a binary chunk"), std::string::npos);
  lua_pop(L, 1);
}

// The separator is added only once the line has text: '' followed by 'x' logs just x, with no
// leading spaces.
TEST_F(LuaLibrariesTest, PrintJoinsWithTwoSpacesAndLogIsTheSameFunction) {
  struct Row {
    const char* code;
    const char* line;
  } rows[] = {
      {"print(1, nil, 'x')", "[Quorvane] info  lua: 1  nil  x\n"},
      {"print('', 'x')", "[Quorvane] info  lua: x\n"},
      {"print()", "[Quorvane] info  lua: \n"},
      {"log(true, 2.5)", "[Quorvane] info  lua: true  2.5\n"},
      {"print(io, debug, package, type(os))", "[Quorvane] info  lua: nil  nil  nil  table\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(Logged(row.code), row.line) << row.code;
  EXPECT_EQ(Text("tostring(rawequal(print, log))"), "true");
}

TEST_F(LuaLibrariesTest, PrintUsesTheGlobalTostringAndPassesItsErrorOn) {
  EXPECT_EQ(Logged("tostring = function(v) return '<' .. type(v) .. '>' end print(1, 'a')"),
            "[Quorvane] info  lua: <number>  <string>\n");
  // A script environment's own tostring is not used: the lookup goes to the global table.
  sol::environment own(lua, sol::create, lua.globals());
  lua.safe_script("_G.tostring = function() return 'g' end");
  {
    // The block ends this capture before the next one begins.
    test::CaptureStderr err;
    EXPECT_TRUE(
        lua.safe_script("tostring = function() return 'local' end print(1)", own, sol::script_pass_on_error).valid());
    EXPECT_EQ(err.Text(), "[Quorvane] info  lua: g\n");
  }
  test::CaptureStderr err;
  auto result = lua.safe_script("tostring = function() error('boom') end print(1)", sol::script_pass_on_error);
  EXPECT_FALSE(result.valid());
  EXPECT_NE(std::string(result.get<sol::error>().what()).find("boom"), std::string::npos);
  // The error comes before anything is written, so not even a partial line is logged.
  EXPECT_EQ(err.Text(), "");
}

}  // namespace
}  // namespace qv
