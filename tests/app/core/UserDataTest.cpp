/*
 * Checks how settings and saves are named, read, replaced and deleted, with a focus on what is
 * left on disk when a step fails. Reading turns a missing or damaged file into an empty object;
 * the object reader also moves a damaged file aside. Saving writes a temporary file next to the
 * target and then replaces the target, so a failure before the replacement leaves the old content
 * alone. Failures come from a fault hook shared by the whole process, which is why each
 * InjectFaults object lives in a scope of its own.
 */
#include "app/core/UserData.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "app/core/Log.h"
#include "platform/Files.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

using platform::FileStep;

/// Fails the given step the first `failures` times it runs (forever with -1) and counts the
/// calls per step; removed at the end of the scope.
class InjectFaults {
 public:
  // The code is the errno value that a failing step reports.
  InjectFaults(FileStep step, int failures, int code = EBUSY) {
    platform::SetFileFaultHook([this, step, failures, code](FileStep s, const std::filesystem::path&) {
      // The count is taken before it is raised, and for every step, failing or not. With failures
      // = 9 the calls numbered 0 to 8 fail and the tenth goes through.
      int n = calls_[s]++;
      return s == step && (failures < 0 || n < failures) ? code : 0;
    });
  }
  ~InjectFaults() { platform::SetFileFaultHook(nullptr); }
  // A step that never ran is added to the map with a count of 0, so asking for it is fine.
  int Calls(FileStep step) { return calls_[step]; }

 private:
  std::map<FileStep, int> calls_;
};

// Has to match the name that SaveJsonAtomic gives its temporary file, or the checks that none is
// left would prove nothing.
std::string Tmp(const std::filesystem::path& p) { return p.string() + ".tmp"; }

// Each byte that is not kept becomes one "_", so the length stays the same; only an empty title
// gets a fallback name.
TEST(UserDataDir, FolderNameKeepsOnlySafeBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"Mein Spiel: Teil 2/3", "Mein Spiel_ Teil 2_3"},
      {"My-Game_1", "My-Game_1"},
      {"..", "__"},                            // Never a way out of the Quorvane folder.
      {"\xC3\xA9t\xC3\xA9", "__t__"},          // "été": one "_" per byte of each é.
      {"\xE6\x97\xA5\xE6\x9C\xAC", "______"},  // Only foreign characters: "_" per byte, not "Game".
      {"", "Game"},
  };
  for (const auto& [title, folder] : cases) EXPECT_EQ(SanitizeGameName(title), folder) << title;
}

