/*
 * Checks Base64 in both directions, between bytes and text. Decoding returns an optional, so
 * refused text differs from text that decodes to no bytes. The same inputs go through both padding
 * rules, which agree on well-formed text and on broken text, and differ only in how strictly they
 * treat its end.
 */
#include "app/core/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The inputs run from zero to six bytes, so each remainder by three occurs, and with it each
// padding length. The empty text must decode to an empty vector, not to an empty optional.
TEST(Base64, EncodesRfcVectorsAndDecodesThemUnderBothRules) {
  const char* cases[][2] = {{"", ""},
                            {"f", "Zg=="},
                            {"fo", "Zm8="},
                            {"foo", "Zm9v"},
                            {"foob", "Zm9vYg=="},
                            {"fooba", "Zm9vYmE="},
                            {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(Bytes(c[0])), c[1]);
    EXPECT_EQ(Base64Decode(c[1], Base64Padding::kRequired), Bytes(c[0])) << c[1];
    EXPECT_EQ(Base64Decode(c[1], Base64Padding::kOptional), Bytes(c[0])) << c[1];
  }
  // The 24 bits split into 62, 63, 62, 63, the two symbols that the words above never reach.
  EXPECT_EQ(Base64Encode(std::vector<uint8_t>{0xFB, 0xFF, 0xBF}), "+/+/");
}

TEST(Base64, ThePaddingRuleDecidesOnlyTheEndOfTheText) {
  // A lone "Z" carries 6 bits, too few for a byte, so neither rule takes it. In "Zh==" the last
  // four bits of "h" are 0001 and belong to no byte.
  struct Case {
    const char* text;
    bool required, optional;  // accepted under each rule
  } cases[] = {
      {"Zg", false, true},         // unpadded, as some glTF writers leave it
      {"Zm8", false, true},        //
      {"Zg===", false, true},      // extra padding
      {"Zg=", false, true},        //
      {"Zh==", false, true},       // non-zero bits under the padding
      {"Z", false, false},         // one character over
      {"Z===", false, false},      //
      {"Zg==Zg==", false, false},  // padding in the middle
      {"=Zm9", false, false},      //
      {"Zm9v\n", false, false},    // anything outside the alphabet
      {"Zm-v", false, false},      //
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Decode(c.text, Base64Padding::kRequired).has_value(), c.required) << c.text;
    EXPECT_EQ(Base64Decode(c.text, Base64Padding::kOptional).has_value(), c.optional) << c.text;
  }
  // Being accepted is not enough: the 12 bits of "Zg" must give one byte, with the four spare bits
  // dropped.
  EXPECT_EQ(Base64Decode("Zg", Base64Padding::kOptional), Bytes("f"));
  EXPECT_EQ(Base64Decode("Zm8", Base64Padding::kOptional), Bytes("fo"));
}

}  // namespace
}  // namespace qv
