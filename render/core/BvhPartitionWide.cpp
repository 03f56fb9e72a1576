// The positions the partition of a node over 16 primitives exchanges (Partition in Bvh.cpp),
// sixteen codes at a time with AVX-512F: the same positions in the same order. And the move of
// the rows behind L, which boxes the sums of the rights among them on the way.
//
// A step compresses the positions of the primitives it finds into the low lanes and stores all
// sixteen; the next step's store starts past those it keeps. The last one to fifteen codes on
// each side are one masked step, where a loop of single codes would end at a guess: its loads
// stay within the node and its stores within the node's scratch, whose neighbours may belong to
// subtrees on other threads.
#include <bit>

#include "render/core/BvhWide.h"

namespace qv::bvh {
namespace {

// The bins on the axis (the byte `by` shifts down) of sixteen codes, times the codes' 16 bytes a
// bin.
QV_AVX512 inline __m512i BinsOf(__m512i codes, __m128i by) {
  return _mm512_and_si512(_mm512_srl_epi32(codes, by), _mm512_set1_epi32(0xff));
}

// Bit j: the code in lane j has its bin at most the split's.
QV_AVX512 inline __mmask16 Lefts(__m512i codes, __m128i by, __m512i lastLeft) {
  return _mm512_cmple_epu32_mask(BinsOf(codes, by), lastLeft);
}

// Lane 4k + a: whether the (j + k)-th of the binned codes goes right, for four rows' lanes.
QV_AVX512 inline __mmask16 RightsOf(__m512i bins, uint32_t j, __m512i lastLeft) {
  const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  return _mm512_cmpgt_epu32_mask(
      _mm512_permutexvar_epi32(_mm512_add_epi32(spread, _mm512_set1_epi32(static_cast<int>(j))), bins), lastLeft);
}

// Moves the n (1 to 4) rows from `from` one place down, and grows `box` by the sums of those whose
// lane of `rights` is set, lane 4j + a for the j-th row. All of them are read before any is
// written, so the stores, a row lower, overwrite only rows already read.
template <bool kFour>
QV_AVX512 inline void MoveDown(Prim* from, uint32_t n, __mmask16 rights, SumsBox& box) {
  const uint32_t floats = kFour || n == 4 ? ~0u : (1u << (8 * n)) - 1;  // bit j: float j of the n rows
  const __mmask16 first = static_cast<__mmask16>(floats), second = static_cast<__mmask16>(floats >> 16);
  const __m512 ab = kFour ? _mm512_loadu_ps(from[0].lo) : _mm512_maskz_loadu_ps(first, from[0].lo);
  const __m512 cd = kFour ? _mm512_loadu_ps(from[2].lo) : _mm512_maskz_loadu_ps(second, from[2].lo);
  if (kFour) {
    _mm512_storeu_ps(from[-1].lo, ab);
    _mm512_storeu_ps(from[1].lo, cd);
  } else {
    _mm512_mask_storeu_ps(from[-1].lo, first, ab);
    _mm512_mask_storeu_ps(from[1].lo, second, cd);
  }
  box.Grow(SumsBox::SumsOf(ab, cd), rights);
}

}  // namespace

QV_AVX512 Box MoveRightsDownWide(Prim* p, const uint32_t* codes, uint32_t count, uint32_t L, int axis,
                                 uint32_t bestBin) {
  const __m128i by = _mm_cvtsi32_si128(8 * axis);
  const __m512i lastLeft = _mm512_set1_epi32(static_cast<int>(bestBin * 16));
  // Sixteen codes a step, their rows four at a time into two boxes side by side, so that one
  // step's mins and maxes do not wait on the last's.
  SumsBox even, odd;
  uint32_t i = L + 1;
  if (count - i < 4) {
    // One to three rows, with masks, which keep the loads and stores within the node.
    if (i < count) {
      const uint32_t n = count - i;
      const __m512i bins = BinsOf(_mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << n) - 1), codes + i), by);
      MoveDown<false>(p + i, n, static_cast<__mmask16>(RightsOf(bins, 0, lastLeft) & ((1u << (4 * n)) - 1)), even);
    }
    return even.Joined(odd);
  }
  // The last four rows are read first and stored last, a place down, over rows the steps have
  // already moved there: then the steps stop at the last whole four and no store is masked. The
  // partition loads the rows back in its pairs right away, and on this processor a masked store
  // does not forward to a later load, which waits until the store has left for the cache.
  const uint32_t last = count - 4;
  const __m512 lastAb = _mm512_loadu_ps(p[last].lo), lastCd = _mm512_loadu_ps(p[last + 2].lo);
  const __mmask16 lastRights = RightsOf(BinsOf(_mm512_maskz_loadu_epi32(0xf, codes + last), by), 0, lastLeft);
  for (; i + 16 <= count; i += 16) {
    const __m512i bins = BinsOf(_mm512_loadu_si512(codes + i), by);
#pragma GCC unroll 4
    for (uint32_t j = 0; j < 16; j += 4)
      MoveDown<true>(p + i + j, 4, RightsOf(bins, j, lastLeft), j % 8 == 0 ? even : odd);
  }
  for (; i + 4 <= count; i += 4) {
    const __m512i bins = BinsOf(_mm512_maskz_loadu_epi32(0xf, codes + i), by);
    MoveDown<true>(p + i, 4, RightsOf(bins, 0, lastLeft), odd);
  }
  // Rows moved twice were moved to the same place, and a sum grown twice leaves the box as once.
  _mm512_storeu_ps(p[last - 1].lo, lastAb);
  _mm512_storeu_ps(p[last + 1].lo, lastCd);
  even.Grow(SumsBox::SumsOf(lastAb, lastCd), lastRights);
  return even.Joined(odd);
}