TEST(UserDataDir, IsMadeUnderTheDataRoot) {
  test::TempDir root;
  test::ScopedEnv env;
  // The data root is taken from this variable, which keeps the test out of the real user folder.
  env.Set("APPDATA", root.Path().string());
  auto dir = UserDataDir("Demo: Two");
  EXPECT_EQ(dir, root / "Quorvane" / "Demo_ Two");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST(ReadJsonFile, AnyParsedValueElseAnEmptyObjectAndWhy) {
  test::TempDir dir;
  using State = DataFileState;
  // One level over the limit, and below it a text of exactly the limit, which must still be read.
  const std::string deep = std::string(kMaxDataFileDepth + 1, '[') + std::string(kMaxDataFileDepth + 1, ']');
  const std::string deepest = std::string(kMaxDataFileDepth, '[') + std::string(kMaxDataFileDepth, ']');
  // A row without text stands for a missing file. The row with 1000 brackets inside a string must
  // be read, since only brackets outside strings count as nesting.
  const std::tuple<std::optional<std::string>, nlohmann::json, State> cases[] = {
      {std::nullopt, nlohmann::json::object(), State::kMissing},
      {"[1,2]", nlohmann::json::array({1, 2}), State::kRead},  // An array stays an array.
      {"42", 42, State::kRead},
      {"null", nullptr, State::kRead},
      {"{\"a\": {\"b\": \"\xC3\xA9\"}}", {{"a", {{"b", "\xC3\xA9"}}}}, State::kRead},
      {"", nlohmann::json::object(), State::kDamaged},
      {"{\"a\": 1", nlohmann::json::object(), State::kDamaged},
      {"garbage", nlohmann::json::object(), State::kDamaged},
      {"{\"a\": \"\xFF\"}", nlohmann::json::object(), State::kDamaged},  // Invalid UTF-8.
      {deep, nlohmann::json::object(), State::kDamaged},                 // Never parsed.
      {"[\"" + std::string(1000, '[') + "\"]", nlohmann::json::array({std::string(1000, '[')}), State::kRead},
  };
  for (const auto& [text, expected, expectedState] : cases) {
    auto path = dir / "settings.json";
    // Without this a row that has no file would read the one from the row before.
    std::filesystem::remove(path);
    if (text) dir.Write("settings.json", *text);
    // Starts as kRead, so the missing and damaged rows pass only if the call really sets the
    // state.
    State state = State::kRead;
    // The text is cut because the nested rows would fill the failure message with brackets.
    EXPECT_EQ(ReadJsonFile(path, &state), expected) << text.value_or("(missing)").substr(0, 40);
    EXPECT_EQ(state, expectedState) << text.value_or("(missing)").substr(0, 40);
  }
  dir.Write("settings.json", deepest);
  EXPECT_TRUE(ReadJsonFile(dir / "settings.json").is_array());
  State state = State::kRead;
  // The path exists but holds no readable file, so it counts as damaged rather than missing.
  EXPECT_EQ(ReadJsonFile(dir.Path(), &state), nlohmann::json::object());  // A folder.
  EXPECT_EQ(state, State::kDamaged);
}

TEST(ReadJsonObjectFile, AnObjectIsReadAndAMissingFileIsAnEmptyObject) {
  test::TempDir dir;
  test::CaptureStderr err;
  // A first run has no settings yet, so this must neither warn nor leave a kept copy; the checks
  // at the end cover both reads.
  EXPECT_EQ(ReadJsonObjectFile(dir / "settings.json"), nlohmann::json::object());
  auto path = dir.Write("settings.json", "{\"a\": {\"b\": \"\xC3\xA9\"}}");
  EXPECT_EQ(ReadJsonObjectFile(path), nlohmann::json({{"a", {{"b", "\xC3\xA9"}}}}));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.broken"));
  EXPECT_EQ(err.Text(), "");
}

// A file the player had but that cannot be read is kept, never overwritten by the defaults.
TEST(ReadJsonObjectFile, AnUnreadableFileIsKeptAsBrokenBeforeAnythingIsWritten) {
  // The reasons are only the start of the message, because the parser's own wording follows. Bytes
  // count from 1: the truncated text has 29 bytes, so its error is at byte 30, just past the end.
  const std::pair<std::string, std::string> cases[] = {
      {"garbage", "invalid JSON at byte 1: "},
      {"{\"fov\": 90, \"graphics\": {\"aa\"", "invalid JSON at byte 30: "},  // truncated
      {"{\"a\": \"\xFF\"}", "invalid JSON at byte 8: "},                     // one invalid UTF-8 byte
      {"", "invalid JSON at byte 1: "},
      {std::string(100000, '[') + std::string(100000, ']'), "JSON nested deeper than 256"},
      {"[1,2]", "not an object but array"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text.substr(0, 30));
    test::TempDir dir;
    // A kept file from an earlier failure must not block the move; the newer one takes its place.
    dir.Write("settings.json.broken", "an older broken file");
    auto path = dir.Write("settings.json", text);
    test::CaptureStderr err;
    EXPECT_EQ(ReadJsonObjectFile(path), nlohmann::json::object());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(test::TempDir::Read(dir / "settings.json.broken"), text);
    const std::string log = err.Text();
    // Searching backwards from position 0 can match only at the start, so the warning has to be
    // the first thing logged.
    EXPECT_EQ(log.rfind("[Quorvane] warn  settings.json could not be read (" + reason, 0), 0u) << log;
    EXPECT_NE(log.find("); kept it as settings.json.broken and started from defaults\n"), std::string::npos) << log;

    // The save that follows writes a fresh file and leaves the kept one alone.
    ASSERT_TRUE(SaveJsonAtomic(path, {{"fov", 70}}));
    // Saving goes to the original name, so the player's old text can still be recovered
    // afterwards.
    EXPECT_EQ(test::TempDir::Read(dir / "settings.json.broken"), text);
  }
}

// Unlike a damaged file, a folder stays under its name and is not moved aside.
TEST(ReadJsonObjectFile, AFolderByThatNameIsOnlyWarnedAbout) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "settings.json");
  test::CaptureStderr err;
  EXPECT_EQ(ReadJsonObjectFile(dir / "settings.json"), nlohmann::json::object());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "settings.json"));
  EXPECT_NE(err.Text().find("settings.json could not be read (not a regular file)"), std::string::npos);
}

TEST(SaveJsonAtomic, WritesIndentedUtf8WithoutTrailingLineBreak) {
  test::TempDir dir;
  auto path = dir / "save.json";
  dir.Write("save.json", "old");
  ASSERT_TRUE(SaveJsonAtomic(path, {{"name", "\xC3\xA9"}, {"n", {1, 2}}}));
  // The JSON object sorts its keys, so "n" comes before "name" although it was given second. The é
  // is written as its two UTF-8 bytes, not as an escape.
  EXPECT_EQ(test::TempDir::Read(path), "{\n  \"n\": [\n    1,\n    2\n  ],\n  \"name\": \"\xC3\xA9\"\n}");
  EXPECT_FALSE(std::filesystem::exists(Tmp(path)));
  EXPECT_EQ(ReadJsonFile(path)["name"], "\xC3\xA9");
}

