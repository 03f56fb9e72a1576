// ResortKeyed's wide path: last frame's order, re-keyed, sorted in blocks of 64 items in AVX-512
// registers, then neighbouring blocks merged in turns (odd-even, as in a transposition sort)
// until every block ends below where the next begins. Only the functions marked QV_AVX512 use
// the wider instructions, and they are called only where the processor has them.
//
// The items are distinct (each holds its index), so ascending order of the whole 64-bit values
// is the radix sort's order, equal keys in index order included; min and max of two items then
// lose nothing, and networks of them give that order from any start. The start only decides how
// many merging turns it takes: an item moves at most one block a turn, so a start far from sorted
// is left to the radix sort after a few turns.
#include <algorithm>
#include <cstddef>
#include <utility>

// GCC 12 takes the intrinsics' deliberately undefined start values for uninitialised reads once
// they are inlined here; the warning points into the header, so it is off for the header's lines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "render/frame/KeyedResort.h"

#define QV_AVX512 __attribute__((target("avx512f")))
// The networks below index arrays of registers by constants only (through Each), so that they
// stay in registers: a loop's index would put them in memory before the loop is unrolled.
#define QV_AVX512_INLINE __attribute__((target("avx512f"), always_inline))

namespace qv {
namespace {

constexpr size_t kBlockItems = 64;  // eight registers
// Merging turns before a start counts as far from sorted and the radix sort takes over. A turn
// of whole-block merges costs under a tenth of that sort; a camera turning 12 degrees a frame
// round thousands of emitters needs six.
constexpr int kMostTurns = 8;

// Sorts eight values in 19 comparisons, six rounds.
constexpr int kEightNetwork[19][2] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}, {0, 1}, {2, 3},
                                      {4, 5}, {6, 7}, {2, 4}, {3, 5}, {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}};

template <class F, size_t... I>
QV_AVX512_INLINE inline void EachOf(F& f, std::index_sequence<I...>) {
  (f(std::integral_constant<size_t, I>{}), ...);
}

/// f(i) for the constants i = 0 to N - 1.
template <size_t N, class F>
QV_AVX512_INLINE inline void Each(F f) {
  EachOf(f, std::make_index_sequence<N>{});
}

QV_AVX512_INLINE inline void MinMax(__m512i& a, __m512i& b) {
  const __m512i least = _mm512_min_epu64(a, b);
  b = _mm512_max_epu64(a, b);
  a = least;
}

/// The end of a bitonic merge in each of two registers: lanes 4, 2 and 1 apart compared, the lower
/// lane of each pair keeping the smaller. Each step puts the lower lanes of both registers' pairs
/// in one register and the upper in another, so that one min and one max serve both registers
/// (the arithmetic, more than the shuffles, bounds these networks); the last step's lanes are put
/// back in order.
QV_AVX512_INLINE inline void LaneSteps(__m512i& a, __m512i& b) {
  __m512i low = _mm512_shuffle_i64x2(a, b, 0x44), high = _mm512_shuffle_i64x2(a, b, 0xEE);
  __m512i least = _mm512_min_epu64(low, high), most = _mm512_max_epu64(low, high);
  low = _mm512_permutex2var_epi64(least, _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13), most);
  high = _mm512_permutex2var_epi64(least, _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15), most);
  least = _mm512_min_epu64(low, high);
  most = _mm512_max_epu64(low, high);
  low = _mm512_unpacklo_epi64(least, most);
  high = _mm512_unpackhi_epi64(least, most);
  least = _mm512_min_epu64(low, high);
  most = _mm512_max_epu64(low, high);
  a = _mm512_permutex2var_epi64(least, _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11), most);
  b = _mm512_permutex2var_epi64(least, _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15), most);
}

/// Registers `distance` apart and then closer compared, down to neighbours.
template <size_t count, size_t distance>
QV_AVX512_INLINE inline void RegisterSteps(__m512i* r) {
  if constexpr (distance >= 1) {
    Each<count>([&](auto i) QV_AVX512_INLINE {
      if constexpr ((i & distance) == 0) MinMax(r[i], r[i + distance]);
    });
    RegisterSteps<count, distance / 2>(r);
  }
}

/// r[0, count / 2) and r[count / 2, count), each ascending (lane 0 to 7, register to register),
/// merged into one ascending run (a bitonic merge: the second run is met backwards).
template <size_t count>
QV_AVX512_INLINE inline void Merge(__m512i* r) {
  const __m512i backwards = _mm512_setr_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  __m512i high[count / 2];
  Each<count / 2>([&](auto i) QV_AVX512_INLINE {
    const __m512i met = _mm512_permutexvar_epi64(backwards, r[count - 1 - i]);
    high[i] = _mm512_max_epu64(r[i], met);
    r[i] = _mm512_min_epu64(r[i], met);
  });
  Each<count / 2>([&](auto i) QV_AVX512_INLINE { r[count / 2 + i] = high[i]; });
  RegisterSteps<count, count / 4>(r);
  Each<count / 2>([&](auto i) QV_AVX512_INLINE { LaneSteps(r[2 * i], r[2 * i + 1]); });
}

