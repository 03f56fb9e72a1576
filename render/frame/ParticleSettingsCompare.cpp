#include "render/frame/ParticleSettingsCompare.h"

#include <emmintrin.h>

namespace qv {
namespace {

// Sixteen bytes at a time, unrolled, and one test at the end.
bool SameSettingsSse2(const std::byte* kept, const ParticleEmitter& now) {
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

}  // namespace

SettingsCompareWidth WidestSettingsCompare() {
  static const SettingsCompareWidth widest = __builtin_cpu_supports("avx512f") ? SettingsCompareWidth::kSixtyFour
                                             : __builtin_cpu_supports("avx2")  ? SettingsCompareWidth::kThirtyTwo
                                                                               : SettingsCompareWidth::kSixteen;
  return widest;
}

SameSettingsFunction SameSettingsOf(SettingsCompareWidth width) {
  const SettingsCompareWidth widest = WidestSettingsCompare();
  if (width == SettingsCompareWidth::kSixtyFour && widest == SettingsCompareWidth::kSixtyFour) {
    return detail::SameSettingsAvx512;
  }
  if (width == SettingsCompareWidth::kThirtyTwo && widest != SettingsCompareWidth::kSixteen) {
    return detail::SameSettingsAvx2;
  }
  return SameSettingsSse2;
}

SameSettingsFunction ChosenSameSettings() {
  static const SameSettingsFunction chosen = SameSettingsOf(WidestSettingsCompare());
  return chosen;
}

}  // namespace qv
