/*
 * Turns extents, sky settings and colour values into buffer sizes, mip counts, cache keys and half
 * floats, from the arguments alone and with no state between calls. BloomLevels starts its chain
 * from HalfExtent, so the output size itself is never a level. Texels run from RgbToHalfRgba
 * through EnvironmentHalf, which drops non-finite values, to ToHalf, which does the rounding;
 * HalfToFloat goes the other way.
 */
#include "vk/FrameRules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "render/frame/FrameView.h"
#include "scene/WorldSettings.h"

namespace qv::vk {

uint64_t MeshBufferBytes(uint64_t needed) { return std::max<uint64_t>(2 * needed, 4194304); }

uint64_t EnsuredBufferBytes(uint64_t size) { return std::max<uint64_t>(4096, size + size / 2); }

Extent HalfExtent(Extent e) { return {std::max(e.width / 2, 1u), std::max(e.height / 2, 1u)}; }

std::vector<Extent> BloomLevels(Extent output) {
  std::vector<Extent> levels;
  Extent level = HalfExtent(output);
  // 1920 x 1080 gives 960 x 540 down to 30 x 16 and stops at six levels; 100 x 50 gives 50 x 25
  // and 25 x 12, as 12 x 6 is too low. An output with a side below 16 gives an empty list.
  while (levels.size() < 6 && level.width >= 8 && level.height >= 8) {
    levels.push_back(level);
    level = {level.width / 2, level.height / 2};
  }
  return levels;
}

uint32_t FullMipCount(uint32_t width, uint32_t height) {
  return static_cast<uint32_t>(std::floor(std::log2(static_cast<double>(std::max({width, height, 1u}))))) + 1;
}

bool UsesPhysicalSky(const WorldSettings& world) { return world.physicalSky && world.skyTexture.empty(); }

std::string EnvironmentKey(const WorldSettings& world, bool physical, glm::vec3 toSun, glm::vec3 sunColor) {
  char key[320];
  if (physical) {
    // Changes lost in the printed decimals leave the key the same, so they cause no rebuild.
    std::snprintf(key, sizeof(key), "phys:%.3f,%.3f,%.3f|%.3f,%.3f,%.3f|%.2f,%.2f,%.2f,%.0f|%.2f,%.2f,%.2f", toSun.x,
                  toSun.y, toSun.z, sunColor.x, sunColor.y, sunColor.z, world.skyAir, world.skyDust, world.skyOzone,
                  world.skyAltitude, world.ground.r, world.ground.g, world.ground.b);
    return key;
  }
  // The path stays whole: cut to a fixed length, two long paths to different skies would look
  // the same and the second would never load.
  std::snprintf(key, sizeof(key), "|%.3f,%.3f,%.3f|%.3f,%.3f,%.3f|%.3f,%.3f,%.3f", world.skyZenith.r, world.skyZenith.g,
                world.skyZenith.b, world.skyHorizon.r, world.skyHorizon.g, world.skyHorizon.b, world.ground.r,
                world.ground.g, world.ground.b);
  return world.skyTexture + key;
}

uint16_t ToHalf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  // Tested before the clamp, which passes NaN through; its exponent field of 255 would then
  // overflow the five bits of a half.
  if (std::isnan(value)) return static_cast<uint16_t>(sign | 0x7E00u);
  value = std::clamp(value, -60000.0f, 60000.0f);
  std::memcpy(&bits, &value, 4);
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent <= 0) {
    if (exponent < -10) return static_cast<uint16_t>(sign);
    mantissa |= 0x800000u;
    // Runs from 14 at exponent 0 to 24 at -10. For 2^-24 the exponent is -9 and the shift 23, so
    // 0x800000 plus half a unit, shifted, gives 1, the smallest subnormal.
    const int shift = 14 - exponent;
    const uint32_t rounded = (mantissa + (1u << (shift - 1))) >> shift;
    return static_cast<uint16_t>(sign | rounded);
  }
  // 60000 rounds to 60000 at most, so the carry below never reaches the infinities.
  uint32_t half = (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
  half += (mantissa >> 12) & 1u;  // half a unit of the last kept bit; a carry moves the exponent
  return static_cast<uint16_t>(sign | half);
}

uint16_t EnvironmentHalf(float value) { return ToHalf(std::isfinite(value) ? value : 0.0f); }

void RgbToHalfRgba(const float* rgb, size_t texels, uint16_t* rgba) {
  const uint16_t one = ToHalf(1.0f);
  for (size_t i = 0; i < texels; ++i) {
    for (size_t ch = 0; ch < 3; ++ch) rgba[i * 4 + ch] = EnvironmentHalf(rgb[i * 3 + ch]);
    rgba[i * 4 + 3] = one;
  }
}

float HalfToFloat(uint16_t half) {
  const uint32_t sign = (half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1F;
  const uint32_t mantissa = half & 0x3FFu;
  float value;
  if (exponent == 0) {
    value = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    value = mantissa ? NAN : INFINITY;
  } else {
    value = std::ldexp(static_cast<float>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
  }
  return sign ? -value : value;
}

}  // namespace qv::vk
