/*
 * Checks the updater's text rules: joining a feed address with a reference, reading and comparing
 * versions, judging package entry names and reading a process id. Each test walks its own table
 * and prints the failing input, so a new case is one more row. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <climits>

#include "update/Install.h"
#include "update/Unpack.h"
#include "update/Version.h"

namespace qv::update {
namespace {

TEST(JoinUrl, SlashesAndAbsoluteReferences) {
  struct Case {
    const char* base;
    const char* reference;
    const char* joined;
  } cases[] = {
      {"http://h/feed", "game.json", "http://h/feed/game.json"},
      {"http://h/feed/", "game.json", "http://h/feed/game.json"},
      {"", "game.json", "game.json"},
      {"http://h/feed", "/abs.zip", "http://h/feed//abs.zip"},  // no normalisation
      {"http://h/feed", "https://cdn/x.zip", "https://cdn/x.zip"},
      {"http://h/feed", "pkg?u=ftp://x", "pkg?u=ftp://x"},  // "://" anywhere counts
  };
  for (const auto& c : cases) EXPECT_EQ(JoinUrl(c.base, c.reference), c.joined) << c.base << " + " << c.reference;
}

// A part with no leading number still holds its place as 0: "1.x.3beta" gives 1, 0, 3 and "1.."
// gives 1, 0, 0. Only the empty text gives an empty list.
TEST(ParseVersion, LeadingNumbersOfEachPart) {
  using V = std::vector<int64_t>;
  struct Case {
    const char* text;
    V numbers;
  } cases[] = {
      {"1.10.2", {1, 10, 2}},
      {"", {}},
      {"1", {1}},
      {" 2.-3.+4", {2, -3, 4}},
      {"1.x.3beta", {1, 0, 3}},
      {"1..", {1, 0, 0}},
      {"99999999999999999999999", {INT64_MAX}},  // saturates instead of overflowing
      {"-99999999999999999999999", {INT64_MIN}},
      {"9223372036854775807.-9223372036854775808", {INT64_MAX, INT64_MIN}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVersion(c.text), c.numbers) << '"' << c.text << '"';
}

// Missing parts count as 0, so "1.2" and "1.2.0" are newer in neither direction and "1.-1" is
// older than "1". In the last row the left side saturates to 9223372036854775807, one above the
// right side.
TEST(IsNewer, ComparesNumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false},
      {"1.10", "1.9", true},   {"1.9", "1.10", false},
      {"1.2.1", "1.2", true},  {"2", "1.99.99", true},
      {"0.0", "", false},      {"0.1", "", true},
      {"1.-1", "1", false},    {"99999999999999999999", "9223372036854775806", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// One trailing slash is accepted, but an empty, "." or ".." part is refused wherever it stands,
// even in "a/..", which would not leave the folder.
TEST(EntryNames, OnlyPlainRelativePaths) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"game/quorvane-console", true},
      {"game/", true},
      {"a/b/c.txt", true},
      {"n\xC3\xA9.txt", true},
      {"../x", false},
      {"a/../../x", false},
      {"/abs", false},
      {"a\\b", false},
      {"a//b", false},
      {"./a", false},
      {"", false},
      {"/", false},
      {"a/..", false},
      {"bad\xC3.txt", false},
      {"\xC0\xAF", false},
      {"\xED\xA0\x80", false},  // cut, overlong, surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeEntryName(c.name), c.safe) << c.name;
}

// 0 is the answer for refused text, so "0" itself cannot be told from a failure. Unlike in
// ParseVersion, a leading space or plus sign is refused.
TEST(ParsePid, OnlyWholePositiveNumbers) {
  struct Case {
    const char* text;
    long pid;
  } cases[] = {{"123", 123},
               {"0", 0},
               {"-1", 0},
               {"-123", 0},
               {"12x", 0},
               {" 12", 0},
               {"", 0},
               {"+5", 0},
               {"99999999999999999999", 0},
               {"2147483647", 2147483647}};
  for (const auto& c : cases) EXPECT_EQ(ParsePid(c.text), c.pid) << c.text;
}

}  // namespace
}  // namespace qv::update
