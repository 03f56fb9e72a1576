// The BVH build's split of a node of at most 16 primitives with AVX-512F, in registers: a lane per
// primitive instead of bins in memory. It gives what BinPrimitives and FindSplit (Bvh.cpp) give
// for the node: the same codes, split, cost and the boxes to the bit. Nothing is fused (this file
// is built without floating-point contraction), so every operation rounds as theirs do. The
// node's partition is here as well (PartitionSmallNode), the same order as Partition's walk.
//
// A side of a split is the union of its bins, each bin grown in the primitives' order: min and max
// keep the earlier operand on a tie, so each component of a side is the first primitive to reach
// its value in the order of the bins (upwards on the left, downwards on the right) and, within a
// bin, of the primitives. That order is what decides whether a side keeps -0 or +0. Here the lanes
// are put in that order, once for the left sides and once for the right, and a running union
// across the lanes that keeps the earlier lane on a tie gives every split's sides with the same
// bits: "the first to reach the least" is the same over any grouping of an ordered run.
#include <algorithm>
#include <limits>

#include "app/core/Simd.h"
#include "render/core/BvhSplit.h"

namespace qv::bvh {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Four rows' components a vector, for the `count` (1 to 8) primitives from `p`: in xy[h], lanes
// 0-3 the minima of x of rows 4h to 4h + 3 and lanes 4-7 their maxima, lanes 8-15 y's the same
// way; in z[h], z's in lanes 0-7 and again in 8-15. The lanes past count are 0.
struct Quads {
  __m512 xy[2], z[2];
};

QV_WIDE inline Quads LoadedQuads(const Prim* p, uint32_t count) {
  // Two rows a load: lo, hi of the first, then of the second. A bit a float of the rows, from a
  // shift rather than a clamp: a clamp compiles to branches on the count, which changes from node
  // to node.
  const uint64_t floats = ~uint64_t{0} >> (64 - 8 * count);
  __m512 rows[4];
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    rows[j] = _mm512_maskz_loadu_ps(static_cast<__mmask16>(floats >> (16 * j)), p[2 * j].lo);
  }
  const __m512i xy = _mm512_setr_epi32(0, 8, 16, 24, 4, 12, 20, 28, 1, 9, 17, 25, 5, 13, 21, 29);
  const __m512i z = _mm512_setr_epi32(2, 10, 18, 26, 6, 14, 22, 30, 2, 10, 18, 26, 6, 14, 22, 30);
  return {{_mm512_permutex2var_ps(rows[0], xy, rows[1]), _mm512_permutex2var_ps(rows[2], xy, rows[3])},
          {_mm512_permutex2var_ps(rows[0], z, rows[1]), _mm512_permutex2var_ps(rows[2], z, rows[3])}};
}

// The boxes of the `count` (1 to 8) primitives from `p`, a component a vector: lane i primitive
// i's minimum, lane 8 + i its maximum; the lanes past count are 0.
struct Boxes {
  __m512 components[3];
};

QV_WIDE inline Boxes Loaded(const Prim* p, uint32_t count) {
  const Quads q = LoadedQuads(p, count);
  const __m512i firstHalves = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
  const __m512i lastHalves = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
  return {{_mm512_permutex2var_ps(q.xy[0], firstHalves, q.xy[1]), _mm512_permutex2var_ps(q.xy[0], lastHalves, q.xy[1]),
           _mm512_permutex2var_ps(q.z[0], firstHalves, q.z[1])}};
}

// The components of the `count` (1 to 8) primitives from `p`, as tables for the sorted keys of
// SplitSmallNode: a primitive's minimum, its negated maximum (-min(-a, -b) is max(a, b) to the
// bit, which operand a tie returns included, so one min grows both) and its centroid in lane i and
// again in lane 15 - i. The lanes past count are 0, or +inf as a side's empty value. Taken from
// the rows' quads straight into that layout: from Boxes, each table would take another permute,
// and each centroid a swap of the halves.
struct Components {
  __m512 lows[3], negHighs[3];
  __m512 centroids[3];
};

QV_WIDE inline Components Transposed(const Prim* p, uint32_t count) {
  const Quads q = LoadedQuads(p, count);
  const __m512 halves[3][2] = {{q.xy[0], q.xy[1]}, {q.xy[0], q.xy[1]}, {q.z[0], q.z[1]}};
  // The minima of x and z: lanes 0-3 of each four rows, the maxima lanes 4-7; y's 8 lanes on.
  const __m512i lowLanes = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 19, 18, 17, 16, 3, 2, 1, 0);
  const __m512i highLanes = _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 23, 22, 21, 20, 7, 6, 5, 4);
  const __m512i eight = _mm512_set1_epi32(8);
  const __m512i sign = _mm512_set1_epi32(static_cast<int>(0x80000000u));
  Components out;
