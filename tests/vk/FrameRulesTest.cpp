// The Vulkan frame's sizing and ordering rules, without a device.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "render/frame/FrameView.h"
#include "scene/WorldSettings.h"
#include "vk/FrameRules.h"

namespace qv::vk {
namespace {

TEST(FrameRules, BuffersGrowGeometricallyAboveTheirFloors) {
  struct Row {
    uint64_t needed, mesh, ensured;
  };
  const Row rows[] = {
      {1, 4194304, 4096},     // floors
      {2730, 4194304, 4096},  // 1.5 x 2730 = 4095 stays at the floor
      {3u << 20, 6u << 20, (3u << 20) + (3u << 19)},
      {10000, 4194304, 15000},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(MeshBufferBytes(row.needed), row.mesh) << row.needed;
    EXPECT_EQ(EnsuredBufferBytes(row.needed), row.ensured) << row.needed;
  }
}

TEST(FrameRules, BloomLevelsStartAtHalfTheOutputAndStopBelowEightOrAtSix) {
  EXPECT_EQ(HalfExtent({15, 15}), (Extent{7, 7}));
  EXPECT_TRUE(BloomLevels({15, 15}).empty());
  EXPECT_TRUE(BloomLevels({1, 1}).empty());
  EXPECT_EQ(HalfExtent({1, 1}), (Extent{1, 1}));
  const std::vector<Extent> uhd = BloomLevels({3840, 2160});
  ASSERT_EQ(uhd.size(), 6u);
  EXPECT_EQ(uhd.front(), (Extent{1920, 1080}));
  EXPECT_EQ(uhd.back(), (Extent{60, 33}));
  // A side below 8 ends the chain even when the other is wide.
  const std::vector<Extent> strip = BloomLevels({1280, 40});
  ASSERT_EQ(strip.size(), 2u);
  EXPECT_EQ(strip[1], (Extent{320, 10}));
  EXPECT_EQ(FullMipCount(512, 256), 10u);
  EXPECT_EQ(FullMipCount(1, 1), 1u);
  EXPECT_EQ(FullMipCount(1280, 720), 11u);
}

TEST(FrameRules, RenderScaleAppliesOnlyWithTaaAndRoundsHalvesAway) {
  struct Row {
    glm::ivec2 output;
    bool taa;
    float scale;
    glm::ivec2 size;
  };
  const Row rows[] = {
      {{1280, 720}, false, 0.3f, {1280, 720}},
      {{1280, 720}, true, 0.3f, {640, 360}},
      {{1280, 720}, true, 0.75f, {960, 540}},
      {{3, 5}, true, 0.5f, {2, 3}},
      {{1, 1}, true, 0.5f, {1, 1}},
      {{1280, 720}, true, 2.0f, {1280, 720}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ComputeInternalResolution(row.output, row.taa, row.scale).size, row.size)
        << row.output.x << " x " << row.output.y << " at " << row.scale;
  }
}

TEST(FrameRules, TheEnvironmentKeyFollowsTheSkyAndOnlyThePhysicalSkyFollowsTheSun) {
  WorldSettings world;
  const glm::vec3 sun(0.0f, 1.0f, 0.0f), colour(3.0f);
  const std::string procedural = EnvironmentKey(world, false, sun, colour);
  EXPECT_EQ(procedural, "|0.220,0.420,0.780|0.700,0.800,0.920|0.300,0.270,0.240");
  EXPECT_EQ(EnvironmentKey(world, false, {1.0f, 0.0f, 0.0f}, glm::vec3(9.0f)), procedural);
  EXPECT_EQ(EnvironmentKey(world, true, sun, colour),
            "phys:0.000,1.000,0.000|3.000,3.000,3.000|1.00,1.00,1.00,0|0.30,0.27,0.24");
  // Below the printed precision the physical sky stays; above it, it is rebuilt.
  EXPECT_EQ(EnvironmentKey(world, true, {0.0f, 1.0f, 0.0001f}, colour), EnvironmentKey(world, true, sun, colour));
  EXPECT_NE(EnvironmentKey(world, true, {0.0f, 1.0f, 0.002f}, colour), EnvironmentKey(world, true, sun, colour));
  // Two long paths that differ only at their ends are different skies.
  WorldSettings a = world, b = world;
  a.skyTexture = std::string(400, 'x') + "a.hdr";
  b.skyTexture = std::string(400, 'x') + "b.hdr";
  EXPECT_NE(EnvironmentKey(a, false, sun, colour), EnvironmentKey(b, false, sun, colour));
  // An image wins over the physical sky.
  a.physicalSky = true;
  EXPECT_FALSE(UsesPhysicalSky(a));
  world.physicalSky = true;
  EXPECT_TRUE(UsesPhysicalSky(world));
}

TEST(FrameRules, EnvironmentTexelsClampAtSixtyThousandAndBrokenOnesAreBlack) {
  struct Row {
    float in;
    float out;
  };
  const Row rows[] = {{1.0f, 1.0f},  {60000.0f, 60000.0f},   {1e9f, 60000.0f},
                      {NAN, 0.0f},   {INFINITY, 0.0f},       {-2.5f, -2.5f},
                      {1e-8f, 0.0f}, {6e-5f, 6.002188e-05f}, {0.1f, 0.099975586f}};
  for (const Row& row : rows) EXPECT_FLOAT_EQ(HalfToFloat(EnvironmentHalf(row.in)), row.out) << row.in;
  EXPECT_EQ(EnvironmentHalf(1.0f), 0x3C00);
  // Half a unit of the last kept bit rounds up: 1 + 2^-11 becomes 1 + 2^-10.
  EXPECT_EQ(EnvironmentHalf(1.0f + std::ldexp(1.0f, -11)), 0x3C01);
}

TEST(FrameRules, BakedHalvesClampAtSixtyThousandBothWaysRoundTiesAwayFromZeroAndKeepNaN) {
  struct Row {
    float in;
    uint16_t half;
  };
  const Row rows[] = {
      {100000.0f, 0x7B53},                      // 60000
      {-100000.0f, 0xFB53},                     // -60000, not -infinity
      {INFINITY, 0x7B53},                       // clamped like any large value
      {1.0f + std::ldexp(1.0f, -11), 0x3C01},   // a tie goes away from zero
      {-1.0f - std::ldexp(1.0f, -11), 0xBC01},  // on both sides
      {std::ldexp(1.0f, -24), 0x0001},          // the smallest subnormal
      {std::ldexp(1.0f, -26), 0x0000},          // below the range: zero
      {-std::ldexp(1.0f, -26), 0x8000},         // with its sign
  };
  for (const Row& row : rows) EXPECT_EQ(ToHalf(row.in), row.half) << row.in;
  EXPECT_TRUE(std::isnan(HalfToFloat(ToHalf(NAN))));

  // What the lightmap stores: non-finite texels black (TAA would spread a NaN over the screen),
  // alpha 1 whatever the file held.
  const float rgb[] = {100000.0f, NAN, -INFINITY, 0.5f, 0.25f, 2.0f};
  uint16_t rgba[8] = {};
  RgbToHalfRgba(rgb, 2, rgba);
  const uint16_t expected[8] = {0x7B53, 0x0000, 0x0000, 0x3C00, 0x3800, 0x3400, 0x4000, 0x3C00};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rgba[i], expected[i]) << i;
}

TEST(FrameRules, SpriteFramesPickTheirCellFlipAndKeepHalfATexelInside) {
  const FlipbookFrame plain = SpriteFrame({4, 2}, 5, false, false, {64, 32}, false);
  EXPECT_EQ(plain.uvTransform, glm::vec4(0.25f, 0.5f, 0.25f, 0.5f));
  EXPECT_EQ(plain.uvClamp, glm::vec4(0.25f + 0.5f / 64, 0.5f + 0.5f / 32, 0.5f - 0.5f / 64, 1.0f - 0.5f / 32));
  const FlipbookFrame flipped = SpriteFrame({4, 2}, 5, true, true, {64, 32}, true);
  EXPECT_EQ(flipped.uvTransform, glm::vec4(-0.25f, -0.5f, 0.5f, 1.0f));
  EXPECT_EQ(flipped.uvClamp, glm::vec4(0.25f, 0.5f, 0.5f, 1.0f));  // pixelated: no inset
  // Frames clamp to the sheet; a grid of 0 counts as 1; huge sheets do not overflow.
  EXPECT_EQ(SpriteFrame({4, 2}, 99, false, false, {1, 1}, true).uvTransform, glm::vec4(0.25f, 0.5f, 0.75f, 0.5f));
  EXPECT_EQ(SpriteFrame({4, 2}, -3, false, false, {1, 1}, true).uvTransform, glm::vec4(0.25f, 0.5f, 0.0f, 0.0f));
  EXPECT_EQ(SpriteFrame({0, 0}, 3, false, false, {1, 1}, true).uvTransform, glm::vec4(1.0f, 1.0f, 0.0f, 0.0f));
  const FlipbookFrame huge = SpriteFrame({65536, 65536}, INT_MAX, false, false, {1, 1}, true);
  EXPECT_GT(huge.uvTransform.w, 0.4f);  // row INT_MAX / 65536 = 32767 of 65536
  EXPECT_LT(huge.uvTransform.w, 0.6f);
}

}  // namespace
}  // namespace qv::vk
