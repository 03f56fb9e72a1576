// Script save data through the Lua functions: the kinds that round-trip, removal, wrong
// arguments, and damaged save files that must never cost the player their data.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "app/core/UserData.h"
#include "platform/Files.h"
#include "tests/script/ScriptFixture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

using test::ScriptFixture;

// Each test gets its own temporary directory and its own running script state. The ScriptFixture
// base and both members exist before the constructor body runs, so APPDATA and the title are in
// place by the time Start() is called. From then on a test drives save, load and delete_save
// through Lua and checks the bytes on disk directly.
class SaveDataTest : public ::testing::Test, public ScriptFixture {
 protected:
  SaveDataTest() {
    env.Set("APPDATA", data.Path().string());
    // The colon can't stay in a folder name on Windows, so File() expects "Save: Tests" to become
    // "Save_ Tests".
    context.title = "Save: Tests";
    // Some tests write the save file themselves before any script has saved. An ofstream doesn't
    // create folders, so the folder has to exist already.
    std::filesystem::create_directories(File().parent_path());
    Start();
  }
  std::filesystem::path File() { return data / "Quorvane" / "Save_ Tests" / "save.json"; }
  std::string Contents() { return test::TempDir::Read(File()); }
  /// Runs Lua code; the error text, or "" on success.
  std::string Run(const std::string& code) {
    // Passing the error on instead of throwing lets a test compare the message of code that is
    // meant to fail.
    auto result = Lua().safe_script(code, sol::script_pass_on_error);
    return result.valid() ? "" : result.get<sol::error>().what();
  }

  test::TempDir data;
  test::ScopedEnv env;
};

TEST_F(SaveDataTest, KindsRoundTripThroughAnIndentedFile) {
  struct Row {
    const char* value;  // saved under "k"
    // The default 7 tells a stored null from a missing key: print is stored as null and loads as
    // nil, while saving nil removes the key, so load falls back to 7.
    const char* check;  // true for load('k', 7) as v
  } rows[] = {
      {"10", "v == 10 and math.type(v) == 'integer'"},
      {"0.5", "v == 0.5"},
      {"{1, 2, 3}", "v[1] == 1 and v[2] == 2 and v[3] == 3 and #v == 3"},
      {"vec3(1, 2, 3)", "v == vec3(1, 2, 3)"},
      {"print", "v == nil"},  // stored as null: nil, not the default
      {"nil", "v == 7"},      // removed
      {"{a = {b = true}}", "v.a.b == true"},
      {"'Zoë'", "v == 'Zoë'"},
  };
  for (const auto& row : rows) {
    // Every row writes the same key, so after the loop only the last value, 'Zoë', is left under
    // k.
    ASSERT_EQ(Run(std::string("save('k', ") + row.value + ")"), "") << row.value;
    EXPECT_TRUE(Eval<bool>(std::string("(function(v) return ") + row.check + " end)(load('k', 7))")) << row.value;
  }
  EXPECT_TRUE(Eval<bool>("load('never') == nil and load('never', 'd') == 'd'"));
  ASSERT_EQ(Run("save('b', 1) save('a', {x = 1})"), "");
  // The keys come out sorted although b was saved before a, and Zoë is written as UTF-8 rather
  // than escaped.
  EXPECT_EQ(Contents(), "{\n  \"a\": {\n    \"x\": 1\n  },\n  \"b\": 1,\n  \"k\": \"Zoë\"\n}");
  EXPECT_FALSE(std::filesystem::exists(File().string() + ".tmp"));

  // Removing a key that was never saved still writes the file whole.
  std::ofstream(File()) << "{\"x\":1}";
  ASSERT_EQ(Run("save('nothing', nil)"), "");
  // Only x remains, so the save started from what was on disk at that moment and not from the a, b
  // and k saved earlier.
  EXPECT_EQ(Contents(), "{\n  \"x\": 1\n}");
}