#pragma GCC unroll 3
  for (int c = 0; c < 3; ++c) {
    const __m512i offset = c == 1 ? eight : _mm512_setzero_si512();
    const __m512 lo = _mm512_permutex2var_ps(halves[c][0], _mm512_add_epi32(lowLanes, offset), halves[c][1]);
    const __m512 hi = _mm512_permutex2var_ps(halves[c][0], _mm512_add_epi32(highLanes, offset), halves[c][1]);
    // As BinPrimitives: (lo + hi) * 0.5.
    out.centroids[c] = _mm512_mul_ps(_mm512_add_ps(lo, hi), _mm512_set1_ps(0.5f));
    // Binning never lets a NaN into a box (the box is kept on a NaN): as an empty value, +inf
    // for both, it is the same to every union.
    const __m512 negHi = _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(hi), sign));
    out.lows[c] = _mm512_mask_mov_ps(lo, _mm512_cmp_ps_mask(lo, lo, _CMP_UNORD_Q), _mm512_set1_ps(kInf));
    out.negHighs[c] = _mm512_mask_mov_ps(negHi, _mm512_cmp_ps_mask(negHi, negHi, _CMP_UNORD_Q), _mm512_set1_ps(kInf));
  }
  return out;
}

// One compare-exchange step of a bitonic sort: lane i against lane i ^ j, lanes whose bit is set
// in `upper` keeping the larger key.
template <int kShuffle, bool kWithinLanes>
QV_WIDE inline __m512i Exchanged(__m512i keys, __mmask16 upper) {
  const __m512i other = kWithinLanes ? _mm512_shuffle_epi32(keys, static_cast<_MM_PERM_ENUM>(kShuffle))
                                     : _mm512_shuffle_i32x4(keys, keys, kShuffle);
  return _mm512_mask_blend_epi32(upper, _mm512_min_epu32(keys, other), _mm512_max_epu32(keys, other));
}

// Lanes 0-7 in ascending order, lanes 8-15 in descending order.
QV_WIDE inline __m512i SortedUpAndDown(__m512i v) {
  constexpr int kSwap1 = _MM_SHUFFLE(2, 3, 0, 1), kSwap2 = _MM_SHUFFLE(1, 0, 3, 2);
  // Bit i of each mask: lane i keeps the larger key (upper of its pair in a rising run, lower in a
  // falling one). The first three steps leave each half rising in lanes 0-3 and falling in 4-7,
  // which the last three merge, rising in the lower half and falling in the upper.
  v = Exchanged<kSwap1, true>(v, 0x6666);
  v = Exchanged<kSwap2, true>(v, 0x3c3c);
  v = Exchanged<kSwap1, true>(v, 0x5a5a);
  v = Exchanged<kSwap1, false>(v, 0x0ff0);
  v = Exchanged<kSwap2, true>(v, 0x33cc);
  return Exchanged<kSwap1, true>(v, 0x55aa);
}

// Within each half of eight lanes, lane k: the min of lanes 0..k of the half, the lower lane kept
// on a tie, as Box::Grow keeps the old value. Each min takes the earlier lanes as its second
// operand, which it returns on a tie, so the grouping does not matter: within each four lanes
// first, by shuffles that stay within 128-bit lanes and take a cycle, then lanes 4-7 with lane 3.
// A scan of shifts by 1, 2 and 4 lanes took three shuffles across 128-bit lanes, each several
// cycles, on the split's longest chain.
QV_WIDE inline __m512 Running(__m512 v) {
  v = _mm512_mask_min_ps(v, 0xeeee, v, _mm512_permute_ps(v, _MM_SHUFFLE(2, 1, 0, 0)));
  v = _mm512_mask_min_ps(v, 0xcccc, v, _mm512_permute_ps(v, _MM_SHUFFLE(1, 0, 0, 0)));
  const __m512i thirds = _mm512_setr_epi32(0, 0, 0, 0, 3, 3, 3, 3, 0, 0, 0, 0, 11, 11, 11, 11);
  return _mm512_mask_min_ps(v, 0xf0f0, v, _mm512_permutexvar_ps(thirds, v));
}

// Box::Area's sum of the extents' products, in its order. The extents are values of their own,
// not an array filled in a loop: the compiler keeps such an array on the stack.
QV_WIDE inline __m512d AreaOfExtents(__m512d x, __m512d y, __m512d z) {
  return _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(x, y), _mm512_mul_pd(y, z)), _mm512_mul_pd(z, x));
}

