// The kept-settings compare in every width the processor runs, against memcmp: one differing bit
// at each byte of the settings (the edges of each vector step among them), NaN payloads that
// compare equal as numbers but not as bits, and bytes past the settings that must not count.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "render/frame/ParticleSettingsCompare.h"

namespace qv {
namespace {

TEST(ParticleSettingsCompare, EveryWidthAgreesWithMemcmp) {
  const SettingsCompareWidth widths[] = {SettingsCompareWidth::kSixteen, SettingsCompareWidth::kThirtyTwo,
                                         SettingsCompareWidth::kSixtyFour};
  // Unaligned storage on both sides: kept copies and emitters are read with unaligned loads.
  alignas(64) std::byte keptStorage[kParticleSettingsBytes + 8];
  alignas(64) std::byte emitterStorage[sizeof(ParticleEmitter) + 8];
  for (const size_t shift : {size_t{0}, size_t{8}}) {
    std::byte* kept = keptStorage + (shift == 0 ? 0 : 3);
    auto* emitter = new (emitterStorage + shift) ParticleEmitter();
    emitter->colorCurve = {glm::vec4(1.0f)};
    emitter->life = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(kept, emitter, kParticleSettingsBytes);
    auto* bytes = reinterpret_cast<unsigned char*>(emitter);
    for (const SettingsCompareWidth width : widths) {
      SCOPED_TRACE(static_cast<int>(width));
      const SameSettingsFunction same = SameSettingsOf(width);
      EXPECT_TRUE(same(kept, *emitter));
      for (size_t at = 0; at < kParticleSettingsBytes; ++at) {
        for (const unsigned char bit : {0x01, 0x80}) {
          bytes[at] ^= bit;
          EXPECT_EQ(same(kept, *emitter), std::memcmp(kept, emitter, kParticleSettingsBytes) == 0) << "byte " << at;
          EXPECT_FALSE(same(kept, *emitter)) << "byte " << at;
          bytes[at] ^= bit;
        }
      }
      // Another NaN is another value for the compare: the record keeps the bits.
      emitter->life = -std::numeric_limits<float>::quiet_NaN();
      EXPECT_FALSE(same(kept, *emitter));
      emitter->life = std::numeric_limits<float>::quiet_NaN();
      // The emission state after the settings is not compared.
      emitter->pendingCount = 99;
      emitter->pendingTime = 1.0f;
      EXPECT_TRUE(same(kept, *emitter));
    }
    emitter->~ParticleEmitter();
  }
  EXPECT_EQ(ChosenSameSettings(), SameSettingsOf(WidestSettingsCompare()));
}

}  // namespace
}  // namespace qv
