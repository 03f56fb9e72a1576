// JSON from network peers: nesting limit, malformed text, UTF-8 cutting and writing.
#include "net/NetJson.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::net {
namespace {

std::string Nested(int depth, const std::string& inner = "1") {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

TEST(NetJson, ParseAcceptsNestingUpToTheLimitAndRejectsDeeper) {
  EXPECT_FALSE(ParseJson(Nested(kMaxJsonDepth)).is_discarded());
  EXPECT_TRUE(ParseJson(Nested(kMaxJsonDepth + 1)).is_discarded());
  // A million levels would overflow the stack when the value is copied or written.
  EXPECT_TRUE(ParseJson(std::string(1000000, '[')).is_discarded());
  EXPECT_TRUE(ParseJson(std::string(500000, '{') + std::string(500000, '}')).is_discarded());
}

TEST(NetJson, BracketsInsideStringsDoNotCountAsNesting) {
  const std::string brackets(200, '[');
  auto value = ParseJson(R"({"name":")" + brackets + R"(\"[[["})");
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value["name"], brackets + "\"[[[");
}

TEST(NetJson, MalformedTextIsDiscardedWithoutThrowing) {
  const std::string cases[] = {
      "",
      "{",
      "{\"t\":}",
      "nul",
      "[1,2",
      "{\"a\":1}}",
      "NaN",
      "{\"a\":Infinity}",
      "{\"t\":\"\xC3\"}",      // a lead byte without its continuation
      "{\"t\":\"\xFF\xFE\"}",  // bytes that never occur in UTF-8
      "{\"t\":\"\\udc00\"}",   // a lone low surrogate
      std::string("{\"t\":\"a\0b\"}", 11),
  };
  for (const auto& text : cases) {
    EXPECT_NO_THROW(EXPECT_TRUE(ParseJson(text).is_discarded()) << text);
  }
}

TEST(NetJson, CutUtf8KeepsWholeCharacters) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  } cases[] = {
      {std::string(40, 'a'), 32, std::string(32, 'a')},
      {"short", 32, "short"},
      {std::string(31, 'a') + "\xC3\xA9", 32, std::string(31, 'a')},      // 2-byte at the cut
      {std::string(30, 'a') + "\xE2\x82\xAC", 32, std::string(30, 'a')},  // 3-byte euro sign
      {std::string(29, 'a') + "\xF0\x9F\x99\x82"
                              "b",
       32, std::string(29, 'a')},  // 4-byte emoji
      {std::string(28, 'a') + "\xF0\x9F\x99\x82"
                              "b",
       32, std::string(28, 'a') + "\xF0\x9F\x99\x82"},
      {std::string(30, 'a') + "\xC3\xA9"
                              "b",
       32, std::string(30, 'a') + "\xC3\xA9"},
      // Not UTF-8 at all: cut where asked rather than eating the whole text.
      {std::string(40, '\x80'), 32, std::string(32, '\x80')},
  };
  for (const auto& c : cases) EXPECT_EQ(CutUtf8(c.text, c.max), c.expected) << c.text;
}

TEST(NetJson, DumpIsCompactSortedAndReplacesInvalidUtf8) {
  nlohmann::json message = {{"t", "name"}, {"name", "J\xC3\xBCrgen"}, {"id", 2}};
  EXPECT_EQ(DumpJson(message), "{\"id\":2,\"name\":\"J\xC3\xBCrgen\",\"t\":\"name\"}");

  nlohmann::json bad = {{"name", std::string("ab\xFF"
                                             "c\xC3")}};
  std::string text;
  ASSERT_NO_THROW(text = DumpJson(bad));
  EXPECT_EQ(text,
            "{\"name\":\"ab\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\"}");
  EXPECT_TRUE(ParseJson(text).is_object());
}

}  // namespace
}  // namespace qv::net