// Box::Area's extent max(0, hi - lo) in double, negated, for eight lanes of minima and negated
// maxima: min(0, lo + negHi) is that value but for the sign of a zero (rounding is the same on
// both sides of zero), and negated extents multiply to the same products. So the maxima need no
// flip back, an operation less an extent.
QV_WIDE inline __m512d NegatedExtent(__m256 lo, __m256 negHi) {
  return _mm512_min_pd(_mm512_setzero_pd(), _mm512_add_pd(_mm512_cvtps_pd(lo), _mm512_cvtps_pd(negHi)));
}

// Lanes 8h to 8h + 7 of a vector.
template <int h>
QV_WIDE inline __m256 Half(__m512 v) {
  return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), h));
}

// Bin indices as BinPrimitives takes them, one axis a vector, and the lanes of `real` stored to
// `codes`: 16 bytes a bin, x lowest.
QV_WIDE inline void BinsAndCodes(const __m512 centroids[3], __m128 low, __m128 scale, __mmask16 real, uint32_t* codes,
                                 __m512i bin[3]) {
  alignas(16) float lows[4], scales[4];
  _mm_store_ps(lows, low);
  _mm_store_ps(scales, scale);
#pragma GCC unroll 3
  for (int a = 0; a < 3; ++a) {
    const __m512 at = _mm512_mul_ps(_mm512_sub_ps(centroids[a], _mm512_set1_ps(lows[a])), _mm512_set1_ps(scales[a]));
    bin[a] = _mm512_cvttps_epi32(_mm512_min_ps(at, _mm512_set1_ps(static_cast<float>(kBins - 1))));
  }
  _mm512_mask_storeu_epi32(
      codes, real,
      _mm512_slli_epi32(
          _mm512_or_si512(_mm512_or_si512(bin[0], _mm512_slli_epi32(bin[1], 8)), _mm512_slli_epi32(bin[2], 16)), 4));
}

// A winning side's corner: lane `lane` of three stored rows of a component each, x first; a
// maximum, stored negated, comes back from its negation to the bit.
inline __m128 CornerAt(const float (*rows)[16], int lane, bool negated) {
  const __m128 v = _mm_setr_ps(rows[0][lane], rows[1][lane], rows[2][lane], 0.0f);
  return negated ? _mm_xor_ps(v, _mm_setr_ps(-0.0f, -0.0f, -0.0f, 0.0f)) : v;
}

// 0 to 15, a lane's own number in each lane.
QV_WIDE inline __m512i LaneNumbers() { return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }

// The lanes of keys sorted by bin (bin << 4 | lane) after which a split lies, among `belowLast`:
// those whose next lane is in a later bin.
QV_WIDE inline __mmask16 SplitsBetweenBins(__m512i sorted, __mmask16 belowLast) {
  const __m512i bins = _mm512_srli_epi32(sorted, 4);
  return _mm512_mask_cmpneq_epi32_mask(belowLast, bins, _mm512_alignr_epi32(bins, bins, 1));
}

// Nodes of 9 to 16 primitives take a lane per primitive and a vector for the minima and another
// for the negated maxima of each component: the packing above has no room for them.
struct WideComponents {
  __m512 lo[3], negHi[3];  // as the pairs: NaN components +inf, lanes past count +inf
  __m512 centroids[3];
};

QV_WIDE inline WideComponents Gathered(const Prim* p, uint32_t count) {
  // Loads and permutes rather than gathers: a gather of sixteen lanes costs as much as the
  // permutes of all six vectors.
  const __mmask16 past = static_cast<__mmask16>(~((1u << count) - 1));
  const __m512 inf = _mm512_set1_ps(kInf);
  const Boxes first = Loaded(p, 8), second = Loaded(p + 8, count - 8);
  // Lanes 0-7 from the first eight primitives, 8-15 from the others.
  const __m512i los = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
  const __m512i his = _mm512_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
  WideComponents out;
#pragma GCC unroll 3
  for (int c = 0; c < 3; ++c) {
    const __m512 lo = _mm512_permutex2var_ps(first.components[c], los, second.components[c]);
    const __m512 hi = _mm512_permutex2var_ps(first.components[c], his, second.components[c]);
    out.centroids[c] = _mm512_mul_ps(_mm512_add_ps(lo, hi), _mm512_set1_ps(0.5f));
    const __m512 negHi = _mm512_castsi512_ps(
        _mm512_xor_si512(_mm512_castps_si512(hi), _mm512_set1_epi32(static_cast<int>(0x80000000u))));
    out.lo[c] = _mm512_mask_mov_ps(lo, _mm512_cmp_ps_mask(lo, lo, _CMP_UNORD_Q) | past, inf);
    out.negHi[c] = _mm512_mask_mov_ps(negHi, _mm512_cmp_ps_mask(negHi, negHi, _CMP_UNORD_Q) | past, inf);
  }
  return out;
}

