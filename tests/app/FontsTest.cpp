#include "fonts/Fonts.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Fonts, BothUiFontsAreCompiledIn) {
  for (const char* name : {"Roboto-Medium.ttf", "NotoSans-Regular.ttf"}) {
    const EmbeddedFile* font = FindEmbedded(embedded::Fonts(), name);
    ASSERT_NE(font, nullptr) << name;
    ASSERT_GT(font->size, 10000u) << name;
    // TrueType outlines start with the version 1.0 tag.
    EXPECT_EQ(font->data[0], 0x00);
    EXPECT_EQ(font->data[1], 0x01);
    EXPECT_EQ(font->data[2], 0x00);
    EXPECT_EQ(font->data[3], 0x00);
  }
  EXPECT_EQ(FindEmbedded(embedded::Fonts(), "DroidSans.ttf"), nullptr);
}

}  // namespace
}  // namespace qv