QV_AVX512 uint32_t SwapPositionsWide(const uint32_t* codes, uint32_t* at, uint32_t count, uint32_t L, int axis,
                                     uint32_t bestBin) {
  const __m128i by = _mm_cvtsi32_si128(8 * axis);
  const __m512i lastLeft = _mm512_set1_epi32(static_cast<int>(bestBin * 16));
  const __m512i up = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i down = _mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  // The rights in front of L, upwards from at[0]. A whole step ends in front of L, so its store
  // stays below the at most L slots the fronts take.
  uint32_t pairs = 0, i = 0;
  for (; i + 16 <= L; i += 16) {
    const __mmask16 rights = static_cast<__mmask16>(~Lefts(_mm512_loadu_si512(codes + i), by, lastLeft));
    _mm512_storeu_si512(
        at + pairs, _mm512_maskz_compress_epi32(rights, _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(i)), up)));
    pairs += static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(rights)));
  }
  if (i < L) {
    const __mmask16 in = static_cast<__mmask16>((1u << (L - i)) - 1);
    const __mmask16 rights = static_cast<__mmask16>(~Lefts(_mm512_maskz_loadu_epi32(in, codes + i), by, lastLeft) & in);
    const uint32_t found = static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(rights)));
    _mm512_mask_storeu_epi32(
        at + pairs, static_cast<__mmask16>((1u << found) - 1),
        _mm512_maskz_compress_epi32(rights, _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(i)), up)));
    pairs += found;
  }
  // The lefts at or behind L, downwards from the top, right after the fronts: lane j of a step
  // is the code at top - 1 - j. As many lefts are behind L as rights in front of it, so a whole
  // step's store (at most pairs + count - top + 15 < top) stays within the node's slots as well.
  uint32_t* const backs = at + pairs;
  uint32_t k = 0, top = count;
  for (; top >= L + 16; top -= 16) {
    const __mmask16 found = Lefts(_mm512_permutexvar_epi32(down, _mm512_loadu_si512(codes + top - 16)), by, lastLeft);
    _mm512_storeu_si512(backs + k, _mm512_maskz_compress_epi32(
                                       found, _mm512_sub_epi32(_mm512_set1_epi32(static_cast<int>(top - 1)), up)));
    k += static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(found)));
  }
  if (top > L) {
    const uint32_t rest = top - L;
    const __mmask16 in = static_cast<__mmask16>((1u << rest) - 1);
    const __m512i reversed = _mm512_sub_epi32(_mm512_set1_epi32(static_cast<int>(rest - 1)), up);
    const __mmask16 found = static_cast<__mmask16>(
        Lefts(_mm512_permutexvar_epi32(reversed, _mm512_maskz_loadu_epi32(in, codes + L)), by, lastLeft) & in);
    const uint32_t n = static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(found)));
    _mm512_mask_storeu_epi32(
        backs + k, static_cast<__mmask16>((1u << n) - 1),
        _mm512_maskz_compress_epi32(found, _mm512_sub_epi32(_mm512_set1_epi32(static_cast<int>(top - 1)), up)));
  }
  return pairs;
}

}  // namespace qv::bvh