// The lanes of a bitonic sort's step that keep the larger key: lane i against lane i ^ j, in a
// run of k lanes that rises when bit k of i is clear.
constexpr __mmask16 KeepsLarger(unsigned k, unsigned j) {
  unsigned mask = 0;
  for (unsigned i = 0; i < 16; ++i) {
    if (((i & j) != 0) != ((i & k) != 0)) mask |= 1u << i;
  }
  return static_cast<__mmask16>(mask);
}

// All sixteen lanes in ascending order.
QV_WIDE inline __m512i Sorted(__m512i v) {
  constexpr int kSwap1 = _MM_SHUFFLE(2, 3, 0, 1), kSwap2 = _MM_SHUFFLE(1, 0, 3, 2);
  v = Exchanged<kSwap1, true>(v, KeepsLarger(2, 1));
  v = Exchanged<kSwap2, true>(v, KeepsLarger(4, 2));
  v = Exchanged<kSwap1, true>(v, KeepsLarger(4, 1));
  v = Exchanged<kSwap1, false>(v, KeepsLarger(8, 4));
  v = Exchanged<kSwap2, true>(v, KeepsLarger(8, 2));
  v = Exchanged<kSwap1, true>(v, KeepsLarger(8, 1));
  v = Exchanged<kSwap2, false>(v, KeepsLarger(16, 8));
  v = Exchanged<kSwap1, false>(v, KeepsLarger(16, 4));
  v = Exchanged<kSwap2, true>(v, KeepsLarger(16, 2));
  return Exchanged<kSwap1, true>(v, KeepsLarger(16, 1));
}

// Lane k: the min of lanes 0..k (from below) or k..15, the earlier lane kept on a tie.
template <bool kFromBelow, int s = 1>
QV_WIDE inline __m512 RunningAll(__m512 v) {
  const __m512i inf = _mm512_castps_si512(_mm512_set1_ps(kInf)), from = _mm512_castps_si512(v);
  const __m512 earlier =
      _mm512_castsi512_ps(kFromBelow ? _mm512_alignr_epi32(from, inf, 16 - s) : _mm512_alignr_epi32(inf, from, s));
  v = _mm512_min_ps(v, earlier);
  if constexpr (s < 8) {
    return RunningAll<kFromBelow, 2 * s>(v);
  } else {
    return v;
  }
}

// Lane j: the position that takes the left order's position k = j + 1 when each run of lanes with
// one bin is reversed, first + last - k for the run from first to last. The left order sorts by
// bin and then by lane, so reversed runs are the bins in the same places and each bin's lanes
// downwards; read from the top, that is the right sides' order, without a second sort. A run
// starts at 0 or after a split and ends at a split or at the last primitive: its first is the
// highest start at or below k and its last the lowest end at or above it. The highest set bit is
// the exponent of the masked bits converted to float (exact below 2^24); the lowest end is made
// the only bit first (x & -x). Lanes from count - 1 up give no position of the node.
QV_WIDE inline __m512i MirroredNext(__mmask16 splits, uint32_t count) {
  const __m512i starts = _mm512_set1_epi32(static_cast<int>((uint32_t{splits} << 1) | 1));
  const __m512i ends = _mm512_set1_epi32(static_cast<int>(uint32_t{splits} | 1u << (count - 1)));
  // Lane j: the bits 0..k, and the bits from k up.
  const __m512i upToK =
      _mm512_setr_epi32(3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535, 131071);
  const __m512i fromK = _mm512_setr_epi32(-2, -4, -8, -16, -32, -64, -128, -256, -512, -1024, -2048, -4096, -8192,
                                          -16384, -32768, -65536);
  const __m512i first = _mm512_and_si512(starts, upToK);
  __m512i last = _mm512_and_si512(ends, fromK);
  last = _mm512_and_si512(last, _mm512_sub_epi32(_mm512_setzero_si512(), last));
  // Exponents biased by 127 each; lane j's k is j + 1.
  const __m512i sum = _mm512_add_epi32(_mm512_srli_epi32(_mm512_castps_si512(_mm512_cvtepi32_ps(first)), 23),
                                       _mm512_srli_epi32(_mm512_castps_si512(_mm512_cvtepi32_ps(last)), 23));
  return _mm512_sub_epi32(
      sum, _mm512_setr_epi32(255, 256, 257, 258, 259, 260, 261, 262, 263, 264, 265, 266, 267, 268, 269, 270));
}

// Half the surface areas of the boxes in lanes 8h to 8h + 7, their minima in `lo` and negated
// maxima in `negHi`: Box::Area's operations in its order.
template <int h>
QV_WIDE inline __m512d AreasOfHalf(const __m512 lo[3], const __m512 negHi[3]) {
  return AreaOfExtents(NegatedExtent(Half<h>(lo[0]), Half<h>(negHi[0])),
                       NegatedExtent(Half<h>(lo[1]), Half<h>(negHi[1])),
                       NegatedExtent(Half<h>(lo[2]), Half<h>(negHi[2])));
}

