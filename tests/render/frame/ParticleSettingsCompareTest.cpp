// The kept-settings compare against memcmp: one differing bit at each byte of the settings (the
// edges of each vector step among them), NaN payloads that
// compare equal as numbers but not as bits, and bytes past the settings that must not count.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "render/frame/ParticleSettingsCompare.h"

namespace qv {
namespace {

TEST(ParticleSettingsCompare, AgreesWithMemcmp) {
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
    EXPECT_TRUE(SameParticleSettings(kept, *emitter));
    for (size_t at = 0; at < kParticleSettingsBytes; ++at) {
      for (const unsigned char bit : {0x01, 0x80}) {
        bytes[at] ^= bit;
        EXPECT_EQ(SameParticleSettings(kept, *emitter), std::memcmp(kept, emitter, kParticleSettingsBytes) == 0)
            << "byte " << at;
        EXPECT_FALSE(SameParticleSettings(kept, *emitter)) << "byte " << at;
        bytes[at] ^= bit;
      }
    }
    // Another NaN is another value for the compare: the record keeps the bits.
    emitter->life = -std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(SameParticleSettings(kept, *emitter));
    emitter->life = std::numeric_limits<float>::quiet_NaN();
    // The emission state after the settings is not compared.
    emitter->pendingCount = 99;
    emitter->pendingTime = 1.0f;
    EXPECT_TRUE(SameParticleSettings(kept, *emitter));
    emitter->~ParticleEmitter();
  }
}

}  // namespace
}  // namespace qv
