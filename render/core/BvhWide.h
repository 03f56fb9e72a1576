#pragma once
// The AVX-512F intrinsics of the BVH build's wide paths (BvhSplitWide.cpp, BvhBinningWide.cpp).
// Only functions marked QV_AVX512 use them, and those are called only where the processor has
// them.

// GCC 12 takes the intrinsics' deliberately undefined start values for uninitialised reads once
// they are inlined; the warning points into the header, so it is off for the header's lines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <limits>

#include "render/core/BvhSplit.h"

#define QV_AVX512 __attribute__((target("avx512f")))

namespace qv::bvh {

// The box of sums lo + hi of rows, four rows' sums in one 512-bit vector, a row's in each 128-bit
// lane: a centroid box is these halved once at the end, as halving rounds monotonically (the
// least and greatest halves are the halves of the least and greatest sums). A NaN sum is passed
// over as Box::Grow does.
struct SumsBox {
  __m512 lo, hi;

  QV_AVX512 SumsBox()
      : lo(_mm512_set1_ps(std::numeric_limits<float>::infinity())),
        hi(_mm512_set1_ps(-std::numeric_limits<float>::infinity())) {}

  // The sums of four rows from their two 64-byte halves: two shuffles for four rows, where
  // 256-bit steps took a shuffle a row.
  QV_AVX512 static __m512 SumsOf(__m512 ab, __m512 cd) {
    return _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f32x4(ab, cd, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  QV_AVX512 void Grow(__m512 sums) {
    lo = _mm512_min_ps(sums, lo);
    hi = _mm512_max_ps(sums, hi);
  }
  QV_AVX512 void Grow(__m512 sums, __mmask16 lanes) {
    lo = _mm512_mask_min_ps(lo, lanes, sums, lo);
    hi = _mm512_mask_max_ps(hi, lanes, sums, hi);
  }
  // The box of all the sums of this and `other`, in four lanes.
  QV_AVX512 Box Joined(const SumsBox& other) const {
    const __m512 lo4 = _mm512_min_ps(other.lo, lo), hi4 = _mm512_max_ps(other.hi, hi);
    const __m256 lo2 =
        _mm256_min_ps(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(lo4), 1)), _mm512_castps512_ps256(lo4));
    const __m256 hi2 =
        _mm256_max_ps(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(hi4), 1)), _mm512_castps512_ps256(hi4));
    Box box;
    box.lo = _mm_min_ps(_mm256_extractf128_ps(lo2, 1), _mm256_castps256_ps128(lo2));
    box.hi = _mm_max_ps(_mm256_extractf128_ps(hi2, 1), _mm256_castps256_ps128(hi2));
    return box;
  }
};

}  // namespace qv::bvh