// SplitSmallNode for 9 to 16 primitives: the same search over sixteen lanes, each side's minima
// and negated maxima in vectors of their own, and the keys sorted whole, once for each order.
QV_WIDE Split SplitUpToSixteen(const Prim* p, uint32_t* codes, uint32_t count, __m128 low, __m128 scale,
                               int usableAxes) {
  Split best;
  const WideComponents rows = Gathered(p, count);
  const __mmask16 real = static_cast<__mmask16>((1u << count) - 1);
  __m512i bin[3];
  BinsAndCodes(rows.centroids, low, scale, real, codes, bin);
  const __m512i lane = LaneNumbers();
  const __m512i fifteen = _mm512_set1_epi32(15);
  const __m512d infs = _mm512_set1_pd(std::numeric_limits<double>::infinity());
  const __m512i leftCounts = _mm512_add_epi32(lane, _mm512_set1_epi32(1));
  const __m512i rightCounts = _mm512_sub_epi32(_mm512_set1_epi32(static_cast<int>(count) - 1), lane);
  const __m512d counts[2][2] = {{_mm512_cvtepi32_pd(_mm512_castsi512_si256(leftCounts)),
                                 _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(leftCounts, 1))},
                                {_mm512_cvtepi32_pd(_mm512_castsi512_si256(rightCounts)),
                                 _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(rightCounts, 1))}};
  const __mmask16 belowLast = static_cast<__mmask16>((1u << (count - 1)) - 1);
  const __m512i pad = _mm512_set1_epi32(-1);  // past every key of a primitive
  __m512d costs[3][2];
  alignas(64) uint32_t keys[3][16];
  alignas(64) float sides[3][12][16];  // per axis: left lo, left negated hi, right lo, right negated hi
  // The orders of every axis first, then the sides: an axis's right order waits for its left sort,
  // and the next axes' sorts fill that wait.
  __m512i leftFrom[3], rightFrom[3];
  __mmask16 splits[3];
  for (int a = 0; a < 3; ++a) {
    if (!(usableAxes & (1 << a))) continue;
    // The left sides' order: bins upwards, primitives upwards.
    const __m512i sorted = Sorted(_mm512_mask_or_epi32(pad, real, _mm512_slli_epi32(bin[a], 4), lane));
    _mm512_store_si512(keys[a], sorted);
    leftFrom[a] = _mm512_and_si512(sorted, fifteen);
    // A split lies between two bins: the next lane of the left order is in a later one.
    splits[a] = SplitsBetweenBins(sorted, belowLast);
    // Lane j of the right sides' input takes lane j + 1 of their order: the split after lane j.
    rightFrom[a] = _mm512_permutexvar_epi32(MirroredNext(splits[a], count), leftFrom[a]);
  }
  __m512d least = infs;
  for (int a = 0; a < 3; ++a) {
    if (!(usableAxes & (1 << a))) {
      costs[a][0] = costs[a][1] = infs;
      continue;
    }
    __m512 left[2][3], right[2][3];
    // Unrolled within the axis, as in SplitSmallNode, but not across the axes.
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
      const __m512 components[2] = {rows.lo[c], rows.negHi[c]};
#pragma GCC unroll 2
      for (int m = 0; m < 2; ++m) {
        left[m][c] = RunningAll<true>(_mm512_permutexvar_ps(leftFrom[a], components[m]));
        right[m][c] =
            RunningAll<false>(_mm512_mask_permutexvar_ps(_mm512_set1_ps(kInf), belowLast, rightFrom[a], components[m]));
        _mm512_store_ps(sides[a][3 * m + c], left[m][c]);
        _mm512_store_ps(sides[a][6 + 3 * m + c], right[m][c]);
      }
    }
    costs[a][0] = _mm512_mask_mov_pd(infs, static_cast<__mmask8>(splits[a]),
                                     _mm512_add_pd(_mm512_mul_pd(counts[0][0], AreasOfHalf<0>(left[0], left[1])),
                                                   _mm512_mul_pd(counts[1][0], AreasOfHalf<0>(right[0], right[1]))));
    costs[a][1] = _mm512_mask_mov_pd(infs, static_cast<__mmask8>(splits[a] >> 8),
                                     _mm512_add_pd(_mm512_mul_pd(counts[0][1], AreasOfHalf<1>(left[0], left[1])),
                                                   _mm512_mul_pd(counts[1][1], AreasOfHalf<1>(right[0], right[1]))));
    // Each half folded into the least on its own: min gives its second operand when a lane is NaN,
    // so a NaN cost drops only its own split, never the other half's split in the same lane.
    least = _mm512_min_pd(costs[a][1], _mm512_min_pd(costs[a][0], least));
  }
  const double lowest = _mm512_reduce_min_pd(least);
  if (!(lowest < std::numeric_limits<double>::infinity())) return best;
  const __m512d all = _mm512_set1_pd(lowest);
  // The first lowest: the lanes of every half that hold it side by side, the first set bit. A loop
  // that stopped at the first half holding it would branch on which axis wins, a guess that fails
  // about as often as it holds.
  uint64_t hits = 0;
