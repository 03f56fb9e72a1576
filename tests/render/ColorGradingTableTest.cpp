// Colour-grading strips: which sizes make a table, and where each strip pixel lands in the volume.
#include <gtest/gtest.h>

#include <vector>

#include "render/core/ColorGradingTable.h"

namespace qv {
namespace {

TEST(ColorGradingTable, OnlyStripsOfNSquareTilesWithNFrom2To256AreTables) {
  struct Case {
    int width, height, side, expected;
  };
  const Case cases[] = {
      {256, 16, 16, 16},      {1024, 32, 32, 32},       {4, 2, 2, 2},
      {65536, 256, 256, 256}, {256, 32, 0, 32},  // the warning then asks for 1024 x 32
      {16, 256, 0, 256},      {257 * 257, 257, 0, 256}, {1, 1, 0, 2},
      {0, 0, 0, 0},           {255, 16, 0, 16},         {-256, 16, 0, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    EXPECT_EQ(ColorLutSide(c.width, c.height), c.side);
    EXPECT_EQ(ColorLutExpectedSide(c.height), c.expected);
  }
}

TEST(ColorGradingTable, TileBColumnRRowGIsTexelRGB) {
  // N = 3: a 9 x 3 strip whose pixel (column, row) holds (column, row, 7, 255).
  const int n = 3;
  std::vector<uint8_t> strip;
  for (int row = 0; row < n; ++row) {
    for (int column = 0; column < n * n; ++column) strip.insert(strip.end(), {uint8_t(column), uint8_t(row), 7, 255});
  }
  const std::vector<uint8_t> volume = ColorLutVolume(strip.data(), n);
  ASSERT_EQ(volume.size(), 27u * 4);
  for (int b = 0; b < n; ++b) {
    for (int g = 0; g < n; ++g) {
      for (int r = 0; r < n; ++r) {
        const uint8_t* texel = &volume[((b * n + g) * n + r) * 4];
        EXPECT_EQ(texel[0], b * n + r);
        EXPECT_EQ(texel[1], g);
        EXPECT_EQ(texel[2], 7);
      }
    }
  }
}

}  // namespace
}  // namespace qv
