// The settings compare in 32- and 64-byte vectors. Only the functions marked with a target use the
// wider instructions, and they are called only where the processor has them (ChosenSameSettings).

// GCC 12 takes the intrinsics' deliberately undefined start values for uninitialised reads once
// they are inlined here; the warning points into the header, so it is off for the header's lines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "render/frame/ParticleSettingsCompare.h"

namespace qv::detail {
namespace {

// The whole vectors of `kStep` bytes, then the sixteen-byte rest.
constexpr size_t kWhole32 = kParticleSettingsBytes / 32 * 32;
constexpr size_t kWhole64 = kParticleSettingsBytes / 64 * 64;

inline __m128i DifferTail(const std::byte* a, const std::byte* b, size_t from) {
  __m128i differ = _mm_setzero_si128();
  for (size_t i = from; i < kParticleSettingsBytes; i += 16) {
    differ = _mm_or_si128(differ, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
  }
  return differ;
}

}  // namespace

__attribute__((target("avx2"))) bool SameSettingsAvx2(const std::byte* kept, const ParticleEmitter& now) {
  const auto* bytes = reinterpret_cast<const std::byte*>(&now);
  __m256i differ = _mm256_setzero_si256();
#pragma GCC unroll 16
  for (size_t i = 0; i < kWhole32; i += 32) {
    differ = _mm256_or_si256(differ, _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kept + i)),
                                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i))));
  }
  const __m128i tail = DifferTail(kept, bytes, kWhole32);
  const __m128i folded =
      _mm_or_si128(tail, _mm_or_si128(_mm256_castsi256_si128(differ), _mm256_extracti128_si256(differ, 1)));
  return _mm_testz_si128(folded, folded) != 0;
}

__attribute__((target("avx512f"))) bool SameSettingsAvx512(const std::byte* kept, const ParticleEmitter& now) {
  const auto* bytes = reinterpret_cast<const std::byte*>(&now);
  __m512i differ = _mm512_setzero_si512();
#pragma GCC unroll 8
  for (size_t i = 0; i < kWhole64; i += 64) {
    differ = _mm512_or_si512(differ, _mm512_xor_si512(_mm512_loadu_si512(kept + i), _mm512_loadu_si512(bytes + i)));
  }
  const __m128i tail = DifferTail(kept, bytes, kWhole64);
  return _mm512_test_epi64_mask(differ, differ) == 0 && _mm_testz_si128(tail, tail) != 0;
}

}  // namespace qv::detail