#pragma GCC unroll 6
  for (int h = 0; h < 6; ++h) {
    hits |= uint64_t{_mm512_cmp_pd_mask(costs[h / 2][h % 2], all, _CMP_EQ_OQ)} << (8 * h);
  }
  const int at = __builtin_ctzll(hits), a = at / 16, j = at % 16;
  best.cost = lowest;
  best.axis = a;
  best.bin = static_cast<int>(keys[a][j] >> 4);
  best.left.lo = CornerAt(sides[a] + 0, j, false);
  best.left.hi = CornerAt(sides[a] + 3, j, true);
  best.right.lo = CornerAt(sides[a] + 6, j, false);
  best.right.hi = CornerAt(sides[a] + 9, j, true);
  best.leftCount = static_cast<uint32_t>(j) + 1;
  return best;
}

}  // namespace

namespace {

// The walk's outcome (see Partition in Bvh.cpp) for a node of 1 to 16 rows, as the row each place
// takes (lane d: the row that goes to place d). Every lane from `count` up takes row 0.
QV_WIDE inline __m512i SmallPartitionSources(const uint32_t* codes, uint32_t count, uint32_t L, int axis,
                                             uint32_t bestBin) {
  const __mmask16 real = static_cast<__mmask16>((1u << count) - 1), front = static_cast<__mmask16>((1u << L) - 1);
  const __m512i lane = LaneNumbers();
  if (L == count) return _mm512_maskz_mov_epi32(real, lane);
  // The bin bytes of the axis are the bin times 16, as the split wrote them.
  const __m512i bins = _mm512_and_si512(
      _mm512_srlv_epi32(_mm512_maskz_loadu_epi32(real, codes), _mm512_set1_epi32(8 * axis)), _mm512_set1_epi32(0xff));
  const __mmask16 lefts = _mm512_mask_cmple_epu32_mask(real, bins, _mm512_set1_epi32(static_cast<int>(bestBin << 4)));
  const __mmask16 frontRights = static_cast<__mmask16>(~lefts & front),
                  backLefts = static_cast<__mmask16>(lefts & ~front);
  // The k-th right in front of L and the k-th left from the back change places; every right
  // behind L moves down one place; the k-th front right then goes to the top for k = 0, else to
  // one below the (k-1)-th back left, and the right at L, if any, follows the last front right as
  // one more.
  const int pairs = __builtin_popcount(frontRights);
  const int moved = pairs + !((lefts >> L) & 1);  // the front rights and the right at L
  // Front rights' places upwards, then L in every lane past them; back lefts' places downwards.
  const __m512i fronts = _mm512_mask_compress_epi32(_mm512_set1_epi32(static_cast<int>(L)), frontRights, lane);
  const __m512i backs = _mm512_permutexvar_epi32(_mm512_sub_epi32(_mm512_set1_epi32(pairs - 1), lane),
                                                 _mm512_maskz_compress_epi32(backLefts, lane));
  __m512i from = _mm512_mask_add_epi32(lane, static_cast<__mmask16>(~front), lane, _mm512_set1_epi32(1));
  from = _mm512_mask_expand_epi32(from, frontRights, backs);
  // The places of the moved rights, upwards: one below each back left behind L, and the top. They
  // take the moved rights downwards, the last first.
  const __mmask16 tops = static_cast<__mmask16>(((backLefts >> 1) | (1u << (count - 1))) & ~front);
  from = _mm512_mask_expand_epi32(
      from, tops, _mm512_permutexvar_epi32(_mm512_sub_epi32(_mm512_set1_epi32(moved - 1), lane), fronts));
  return _mm512_maskz_mov_epi32(real, from);
}

// The ids of the `count` (1 to 16) rows from `p`, lane i row i's: the fourth floats of two rows
// a load, gathered by permutes.
QV_WIDE inline __m512i IdsOf(const Prim* p, uint32_t count) {
  const uint64_t floats = ~uint64_t{0} >> (64 - 8 * std::min(count, 8u));
  const uint64_t moreFloats = count > 8 ? ~uint64_t{0} >> (64 - 8 * (count - 8)) : 0;
  // Rows 4q to 4q + 3: the low halves in lanes 0-3, the high halves in lanes 4-7.
  const __m512i fourths = _mm512_setr_epi32(3, 11, 19, 27, 7, 15, 23, 31, 0, 0, 0, 0, 0, 0, 0, 0);
  __m512i quads[4];
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) {
    const uint64_t bits = q < 2 ? floats >> (32 * q) : moreFloats >> (32 * (q - 2));
    const __m512i ab = _mm512_maskz_loadu_epi32(static_cast<__mmask16>(bits), p[4 * q].lo);
    const __m512i cd = _mm512_maskz_loadu_epi32(static_cast<__mmask16>(bits >> 16), p[4 * q + 2].lo);
    quads[q] = _mm512_permutex2var_epi32(ab, fourths, cd);
  }
  // Rows 0-7 and 8-15: the low halves in lanes 0-7, the high halves in lanes 8-15.
  const __m512i eights = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
  const __m512i first = _mm512_permutex2var_epi32(quads[0], eights, quads[1]);
  const __m512i second = _mm512_permutex2var_epi32(quads[2], eights, quads[3]);
  const __m512 low = _mm512_castsi512_ps(_mm512_permutex2var_epi32(
      first, _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23), second));
  const __m512 high = _mm512_castsi512_ps(_mm512_permutex2var_epi32(
      first, _mm512_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31), second));
  return _mm512_or_si512(_mm512_cvttps_epi32(low), _mm512_slli_epi32(_mm512_cvttps_epi32(high), 16));
}

}  // namespace

