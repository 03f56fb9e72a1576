// The BVH build's split search eight costs at a time. Only the functions marked QV_AVX512 use
// the wider instructions, and they are called only where the processor has them. Every cost
// takes the operations of FindSplit's (Bvh.cpp) in the same order; nothing is fused (this file is
// built without floating-point contraction), so the costs are the same to the bit.
#include <limits>

#include "render/BvhWide.h"

namespace qv::bvh {
namespace {

// Lane k of `v` moved to lane k + s (upwards) or k - s; the lanes left open take `fill`'s.
template <bool kUpwards, int s>
QV_AVX512 inline __m512 Moved(__m512 v, __m512 fill) {
  const __m512i from = _mm512_castps_si512(v), open = _mm512_castps_si512(fill);
  return _mm512_castsi512_ps(kUpwards ? _mm512_alignr_epi32(from, open, 16 - s) : _mm512_alignr_epi32(open, from, s));
}

template <bool kMin>
QV_AVX512 inline __m512 Union(__m512 a, __m512 b) {
  return kMin ? _mm512_min_ps(a, b) : _mm512_max_ps(a, b);
}

// Lane k: the union (min or max) of lanes 0..k (from below) or k..15. Every union takes the lanes
// nearer the scan's start as its second operand, which min and max return on a tie: so of equal
// values (zeros of both signs) a lane keeps the one of the bin grown first, as a Box grown bin by
// bin in the scan's order does, and a side's box is FindSplit's to the bit. No bin holds a NaN
// (binning passes them over). `fill` is the union's empty value.
template <bool kFromBelow, bool kMin>
QV_AVX512 inline __m512 Running(__m512 v, __m512 fill) {
  v = Union<kMin>(v, Moved<kFromBelow, 1>(v, fill));
  v = Union<kMin>(v, Moved<kFromBelow, 2>(v, fill));
  v = Union<kMin>(v, Moved<kFromBelow, 4>(v, fill));
  return Union<kMin>(v, Moved<kFromBelow, 8>(v, fill));
}

// Component c (0 x, 1 y, 2 z) of twelve bins' rows, lane k holding bin k's; lanes 12 to 15 are
// left unset.
QV_AVX512 inline __m512 BinLanes(const void* rows, int c) {
  const float* const f = static_cast<const float*>(rows);
  const __m512i at = _mm512_set1_epi32(c);
  const __m512i ofFirstEight = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m512i ofLastFour = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 8, 12, 0, 0, 0, 0);
  const __m512 firstEight =
      _mm512_permutex2var_ps(_mm512_loadu_ps(f), _mm512_add_epi32(ofFirstEight, at), _mm512_loadu_ps(f + 16));
  return _mm512_mask_permutexvar_ps(firstEight, 0x0f00, _mm512_add_epi32(ofLastFour, at), _mm512_loadu_ps(f + 32));
}

// Half the surface areas of the boxes in lanes 0-7 and 8-11, Box::Area's operations in its order.
struct WideAreas {
  __m512d first;
  __m256d last;
};

QV_AVX512 inline WideAreas AreasOf(const __m512 lo[3], const __m512 hi[3]) {
  __m512d e[3];
  __m256d f[3];
#pragma GCC unroll 3
  for (int c = 0; c < 3; ++c) {
    e[c] = _mm512_max_pd(_mm512_setzero_pd(), _mm512_sub_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(hi[c])),
                                                            _mm512_cvtps_pd(_mm512_castps512_ps256(lo[c]))));
    const __m128 hiLast = _mm512_extractf32x4_ps(hi[c], 2), loLast = _mm512_extractf32x4_ps(lo[c], 2);
    f[c] = _mm256_max_pd(_mm256_setzero_pd(), _mm256_sub_pd(_mm256_cvtps_pd(hiLast), _mm256_cvtps_pd(loLast)));
  }
  return {
      _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(e[0], e[1]), _mm512_mul_pd(e[1], e[2])), _mm512_mul_pd(e[2], e[0])),
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(f[0], f[1]), _mm256_mul_pd(f[1], f[2])), _mm256_mul_pd(f[2], f[0]))};
}

}  // namespace

// An axis's bins become a vector per component (lane k bin k), scans across the lanes give every
// split's two sides at once, and each cost takes the operations of FindSplit's in the same order.
// Every split is costed: one just above an empty bin costs what the split below it does, which
// comes first, so it never wins. The winner's boxes are read from the scans' lanes.
QV_AVX512 Split FindSplitWide(const Bins& bins, int usableAxes) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const __m512 inf = _mm512_set1_ps(kInf), negInf = _mm512_set1_ps(-kInf);
  // Lane k of the right sides' input: bin k + 1, nothing past bin 11.
  const __m512i next = _mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 0, 0, 0, 0);
  constexpr __mmask16 kBelowLast = 0x07ff;
  const __m512d infs = _mm512_set1_pd(std::numeric_limits<double>::infinity());
  // Costs of splits 0-7 and 8-15 of each axis; the pad and the lanes past it stay infinite.
  __m512d costs[3][2];
  // The sides of each axis's splits (left lo, left hi, right lo, right hi), component c lane k
  // split k: the winner's boxes are read from here, where folding its bins again took about a
  // tenth of the search.
  alignas(64) float sides[3][4][3][16];
  // Each axis's left counts, lane k split k: the winner's is read from here, where the caller
  // summing the winner's bins again took a loop whose length changes from node to node.
  alignas(64) uint32_t leftCounts[3][16];
  __m512d least = infs;
  // The loops over axes and components are unrolled: rolled, GCC keeps each axis's sides on the
  // stack between the scans and the areas.