TEST_F(SaveDataTest, RefusedArgumentsAndValuesLeaveTheFileUntouched) {
  ASSERT_EQ(Run("save('keep', 1)"), "");
  const std::string before = Contents();
  struct Row {
    // Lua reads '\255' as the single byte 0xFF, which never occurs in UTF-8. The last row builds
    // just 33 tables, but each holds the one before it twice, so written out as a tree the
    // innermost would appear 2^32 times.
    const char* code;
    const char* error;  // part of the Lua error
  } rows[] = {
      {"save(5, 1)", "string"},
      {"save()", "string"},
      {"load(5)", "string"},
      {"save('k', {[true] = 1})", "key"},
      {"save('k', {[1.5] = 1})", "key"},
      {"save('k', setmetatable({}, {__len = function() return 'x' end}))", "length"},
      {"save('k', '\\255')", "UTF-8"},
      {"save('\\255', 1)", "UTF-8"},
      {"local t = {} for i = 1, 32 do t = {t, t} end save('k', t)", "value too large for JSON"},
  };
  for (const auto& row : rows) {
    const std::string error = Run(row.code);
    EXPECT_NE(error.find(row.error), std::string::npos) << row.code << ": " << error;
    EXPECT_EQ(Contents(), before) << row.code;
  }
  // A cycle is cut, not refused.
  ASSERT_EQ(Run("local t = {n = 1} t.me = t save('cyclic', t)"), "");
  // The reference back to t is dropped and the rest of the table is kept.
  EXPECT_TRUE(Eval<bool>("load('cyclic').n == 1 and load('cyclic').me == nil"));
}

TEST_F(SaveDataTest, DamagedFilesAreKeptBesideBeforeTheNextSave) {
  struct Row {
    const char* name;
    std::string contents;
    // null is valid JSON and counts as an empty save, so there is nothing to keep.
    bool kept;  // moved to save.json.broken
  } rows[] = {
      {"garbage", "not json {", true},
      {"array", "[1, 2]", true},
      {"number", "5", true},
      {"invalid UTF-8", "{\"a\": \"\xff\"}", true},
      {"deep", std::string(100000, '[') + std::string(100000, ']'), true},
      {"null", "null", false},
  };
  for (const auto& row : rows) {
    // A copy left by the row before would make the check for this row's copy meaningless, above
    // all for null, which expects none.
    std::filesystem::remove(File().string() + ".broken");
    // Binary mode stops newline translation, so the contents can be compared byte for byte.
    std::ofstream(File(), std::ios::binary) << row.contents;
    EXPECT_TRUE(Eval<bool>("load('a', 'd') == 'd'")) << row.name;  // reading never moves it
    EXPECT_EQ(Contents(), row.contents) << row.name;

    test::CaptureStderr warnings;
    ASSERT_EQ(Run("save('fresh', 1)"), "") << row.name;
    // Nothing is salvaged from the damaged file; the new one starts empty and holds just the new
    // key.
    EXPECT_EQ(Contents(), "{\n  \"fresh\": 1\n}") << row.name;
    const std::string broken = File().string() + ".broken";
    EXPECT_EQ(std::filesystem::exists(broken), row.kept) << row.name;
    if (row.kept) {
      EXPECT_EQ(test::TempDir::Read(broken), row.contents) << row.name;
      EXPECT_NE(warnings.Text().find(File().string() + " could not be read; kept it as " + broken), std::string::npos)
          << warnings.Text();
    }
  }
  // null also takes a removal.
  std::ofstream(File()) << "null";
  ASSERT_EQ(Run("save('gone', nil)"), "");
  EXPECT_EQ(Contents(), "{}");
}

TEST_F(SaveDataTest, DeleteSaveRemovesTheFileOrEmptiesIt) {
  {
    test::CaptureStderr quiet;
    ASSERT_EQ(Run("delete_save()"), "");  // no file: nothing, not even a log line
    EXPECT_EQ(quiet.Text(), "");
  }
  ASSERT_EQ(Run("save('a', 1) delete_save()"), "");
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_TRUE(Eval<bool>("load('a', 'd') == 'd'"));

  ASSERT_EQ(Run("save('a', 1)"), "");
  // A nonzero return makes that step fail with the given errno, and 0 lets it go ahead. Only
  // removal fails here, so the write that empties the file can still succeed.
  platform::SetFileFaultHook([](platform::FileStep step, const std::filesystem::path&) {
    return step == platform::FileStep::kRemove ? EBUSY : 0;
  });
  test::CaptureStderr warnings;
  ASSERT_EQ(Run("delete_save()"), "");
  platform::SetFileFaultHook({});
  // The system's reason stands between the brackets. Its wording differs between platforms, so the
  // text on either side is matched separately.
  EXPECT_NE(warnings.Text().find("Could not delete " + File().string() + " ("), std::string::npos) << warnings.Text();
  EXPECT_NE(warnings.Text().find("); emptying it instead"), std::string::npos) << warnings.Text();
  EXPECT_EQ(Contents(), "{}");
}

}  // namespace
}  // namespace qv