// Partition's walk, taken a row at a time, and its moves of the rows behind L cost more than a
// node of 16 rows or fewer: here each row's place comes from a few register operations on the
// sides' bits, and every row is read once and written once.
QV_WIDE uint32_t PartitionSmallNode(Prim* p, const uint32_t* codes, uint32_t count, uint32_t L, int axis,
                                    uint32_t bestBin) {
  if (L == count) return L;
  // Every row is read before any is written; past the node, row 0 is read and the row written
  // goes to a sink. All sixteen rows are read whatever the count: loops as long as the node guess
  // wrong where they end at about every node. A 256-bit store a row, not masked: the children's
  // centroid boxes read each row with one 256-bit load, which then takes its data from that store.
  alignas(64) uint32_t source[16];
  _mm512_store_si512(source, SmallPartitionSources(codes, count, L, axis, bestBin));
  __m256 rows[16];  // unrolled, so they stay in registers
#pragma GCC unroll 16
  for (uint32_t d = 0; d < 16; ++d) rows[d] = _mm256_loadu_ps(p[source[d]].lo);
  Prim sink;
#pragma GCC unroll 16
  for (uint32_t d = 0; d < 16; ++d) _mm256_storeu_ps((d < count ? p + d : &sink)->lo, rows[d]);
  return L;
}

QV_WIDE void OrderSmallNode(const Prim* p, const uint32_t* codes, uint32_t count, uint32_t L, int axis,
                            uint32_t bestBin, uint32_t* order) {
  const __m512i ids = _mm512_permutexvar_epi32(SmallPartitionSources(codes, count, L, axis, bestBin), IdsOf(p, count));
  _mm512_mask_storeu_epi32(order, static_cast<__mmask16>((1u << count) - 1), ids);
}