/// The 8 x 8 items of r transposed: lane l of register j goes to lane j of register l.
QV_AVX512_INLINE inline void Transpose(__m512i* r) {
  __m512i pairs[8], quads[8];
  Each<4>([&](auto h) QV_AVX512_INLINE {
    pairs[2 * h] = _mm512_unpacklo_epi64(r[2 * h], r[2 * h + 1]);
    pairs[2 * h + 1] = _mm512_unpackhi_epi64(r[2 * h], r[2 * h + 1]);
  });
  const __m512i low = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
  const __m512i high = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
  Each<2>([&](auto h) QV_AVX512_INLINE {
    constexpr size_t g = 4 * h;
    quads[g] = _mm512_permutex2var_epi64(pairs[g], low, pairs[g + 2]);
    quads[g + 2] = _mm512_permutex2var_epi64(pairs[g], high, pairs[g + 2]);
    quads[g + 1] = _mm512_permutex2var_epi64(pairs[g + 1], low, pairs[g + 3]);
    quads[g + 3] = _mm512_permutex2var_epi64(pairs[g + 1], high, pairs[g + 3]);
  });
  Each<4>([&](auto l) QV_AVX512_INLINE {
    r[l] = _mm512_shuffle_i64x2(quads[l], quads[l + 4], 0x44);
    r[l + 4] = _mm512_shuffle_i64x2(quads[l], quads[l + 4], 0xEE);
  });
}

/// The `count` registers from `at` merged (see Merge).
template <size_t count>
QV_AVX512_INLINE inline void MergeAt(uint64_t* at) {
  __m512i r[count];
  Each<count>([&](auto j) QV_AVX512_INLINE { r[j] = _mm512_loadu_si512(at + 8 * j); });
  Merge<count>(r);
  Each<count>([&](auto j) QV_AVX512_INLINE { _mm512_storeu_si512(at + 8 * j, r[j]); });
}

/// The sorted blocks from `at` and `at + kBlockItems` merged. Only the registers where they
/// overlap need it: below the overlap the first block's items are the least, above it the
/// second's the greatest. The overlap is tried at a register of each, then two, then four.
template <size_t count>
QV_AVX512_INLINE inline void MergeNeighbours(uint64_t* at) {
  constexpr size_t each = count * 4;
  if constexpr (count < 16) {
    if (at[kBlockItems - each - 1] < at[kBlockItems] && at[kBlockItems - 1] < at[kBlockItems + each]) {
      MergeAt<count>(at + kBlockItems - each);
    } else {
      MergeNeighbours<count * 2>(at);
    }
  } else {
    MergeAt<count>(at);
  }
}

/// A block's 64 items sorted: each lane across the eight registers by the 19-comparator network,
/// so that after a transpose every register is ascending, then merged in pairs, fours, all eight.
QV_AVX512_INLINE inline void SortBlock(__m512i* r) {
  Each<19>([&](auto c) QV_AVX512_INLINE { MinMax(r[kEightNetwork[c][0]], r[kEightNetwork[c][1]]); });
  Transpose(r);
  Each<4>([&](auto pair) QV_AVX512_INLINE { Merge<2>(r + 2 * pair); });
  Merge<4>(r);
  Merge<4>(r + 4);
  Merge<8>(r);
}

/// `x` (blocks whole blocks, room past the `items`' count included) put in the order of the
/// indices it holds and sorted.
QV_AVX512 bool SortFromIndices(std::span<const uint64_t> items, uint64_t* x, size_t blocks) {
  const size_t n = items.size();
  for (size_t k = 0; k < n; ++k) {
    const uint32_t index = static_cast<uint32_t>(x[k]);
    if (index >= n) return false;
    x[k] = items[index];
  }
  // Filler above every item stays at the end of the last block.
  std::fill(x + n, x + blocks * kBlockItems, UINT64_MAX);
  for (size_t b = 0; b < blocks; ++b) {
    uint64_t* const at = x + b * kBlockItems;
    __m512i r[8];
    Each<8>([&](auto j) QV_AVX512_INLINE { r[j] = _mm512_loadu_si512(at + 8 * j); });
    SortBlock(r);
    Each<8>([&](auto j) QV_AVX512_INLINE { _mm512_storeu_si512(at + 8 * j, r[j]); });
  }
  for (int turn = 0;; ++turn) {
    bool unordered = false;
    for (size_t b = 1; b < blocks; ++b) unordered |= x[b * kBlockItems - 1] > x[b * kBlockItems];
    if (!unordered) break;
    if (turn == kMostTurns) return false;
    for (size_t b = turn % 2; b + 1 < blocks; b += 2) {
      uint64_t* const at = x + b * kBlockItems;
      if (at[kBlockItems - 1] < at[kBlockItems]) continue;
      MergeNeighbours<2>(at);
    }
  }
  // Strictly ascending only if the start named every item once: a repeat would show as a tie.
  __mmask8 ties = 0;
  size_t k = 0;
  for (; k + 9 <= n; k += 8) ties |= _mm512_cmpge_epu64_mask(_mm512_loadu_si512(x + k), _mm512_loadu_si512(x + k + 1));
  for (; k + 1 < n; ++k) ties |= x[k] >= x[k + 1];
  return ties == 0;
}

}  // namespace

bool ResortKeyedWide(std::span<const uint64_t> items, std::vector<uint64_t>& sorted) {
  const size_t n = items.size();
  if (sorted.size() != n) return false;
  const size_t blocks = (n + kBlockItems - 1) / kBlockItems;
  sorted.resize(blocks * kBlockItems);
  const bool done = SortFromIndices(items, sorted.data(), blocks);
  sorted.resize(n);
  return done;
}

}  // namespace qv
