#include "render/frame/ParticleSettingsCompare.h"

#include <emmintrin.h>  // SSE2, part of every x86-64 CPU

namespace qv {

// Sixteen bytes at a time, unrolled, and one test at the end.
bool SameParticleSettings(const std::byte* kept, const ParticleEmitter& now) {
  const auto* bytes = reinterpret_cast<const std::byte*>(&now);
  __m128i differ = _mm_setzero_si128();
#pragma GCC unroll 32
  for (size_t i = 0; i < kParticleSettingsBytes; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kept + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    differ = _mm_or_si128(differ, _mm_xor_si128(a, b));
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) == 0xFFFF;
}

}  // namespace qv