QV_WIDE Split SplitSmallNode(const Prim* p, uint32_t* codes, uint32_t count, __m128 low, __m128 scale, int usableAxes) {
  if (count > 8) return SplitUpToSixteen(p, codes, count, low, scale, usableAxes);
  Split best;
  const Components rows = Transposed(p, count);
  const __mmask16 real = static_cast<__mmask16>((1u << count) - 1);
  // Bin indices as BinPrimitives takes them, one axis a vector (lane 15 - i primitive i's again).
  __m512i bin[3];
  BinsAndCodes(rows.centroids, low, scale, real, codes, bin);
  const __m512i lane = LaneNumbers();
  const __m512d infs = _mm512_set1_pd(std::numeric_limits<double>::infinity());
  // The split after lane j of the left order: j + 1 primitives on the left, count - j - 1 on the
  // right; a split needs a primitive on the right.
  const __m512d leftCounts = _mm512_cvtepi32_pd(_mm512_castsi512_si256(_mm512_add_epi32(lane, _mm512_set1_epi32(1))));
  const __m512d rightCounts = _mm512_cvtepi32_pd(
      _mm512_castsi512_si256(_mm512_sub_epi32(_mm512_set1_epi32(static_cast<int>(count) - 1), lane)));
  const __mmask16 belowLast = static_cast<__mmask16>((1u << (std::max(count, 1u) - 1)) - 1);
  // The primitives' lanes: 0 to count - 1 and 16 - count to 15.
  const __mmask16 bothHalves = static_cast<__mmask16>(real | (0xff00u << (8 - count) & 0xff00u));
  // Keys (bin << 4 | lane), the lane naming a primitive in the tables: lanes 0-7 rising, the left
  // sides' order (bins upwards, primitives upwards); lanes 8-15 falling, where the primitives'
  // lanes are reversed, the right sides' order (bins downwards, primitives upwards) from lane 8. A
  // running union from below then gives the left side of the split after lane j in lane j and the
  // right side of m + 1 primitives in lane 8 + m. The pads are past every key of a primitive in
  // their half's order.
  const __m512i pad = _mm512_setr_epi32(-16, -16, -16, -16, -16, -16, -16, -16, 0, 0, 0, 0, 0, 0, 0, 0);
  // Lane j: the place within the upper half of the right side of the split after lane j, the one
  // of count - j - 1 primitives. Its areas come to lane j by this, a permute of one vector an axis
  // rather than of each side's six.
  const __m512i rightOfSplit =
      _mm512_sub_epi64(_mm512_set1_epi64(static_cast<int>(count) - 2), _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7));
  __m512d costs[3];
  // Per axis: the sorted keys, then the sides' minima and their negated maxima (lane j the left
  // side of the split after lane j, lane 8 + m the right side of m + 1 primitives).
  alignas(64) uint32_t keys[3][16];
  alignas(64) float sides[3][6][16];
  // The orders of every axis first, then the sides, as for larger nodes: the sides of an axis wait
  // for its sort, and the next axes' sorts fill that wait. The sorted keys are the sides' permutes:
  // a permute reads only an index's low four bits.
  __m512i sorted[3];
  __mmask16 splits[3];
  // The loops over axes and components are unrolled: rolled, each axis's orders, sides and costs
  // go to the stack and come back as the next step's operands. (Larger nodes have twice the
  // vectors an axis: with their loops over axes unrolled as well, they spill more than they save.)
#pragma GCC unroll 3
  for (int a = 0; a < 3; ++a) {
    if (!(usableAxes & (1 << a))) continue;
    sorted[a] = SortedUpAndDown(_mm512_mask_or_epi32(pad, bothHalves, _mm512_slli_epi32(bin[a], 4), lane));
    _mm512_store_si512(keys[a], sorted[a]);
    // A split lies between two bins: the next lane of the left order is in a later one.
    splits[a] = SplitsBetweenBins(sorted[a], belowLast);
  }
  __m512d least = infs;
#pragma GCC unroll 3
  for (int a = 0; a < 3; ++a) {
    if (!(usableAxes & (1 << a))) {
      costs[a] = infs;
      continue;
    }
    __m512 lo[3], negHi[3];
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
      lo[c] = Running(_mm512_permutexvar_ps(sorted[a], rows.lows[c]));
      negHi[c] = Running(_mm512_permutexvar_ps(sorted[a], rows.negHighs[c]));
      _mm512_store_ps(sides[a][c], lo[c]);
      _mm512_store_ps(sides[a][3 + c], negHi[c]);
    }
    const __m512d rightAreas = _mm512_permutexvar_pd(rightOfSplit, AreasOfHalf<1>(lo, negHi));
    const __m512d cost =
        _mm512_add_pd(_mm512_mul_pd(leftCounts, AreasOfHalf<0>(lo, negHi)), _mm512_mul_pd(rightCounts, rightAreas));
    costs[a] = _mm512_mask_mov_pd(infs, static_cast<__mmask8>(splits[a]), cost);
    least = _mm512_min_pd(costs[a], least);
  }
  const double lowest = _mm512_reduce_min_pd(least);
  if (!(lowest < std::numeric_limits<double>::infinity())) return best;
  const __m512d all = _mm512_set1_pd(lowest);
  // The first lowest, without a branch on which axis wins (see SplitUpToSixteen).
  unsigned hits = 0;
#pragma GCC unroll 3
  for (int c = 0; c < 3; ++c) hits |= unsigned{_mm512_cmp_pd_mask(costs[c], all, _CMP_EQ_OQ)} << (8 * c);
  const int a = __builtin_ctz(hits) / 8, j = __builtin_ctz(hits) % 8;
  const int right = 8 + static_cast<int>(count) - 2 - j;
  best.cost = lowest;
  best.axis = a;
  best.bin = static_cast<int>(keys[a][j] >> 4);
  best.left.lo = CornerAt(sides[a] + 0, j, false);
  best.left.hi = CornerAt(sides[a] + 3, j, true);
  best.right.lo = CornerAt(sides[a] + 0, right, false);
  best.right.hi = CornerAt(sides[a] + 3, right, true);
  best.leftCount = static_cast<uint32_t>(j) + 1;
  return best;
}

}  // namespace qv::bvh
