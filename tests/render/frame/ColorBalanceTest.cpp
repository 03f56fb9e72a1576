// White balance: daylight is neutral, the tint is limited to +-100, and the gains keep
// brightness while warming or cooling the picture.
#include <gtest/gtest.h>

#include "render/frame/ColorBalance.h"

namespace qv {
namespace {

// Rec. 709 luminance weights; they add up to 1, so neutral gains of (1, 1, 1) have a luma of 1.
float Luma(glm::vec3 c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }

TEST(ColorBalance, DaylightIsNeutralAndTheGainsKeepBrightness) {
  const glm::vec3 neutral = WhiteBalance(6500.0f, 0.0f);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(neutral[c], 1.0f, 1e-5f);
  struct Case {
    float kelvin, tint;
  };
  // The last two cases pair the ends of both ranges, where the gains are most extreme and must
  // still leave a grey at its brightness.
  for (const Case& c : {Case{3000, 0}, Case{9000, 0}, Case{6500, 60}, Case{1000, -100}, Case{40000, 100}}) {
    EXPECT_NEAR(Luma(WhiteBalance(c.kelvin, c.tint)), 1.0f, 1e-4f) << c.kelvin << " K, tint " << c.tint;
  }
  // The temperature describes the light to be corrected, not the wanted look, so a low value cools
  // the picture.
  const glm::vec3 warmLight = WhiteBalance(3000.0f, 0.0f);
  EXPECT_GT(warmLight.b, warmLight.r) << "reddish light is balanced by more blue";
  const glm::vec3 coolLight = WhiteBalance(12000.0f, 0.0f);
  EXPECT_GT(coolLight.r, coolLight.b);
  EXPECT_LT(WhiteBalance(6500.0f, 50.0f).g, 1.0f) << "a positive tint takes green out";
}

TEST(ColorBalance, TintsAndTemperaturesBeyondTheirRangesCountAsTheLimit) {
  // Exact equality works because both calls compute with the same limited value.
  EXPECT_EQ(WhiteBalance(6500.0f, 150.0f), WhiteBalance(6500.0f, 100.0f));
  EXPECT_EQ(WhiteBalance(6500.0f, -400.0f), WhiteBalance(6500.0f, -100.0f));
  EXPECT_EQ(ColorTemperature(500.0f), ColorTemperature(1000.0f));
  EXPECT_EQ(ColorTemperature(90000.0f), ColorTemperature(40000.0f));
  const glm::vec3 candle = ColorTemperature(1000.0f);
  // At the low end red is the full channel, and blue must not fall below zero.
  EXPECT_EQ(candle.r, 1.0f);
  EXPECT_GT(candle.r, candle.g);
  EXPECT_GE(candle.b, 0.0f);
}

}  // namespace
}  // namespace qv