#pragma GCC unroll 3
  for (int a = 0; a < 3; ++a) {
    if (!(usableAxes & (1 << a))) {
      costs[a][0] = costs[a][1] = infs;
      continue;
    }
    __m512 leftLo[3], leftHi[3], rightLo[3], rightHi[3];
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
      const __m512 lo = BinLanes(bins.lo[a], c), hi = BinLanes(bins.hi[a], c);
      leftLo[c] = Running<true, true>(lo, inf);
      leftHi[c] = Running<true, false>(hi, negInf);
      rightLo[c] = Running<false, true>(_mm512_mask_permutexvar_ps(inf, kBelowLast, next, lo), inf);
      rightHi[c] = Running<false, false>(_mm512_mask_permutexvar_ps(negInf, kBelowLast, next, hi), negInf);
      _mm512_store_ps(sides[a][0][c], leftLo[c]);
      _mm512_store_ps(sides[a][1][c], leftHi[c]);
      _mm512_store_ps(sides[a][2][c], rightLo[c]);
      _mm512_store_ps(sides[a][3][c], rightHi[c]);
    }
    // Counts as the boxes' x: lane k the primitives in bins 0..k, lane 11 all of them.
    __m512i left = _mm512_castps_si512(BinLanes(bins.counts[a], 0));
    left = _mm512_add_epi32(left, _mm512_alignr_epi32(left, _mm512_setzero_si512(), 15));
    left = _mm512_add_epi32(left, _mm512_alignr_epi32(left, _mm512_setzero_si512(), 14));
    left = _mm512_add_epi32(left, _mm512_alignr_epi32(left, _mm512_setzero_si512(), 12));
    left = _mm512_add_epi32(left, _mm512_alignr_epi32(left, _mm512_setzero_si512(), 8));
    _mm512_store_si512(leftCounts[a], left);
    const __m512i right = _mm512_sub_epi32(_mm512_permutexvar_epi32(_mm512_set1_epi32(kBins - 1), left), left);
    // Both sides hold primitives, and the lane is a split (the pad and the unset lanes are not).
    const __mmask16 both = _mm512_mask_cmpneq_epi32_mask(
        _mm512_mask_cmpneq_epi32_mask(kBelowLast, left, _mm512_setzero_si512()), right, _mm512_setzero_si512());
    const WideAreas leftAreas = AreasOf(leftLo, leftHi), rightAreas = AreasOf(rightLo, rightHi);
    const __m512d cost =
        _mm512_add_pd(_mm512_mul_pd(_mm512_cvtepu32_pd(_mm512_castsi512_si256(left)), leftAreas.first),
                      _mm512_mul_pd(_mm512_cvtepu32_pd(_mm512_castsi512_si256(right)), rightAreas.first));
    // Lanes 8-11 in half a vector; as whole ones, the pad and the unset lanes infinite.
    const __m256d costLast = _mm256_add_pd(
        _mm256_mul_pd(_mm512_castpd512_pd256(_mm512_cvtepu32_pd(_mm512_extracti64x4_epi64(left, 1))), leftAreas.last),
        _mm256_mul_pd(_mm512_castpd512_pd256(_mm512_cvtepu32_pd(_mm512_extracti64x4_epi64(right, 1))),
                      rightAreas.last));
    costs[a][0] = _mm512_mask_mov_pd(infs, static_cast<__mmask8>(both), cost);
    costs[a][1] = _mm512_mask_mov_pd(infs, static_cast<__mmask8>(both >> 8), _mm512_castpd256_pd512(costLast));
    least = _mm512_min_pd(costs[a][0], least);  // a NaN cost leaves `least` as it was
    least = _mm512_min_pd(costs[a][1], least);
  }
  Split best;
  const double lowest = _mm512_reduce_min_pd(least);
  if (!(lowest < std::numeric_limits<double>::infinity())) return best;
  // The first split of the lowest cost, from the lanes' comparisons (bit 16a + k: split k of axis
  // a) rather than a walk through memory the costs were just stored to.
  const __m512d all = _mm512_set1_pd(lowest);
  uint64_t at = 0;
  for (int a = 0; a < 3; ++a) {
    const unsigned lanes = _mm512_cmp_pd_mask(costs[a][0], all, _CMP_EQ_OQ) |
                           unsigned{_mm512_cmp_pd_mask(costs[a][1], all, _CMP_EQ_OQ)} << 8;
    at |= uint64_t{lanes} << (16 * a);
  }
  const int first = __builtin_ctzll(at);
  best.axis = first / 16;
  best.bin = first % 16;
  best.cost = lowest;
  best.leftCount = leftCounts[best.axis][best.bin];
  const auto side = [&](int s) {
    const float(&c)[3][16] = sides[best.axis][s];
    return _mm_setr_ps(c[0][best.bin], c[1][best.bin], c[2][best.bin], 0.0f);
  };
  best.left.lo = side(0);
  best.left.hi = side(1);
  best.right.lo = side(2);
  best.right.hi = side(3);
  return best;
}

}  // namespace qv::bvh