// A target held by another program is often free again a moment later, so the replacement is tried
// several times before the save gives up.
TEST(SaveJsonAtomic, HeldTargetIsRetriedThenLeftUnchanged) {
  test::TempDir dir;
  auto path = dir.Write("settings.json", "{\"old\": true}");
  {
    // Held for about 90 ms: the tenth attempt succeeds, silently.
    InjectFaults faults(FileStep::kReplace, 9);
    test::CaptureStderr err;
    EXPECT_TRUE(SaveJsonAtomic(path, {{"v", 1}}));
    // Nine failures and the one that succeeds.
    EXPECT_EQ(faults.Calls(FileStep::kReplace), 10);
    EXPECT_EQ(err.Text(), "");
    EXPECT_EQ(ReadJsonFile(path), nlohmann::json({{"v", 1}}));
  }
  {
    // More failures than there are attempts, so the save has to give up; the call count then
    // equals the attempt limit.
    InjectFaults faults(FileStep::kReplace, 20);
    test::CaptureStderr err;
    EXPECT_FALSE(SaveJsonAtomic(path, {{"v", 2}}));
    EXPECT_EQ(faults.Calls(FileStep::kReplace), kUserDataAttempts);
    EXPECT_NE(err.Text().find("warn  Could not replace " + path.string() + ": Device or resource busy"),
              std::string::npos)
        << err.Text();
    // The target still holds what the first block saved.
    EXPECT_EQ(ReadJsonFile(path), nlohmann::json({{"v", 1}}));
    // The complete new file waits beside the target.
    EXPECT_EQ(ReadJsonFile(Tmp(path)), nlohmann::json({{"v", 2}}));
  }
}

TEST(SaveJsonAtomic, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  // A full disk or a failing device at any step must never replace a good file with a
  // truncated one.
  for (FileStep step : {FileStep::kOpen, FileStep::kWrite, FileStep::kSync, FileStep::kClose}) {
    SCOPED_TRACE(static_cast<int>(step));
    test::TempDir dir;
    auto path = dir.Write("save.json", "{\"level\": 3}");
    InjectFaults faults(step, -1, ENOSPC);
    test::CaptureStderr err;
    EXPECT_FALSE(SaveJsonAtomic(path, {{"level", 4}}));
    EXPECT_EQ(test::TempDir::Read(path), "{\"level\": 3}");
    EXPECT_FALSE(std::filesystem::exists(Tmp(path)));
    // The replacement must not even be tried once the temporary file is incomplete.
    EXPECT_EQ(faults.Calls(FileStep::kReplace), 0);
    EXPECT_NE(err.Text().find("warn  Could not write " + path.string()), std::string::npos) << err.Text();
  }
}

TEST(SaveJsonAtomic, RealFullDiskKeepsTheOldFile) {
  test::TempDir dir;
  auto path = dir.Write("save.json", "{\"level\": 3}");
  // Every write to /dev/full fails with ENOSPC. With the temporary name linked to it, the error
  // comes from the system itself and not from the fault hook.
  std::filesystem::create_symlink("/dev/full", Tmp(path));
  test::CaptureStderr err;
  EXPECT_FALSE(SaveJsonAtomic(path, {{"level", 4}}));
  EXPECT_EQ(test::TempDir::Read(path), "{\"level\": 3}");
  EXPECT_NE(err.Text().find("No space left on device"), std::string::npos) << err.Text();
}

// The JSON library throws when it has to write a string that is not valid UTF-8; the save must
// turn that into a warning and a false result.
TEST(SaveJsonAtomic, InvalidUtf8ReturnsFalseWithoutThrowing) {
  test::TempDir dir;
  auto path = dir.Write("save.json", "{}");
  test::CaptureStderr err;
  // Starts as true, so the check below passes only if the call returned false.
  bool saved = true;
  EXPECT_NO_THROW(saved = SaveJsonAtomic(path, {{"name", std::string("bad \xFF byte")}}));
  EXPECT_FALSE(saved);
  EXPECT_EQ(test::TempDir::Read(path), "{}");
  EXPECT_FALSE(std::filesystem::exists(Tmp(path)));
  EXPECT_NE(err.Text().find("warn  Could not write " + path.string()), std::string::npos);
}

TEST(DeleteDataFile, RemovesOrEmptiesAFileThatStaysHeld) {
  test::TempDir dir;
  {
    test::CaptureStderr err;
    // A file that was never there counts as deleted, without a warning.
    EXPECT_TRUE(DeleteDataFile(dir / "never-saved.json"));
    auto path = dir.Write("save.json", "{\"a\": 1}");
    EXPECT_TRUE(DeleteDataFile(path));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(err.Text(), "");
  }
  {
    auto path = dir.Write("save.json", "{\"a\": 1}");
    InjectFaults faults(FileStep::kRemove, -1, EACCES);
    test::CaptureStderr err;
    // Still a success: the data is gone even though the file remains.
    EXPECT_TRUE(DeleteDataFile(path));
    EXPECT_EQ(faults.Calls(FileStep::kRemove), kUserDataAttempts);
    // An empty object rather than an empty file, because empty text would count as damaged on the
    // next read.
    EXPECT_EQ(test::TempDir::Read(path), "{}");
    EXPECT_NE(err.Text().find("warn  Could not delete " + path.string() + " (Permission denied); emptying it instead"),
              std::string::npos)
        << err.Text();
  }
}

}  // namespace
}  // namespace qv
