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

using simd::Doubles8;
using simd::Floats16;
using simd::Floats4;
using simd::Floats8;
using simd::Ints16;
using simd::Longs8;
using simd::Mask16;
using simd::Mask8;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Four rows' components a vector, for the `count` (1 to 8) primitives from `p`: in xy[h], lanes
// 0-3 the minima of x of rows 4h to 4h + 3 and lanes 4-7 their maxima, lanes 8-15 y's the same
// way; in z[h], z's in lanes 0-7 and again in 8-15. The lanes past count are 0.
struct Quads {
  Floats16 xy[2], z[2];
};

QV_WIDE inline Quads LoadedQuads(const Prim* p, uint32_t count) {
  // Two rows a load: lo, hi of the first, then of the second. A bit a float of the rows, from a
  // shift rather than a clamp: a clamp compiles to branches on the count, which changes from node
  // to node.
  const uint64_t floats = ~uint64_t{0} >> (64 - 8 * count);
  Floats16 rows[4];
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) rows[j] = Floats16::LoadLanes(static_cast<Mask16>(floats >> (16 * j)), p[2 * j].lo);
  const Ints16 xy = Ints16::Of(0, 8, 16, 24, 4, 12, 20, 28, 1, 9, 17, 25, 5, 13, 21, 29);
  const Ints16 z = Ints16::Of(2, 10, 18, 26, 6, 14, 22, 30, 2, 10, 18, 26, 6, 14, 22, 30);
  return {{rows[0].Picked(xy, rows[1]), rows[2].Picked(xy, rows[3])},
          {rows[0].Picked(z, rows[1]), rows[2].Picked(z, rows[3])}};
}

// The boxes of the `count` (1 to 8) primitives from `p`, a component a vector: lane i primitive
// i's minimum, lane 8 + i its maximum; the lanes past count are 0.
struct Boxes {
  Floats16 components[3];
};

QV_WIDE inline Boxes Loaded(const Prim* p, uint32_t count) {
  const Quads q = LoadedQuads(p, count);
  const Ints16 firstHalves = Ints16::Of(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
  const Ints16 lastHalves = Ints16::Of(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
  return {
      {q.xy[0].Picked(firstHalves, q.xy[1]), q.xy[0].Picked(lastHalves, q.xy[1]), q.z[0].Picked(firstHalves, q.z[1])}};
}

// The components of the `count` (1 to 8) primitives from `p`, as tables for the sorted keys of
// SplitSmallNode: a primitive's minimum, its negated maximum (-min(-a, -b) is max(a, b) to the
// bit, which operand a tie returns included, so one min grows both) and its centroid in lane i and
// again in lane 15 - i. The lanes past count are 0, or +inf as a side's empty value. Taken from
// the rows' quads straight into that layout: from Boxes, each table would take another permute,
// and each centroid a swap of the halves.
struct Components {
  Floats16 lows[3], negHighs[3];
  Floats16 centroids[3];
};

QV_WIDE inline Components Transposed(const Prim* p, uint32_t count) {
  const Quads q = LoadedQuads(p, count);
  const Floats16 halves[3][2] = {{q.xy[0], q.xy[1]}, {q.xy[0], q.xy[1]}, {q.z[0], q.z[1]}};
  // The minima of x and z: lanes 0-3 of each four rows, the maxima lanes 4-7; y's 8 lanes on.
  const Ints16 lowLanes = Ints16::Of(0, 1, 2, 3, 16, 17, 18, 19, 19, 18, 17, 16, 3, 2, 1, 0);
  const Ints16 highLanes = Ints16::Of(4, 5, 6, 7, 20, 21, 22, 23, 23, 22, 21, 20, 7, 6, 5, 4);
  const Floats16 inf = Floats16::All(kInf);
  Components out;
#pragma GCC unroll 3
  for (int c = 0; c < 3; ++c) {
    const Ints16 offset = c == 1 ? Ints16::All(8) : Ints16::Zero();
    const Floats16 lo = halves[c][0].Picked(lowLanes + offset, halves[c][1]);
    const Floats16 hi = halves[c][0].Picked(highLanes + offset, halves[c][1]);
    // As BinPrimitives: (lo + hi) * 0.5.
    out.centroids[c] = (lo + hi) * Floats16::All(0.5f);
    // Binning never lets a NaN into a box (the box is kept on a NaN): as an empty value, +inf
    // for both, it is the same to every union.
    const Floats16 negHi = hi.FlippedSign();
    out.lows[c] = simd::Where(lo.NaNs(), inf, lo);
    out.negHighs[c] = simd::Where(negHi.NaNs(), inf, negHi);
  }
  return out;
}

// Lane i ^ j of `keys` in lane i (j 1, 2, 4 or 8): within 128-bit quarters for 1 and 2, whole
// quarters for 4 and 8.
template <int j>
QV_WIDE inline Ints16 Partners(Ints16 keys) {
  static_assert(j == 1 || j == 2 || j == 4 || j == 8);
  if constexpr (j == 1) return keys.WithinQuarters<1, 0, 3, 2>();
  if constexpr (j == 2) return keys.WithinQuarters<2, 3, 0, 1>();
  if constexpr (j == 4) return keys.Quarters<1, 0, 3, 2>(keys);
  if constexpr (j == 8) return keys.Quarters<2, 3, 0, 1>(keys);
}

// One compare-exchange step of a bitonic sort (keys unsigned): lane i against lane i ^ j, lanes
// whose bit is set in `upper` keeping the larger key.
template <int j>
QV_WIDE inline Ints16 Exchanged(Ints16 keys, Mask16 upper) {
  const Ints16 other = Partners<j>(keys);
  return simd::Where(upper, simd::MaxUnsigned(keys, other), simd::MinUnsigned(keys, other));
}

// Lanes 0-7 in ascending order, lanes 8-15 in descending order.
QV_WIDE inline Ints16 SortedUpAndDown(Ints16 v) {
  // Bit i of each mask: lane i keeps the larger key (upper of its pair in a rising run, lower in a
  // falling one). The first three steps leave each half rising in lanes 0-3 and falling in 4-7,
  // which the last three merge, rising in the lower half and falling in the upper.
  v = Exchanged<1>(v, 0x6666);
  v = Exchanged<2>(v, 0x3c3c);
  v = Exchanged<1>(v, 0x5a5a);
  v = Exchanged<4>(v, 0x0ff0);
  v = Exchanged<2>(v, 0x33cc);
  return Exchanged<1>(v, 0x55aa);
}

// Within each half of eight lanes, lane k: the min of lanes 0..k of the half, the lower lane kept
// on a tie, as Box::Grow keeps the old value. Each min takes the earlier lanes as its second
// operand, which it returns on a tie, so the grouping does not matter: within each four lanes
// first, by shuffles that stay within 128-bit lanes and take a cycle, then lanes 4-7 with lane 3.
// A scan of shifts by 1, 2 and 4 lanes took three shuffles across 128-bit lanes, each several
// cycles, on the split's longest chain.
QV_WIDE inline Floats16 Running(Floats16 v) {
  v = v.MinIn(0xeeee, v.WithinQuarters<0, 0, 1, 2>());
  v = v.MinIn(0xcccc, v.WithinQuarters<0, 0, 0, 1>());
  const Ints16 thirds = Ints16::Of(0, 0, 0, 0, 3, 3, 3, 3, 0, 0, 0, 0, 11, 11, 11, 11);
  return v.MinIn(0xf0f0, v.At(thirds));
}

// Box::Area's sum of the extents' products, in its order. The extents are values of their own,
// not an array filled in a loop: the compiler keeps such an array on the stack.
QV_WIDE inline Doubles8 AreaOfExtents(Doubles8 x, Doubles8 y, Doubles8 z) { return x * y + y * z + z * x; }

// Box::Area's extent max(0, hi - lo) in double, negated, for eight lanes of minima and negated
// maxima: min(0, lo + negHi) is that value but for the sign of a zero (rounding is the same on
// both sides of zero), and negated extents multiply to the same products. So the maxima need no
// flip back, an operation less an extent.
QV_WIDE inline Doubles8 NegatedExtent(Floats8 lo, Floats8 negHi) {
  return Min(Doubles8::Zero(), Doubles8::Of(lo) + Doubles8::Of(negHi));
}

// Lanes 8h to 8h + 7 of a vector.
template <int h>
QV_WIDE inline Floats8 Half(Floats16 v) {
  return h == 0 ? v.Low() : v.High();
}

// Bin indices as BinPrimitives takes them, one axis a vector, and the lanes of `real` stored to
// `codes`: 16 bytes a bin, x lowest.
QV_WIDE inline void BinsAndCodes(const Floats16 centroids[3], Floats4 low, Floats4 scale, Mask16 real, uint32_t* codes,
                                 Ints16 bin[3]) {
  alignas(16) float lows[4], scales[4];
  low.StoreAligned(lows);
  scale.StoreAligned(scales);
#pragma GCC unroll 3
  for (int a = 0; a < 3; ++a) {
    const Floats16 at = (centroids[a] - Floats16::All(lows[a])) * Floats16::All(scales[a]);
    bin[a] = Min(at, Floats16::All(static_cast<float>(kBins - 1))).Truncated();
  }
  (((bin[0] | (bin[1] << 8)) | (bin[2] << 16)) << 4).StoreLanes(codes, real);
}

// A winning side's corner: lane `lane` of three stored rows of a component each, x first; a
// maximum, stored negated, comes back from its negation to the bit.
inline __m128 CornerAt(const float (*rows)[16], int lane, bool negated) {
  const Floats4 v = Floats4::Of(rows[0][lane], rows[1][lane], rows[2][lane], 0.0f);
  return (negated ? v ^ Floats4::Of(-0.0f, -0.0f, -0.0f, 0.0f) : v).v;
}

// 0 to 15, a lane's own number in each lane.
QV_WIDE inline Ints16 LaneNumbers() { return Ints16::Of(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }

// The lanes of keys sorted by bin (bin << 4 | lane) after which a split lies, among `belowLast`:
// those whose next lane is in a later bin.
QV_WIDE inline Mask16 SplitsBetweenBins(Ints16 sorted, Mask16 belowLast) {
  const Ints16 bins = sorted >> 4;
  return bins.NotEqualIn(belowLast, simd::Aligned<1>(bins, bins));
}

// Nodes of 9 to 16 primitives take a lane per primitive and a vector for the minima and another
// for the negated maxima of each component: the packing above has no room for them.
struct WideComponents {
  Floats16 lo[3], negHi[3];  // as the pairs: NaN components +inf, lanes past count +inf
  Floats16 centroids[3];
};

QV_WIDE inline WideComponents Gathered(const Prim* p, uint32_t count) {
  // Loads and permutes rather than gathers: a gather of sixteen lanes costs as much as the
  // permutes of all six vectors.
  const Mask16 past = static_cast<Mask16>(~simd::FirstLanes(count));
  const Floats16 inf = Floats16::All(kInf);
  const Boxes first = Loaded(p, 8), second = Loaded(p + 8, count - 8);
  // Lanes 0-7 from the first eight primitives, 8-15 from the others.
  const Ints16 los = Ints16::Of(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
  const Ints16 his = Ints16::Of(8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
  WideComponents out;
#pragma GCC unroll 3
  for (int c = 0; c < 3; ++c) {
    const Floats16 lo = first.components[c].Picked(los, second.components[c]);
    const Floats16 hi = first.components[c].Picked(his, second.components[c]);
    out.centroids[c] = (lo + hi) * Floats16::All(0.5f);
    const Floats16 negHi = hi.FlippedSign();
    out.lo[c] = simd::Where(lo.NaNs() | past, inf, lo);
    out.negHi[c] = simd::Where(negHi.NaNs() | past, inf, negHi);
  }
  return out;
}

// The lanes of a bitonic sort's step that keep the larger key: lane i against lane i ^ j, in a
// run of k lanes that rises when bit k of i is clear.
constexpr Mask16 KeepsLarger(unsigned k, unsigned j) {
  unsigned mask = 0;
  for (unsigned i = 0; i < 16; ++i) {
    if (((i & j) != 0) != ((i & k) != 0)) mask |= 1u << i;
  }
  return static_cast<Mask16>(mask);
}

// All sixteen lanes in ascending order.
QV_WIDE inline Ints16 Sorted(Ints16 v) {
  v = Exchanged<1>(v, KeepsLarger(2, 1));
  v = Exchanged<2>(v, KeepsLarger(4, 2));
  v = Exchanged<1>(v, KeepsLarger(4, 1));
  v = Exchanged<4>(v, KeepsLarger(8, 4));
  v = Exchanged<2>(v, KeepsLarger(8, 2));
  v = Exchanged<1>(v, KeepsLarger(8, 1));
  v = Exchanged<8>(v, KeepsLarger(16, 8));
  v = Exchanged<4>(v, KeepsLarger(16, 4));
  v = Exchanged<2>(v, KeepsLarger(16, 2));
  return Exchanged<1>(v, KeepsLarger(16, 1));
}

// Lane k: the min of lanes 0..k (from below) or k..15, the earlier lane kept on a tie.
template <bool kFromBelow, int s = 1>
QV_WIDE inline Floats16 RunningAll(Floats16 v) {
  const Floats16 inf = Floats16::All(kInf);
  const Floats16 earlier = kFromBelow ? simd::Aligned<16 - s>(v, inf) : simd::Aligned<s>(inf, v);
  v = Min(v, earlier);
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
QV_WIDE inline Ints16 MirroredNext(Mask16 splits, uint32_t count) {
  const Ints16 starts = Ints16::All(static_cast<int>((uint32_t{splits} << 1) | 1));
  const Ints16 ends = Ints16::All(static_cast<int>(uint32_t{splits} | 1u << (count - 1)));
  // Lane j: the bits 0..k, and the bits from k up.
  const Ints16 upToK = Ints16::Of(3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535, 131071);
  const Ints16 fromK =
      Ints16::Of(-2, -4, -8, -16, -32, -64, -128, -256, -512, -1024, -2048, -4096, -8192, -16384, -32768, -65536);
  const Ints16 first = starts & upToK;
  Ints16 last = ends & fromK;
  last = last & (Ints16::Zero() - last);
  // Exponents biased by 127 each; lane j's k is j + 1.
  const Ints16 sum = (first.Converted().Bits() >> 23) + (last.Converted().Bits() >> 23);
  return sum - Ints16::Of(255, 256, 257, 258, 259, 260, 261, 262, 263, 264, 265, 266, 267, 268, 269, 270);
}

// Half the surface areas of the boxes in lanes 8h to 8h + 7, their minima in `lo` and negated
// maxima in `negHi`: Box::Area's operations in its order.
template <int h>
QV_WIDE inline Doubles8 AreasOfHalf(const Floats16 lo[3], const Floats16 negHi[3]) {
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
  const Mask16 real = simd::FirstLanes(count);
  Ints16 bin[3];
  BinsAndCodes(rows.centroids, Floats4{low}, Floats4{scale}, real, codes, bin);
  const Ints16 lane = LaneNumbers();
  const Ints16 fifteen = Ints16::All(15);
  const Doubles8 infs = Doubles8::All(std::numeric_limits<double>::infinity());
  const Ints16 leftCounts = lane + Ints16::All(1);
  const Ints16 rightCounts = Ints16::All(static_cast<int>(count) - 1) - lane;
  const Doubles8 counts[2][2] = {{Doubles8::Of(leftCounts.Low()), Doubles8::Of(leftCounts.High())},
                                 {Doubles8::Of(rightCounts.Low()), Doubles8::Of(rightCounts.High())}};
  const Mask16 belowLast = simd::FirstLanes(count - 1);
  const Ints16 pad = Ints16::All(-1);  // past every key of a primitive
  Doubles8 costs[3][2];
  alignas(64) uint32_t keys[3][16];
  alignas(64) float sides[3][12][16];  // per axis: left lo, left negated hi, right lo, right negated hi
  // The orders of every axis first, then the sides: an axis's right order waits for its left sort,
  // and the next axes' sorts fill that wait.
  Ints16 leftFrom[3], rightFrom[3];
  Mask16 splits[3];
  for (int a = 0; a < 3; ++a) {
    if (!(usableAxes & (1 << a))) continue;
    // The left sides' order: bins upwards, primitives upwards.
    const Ints16 sorted = Sorted(simd::OrWhere(real, bin[a] << 4, lane, pad));
    sorted.StoreAligned(keys[a]);
    leftFrom[a] = sorted & fifteen;
    // A split lies between two bins: the next lane of the left order is in a later one.
    splits[a] = SplitsBetweenBins(sorted, belowLast);
    // Lane j of the right sides' input takes lane j + 1 of their order: the split after lane j.
    rightFrom[a] = leftFrom[a].At(MirroredNext(splits[a], count));
  }
  Doubles8 least = infs;
  for (int a = 0; a < 3; ++a) {
    if (!(usableAxes & (1 << a))) {
      costs[a][0] = costs[a][1] = infs;
      continue;
    }
    Floats16 left[2][3], right[2][3];
    // Unrolled within the axis, as in SplitSmallNode, but not across the axes.
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
      const Floats16 components[2] = {rows.lo[c], rows.negHi[c]};
#pragma GCC unroll 2
      for (int m = 0; m < 2; ++m) {
        left[m][c] = RunningAll<true>(components[m].At(leftFrom[a]));
        right[m][c] = RunningAll<false>(components[m].AtIn(belowLast, rightFrom[a], Floats16::All(kInf)));
        left[m][c].StoreAligned(sides[a][3 * m + c]);
        right[m][c].StoreAligned(sides[a][6 + 3 * m + c]);
      }
    }
    costs[a][0] = simd::Where(
        static_cast<Mask8>(splits[a]),
        counts[0][0] * AreasOfHalf<0>(left[0], left[1]) + counts[1][0] * AreasOfHalf<0>(right[0], right[1]), infs);
    costs[a][1] = simd::Where(
        static_cast<Mask8>(splits[a] >> 8),
        counts[0][1] * AreasOfHalf<1>(left[0], left[1]) + counts[1][1] * AreasOfHalf<1>(right[0], right[1]), infs);
    // Each half folded into the least on its own: min gives its second operand when a lane is NaN,
    // so a NaN cost drops only its own split, never the other half's split in the same lane.
    least = Min(costs[a][1], Min(costs[a][0], least));
  }
  const double lowest = least.Least();
  if (!(lowest < std::numeric_limits<double>::infinity())) return best;
  const Doubles8 all = Doubles8::All(lowest);
  // The first lowest: the lanes of every half that hold it side by side, the first set bit. A loop
  // that stopped at the first half holding it would branch on which axis wins, a guess that fails
  // about as often as it holds.
  uint64_t hits = 0;
#pragma GCC unroll 6
  for (int h = 0; h < 6; ++h) {
    hits |= uint64_t{costs[h / 2][h % 2].Equal(all)} << (8 * h);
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
QV_WIDE inline Ints16 SmallPartitionSources(const uint32_t* codes, uint32_t count, uint32_t L, int axis,
                                            uint32_t bestBin) {
  const Mask16 real = simd::FirstLanes(count), front = simd::FirstLanes(L);
  const Ints16 lane = LaneNumbers();
  if (L == count) return lane.KeptIn(real);
  // The bin bytes of the axis are the bin times 16, as the split wrote them.
  const Ints16 bins = Ints16::LoadLanes(real, codes).ShiftedDown(Ints16::All(8 * axis)) & Ints16::All(0xff);
  const Mask16 lefts = bins.AtMostUnsignedIn(real, Ints16::All(static_cast<int>(bestBin << 4)));
  const Mask16 frontRights = static_cast<Mask16>(~lefts & front), backLefts = static_cast<Mask16>(lefts & ~front);
  // The k-th right in front of L and the k-th left from the back change places; every right
  // behind L moves down one place; the k-th front right then goes to the top for k = 0, else to
  // one below the (k-1)-th back left, and the right at L, if any, follows the last front right as
  // one more.
  const int pairs = __builtin_popcount(frontRights);
  const int moved = pairs + !((lefts >> L) & 1);  // the front rights and the right at L
  // Front rights' places upwards, then L in every lane past them; back lefts' places downwards.
  const Ints16 fronts = lane.Compressed(frontRights, Ints16::All(static_cast<int>(L)));
  const Ints16 backs = lane.Compressed(backLefts).At(Ints16::All(pairs - 1) - lane);
  Ints16 from = lane.AddIn(static_cast<Mask16>(~front), Ints16::All(1));
  from = from.ExpandedIn(frontRights, backs);
  // The places of the moved rights, upwards: one below each back left behind L, and the top. They
  // take the moved rights downwards, the last first.
  const Mask16 tops = static_cast<Mask16>(((backLefts >> 1) | (1u << (count - 1))) & ~front);
  from = from.ExpandedIn(tops, fronts.At(Ints16::All(moved - 1) - lane));
  return from.KeptIn(real);
}

// The ids of the `count` (1 to 16) rows from `p`, lane i row i's: the fourth floats of two rows
// a load, gathered by permutes.
QV_WIDE inline Ints16 IdsOf(const Prim* p, uint32_t count) {
  const uint64_t floats = ~uint64_t{0} >> (64 - 8 * std::min(count, 8u));
  const uint64_t moreFloats = count > 8 ? ~uint64_t{0} >> (64 - 8 * (count - 8)) : 0;
  // Rows 4q to 4q + 3: the low halves in lanes 0-3, the high halves in lanes 4-7.
  const Ints16 fourths = Ints16::Of(3, 11, 19, 27, 7, 15, 23, 31, 0, 0, 0, 0, 0, 0, 0, 0);
  Ints16 quads[4];
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) {
    const uint64_t bits = q < 2 ? floats >> (32 * q) : moreFloats >> (32 * (q - 2));
    const Ints16 ab = Ints16::LoadLanes(static_cast<Mask16>(bits), p[4 * q].lo);
    const Ints16 cd = Ints16::LoadLanes(static_cast<Mask16>(bits >> 16), p[4 * q + 2].lo);
    quads[q] = ab.Picked(fourths, cd);
  }
  // Rows 0-7 and 8-15: the low halves in lanes 0-7, the high halves in lanes 8-15.
  const Ints16 eights = Ints16::Of(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
  const Ints16 first = quads[0].Picked(eights, quads[1]);
  const Ints16 second = quads[2].Picked(eights, quads[3]);
  const Floats16 low =
      first.Picked(Ints16::Of(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23), second).AsFloats();
  const Floats16 high =
      first.Picked(Ints16::Of(8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31), second).AsFloats();
  return low.Truncated() | (high.Truncated() << 16);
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
  SmallPartitionSources(codes, count, L, axis, bestBin).StoreAligned(source);
  Floats8 rows[16];  // unrolled, so they stay in registers
#pragma GCC unroll 16
  for (uint32_t d = 0; d < 16; ++d) rows[d] = Floats8::Load(p[source[d]].lo);
  Prim sink;
#pragma GCC unroll 16
  for (uint32_t d = 0; d < 16; ++d) rows[d].Store((d < count ? p + d : &sink)->lo);
  return L;
}

QV_WIDE void OrderSmallNode(const Prim* p, const uint32_t* codes, uint32_t count, uint32_t L, int axis,
                            uint32_t bestBin, uint32_t* order) {
  IdsOf(p, count).At(SmallPartitionSources(codes, count, L, axis, bestBin)).StoreLanes(order, simd::FirstLanes(count));
}

QV_WIDE Split SplitSmallNode(const Prim* p, uint32_t* codes, uint32_t count, __m128 low, __m128 scale, int usableAxes) {
  if (count > 8) return SplitUpToSixteen(p, codes, count, low, scale, usableAxes);
  Split best;
  const Components rows = Transposed(p, count);
  const Mask16 real = simd::FirstLanes(count);
  // Bin indices as BinPrimitives takes them, one axis a vector (lane 15 - i primitive i's again).
  Ints16 bin[3];
  BinsAndCodes(rows.centroids, Floats4{low}, Floats4{scale}, real, codes, bin);
  const Ints16 lane = LaneNumbers();
  const Doubles8 infs = Doubles8::All(std::numeric_limits<double>::infinity());
  // The split after lane j of the left order: j + 1 primitives on the left, count - j - 1 on the
  // right; a split needs a primitive on the right.
  const Doubles8 leftCounts = Doubles8::Of((lane + Ints16::All(1)).Low());
  const Doubles8 rightCounts = Doubles8::Of((Ints16::All(static_cast<int>(count) - 1) - lane).Low());
  const Mask16 belowLast = simd::FirstLanes(std::max(count, 1u) - 1);
  // The primitives' lanes: 0 to count - 1 and 16 - count to 15.
  const Mask16 bothHalves = static_cast<Mask16>(real | (0xff00u << (8 - count) & 0xff00u));
  // Keys (bin << 4 | lane), the lane naming a primitive in the tables: lanes 0-7 rising, the left
  // sides' order (bins upwards, primitives upwards); lanes 8-15 falling, where the primitives'
  // lanes are reversed, the right sides' order (bins downwards, primitives upwards) from lane 8. A
  // running union from below then gives the left side of the split after lane j in lane j and the
  // right side of m + 1 primitives in lane 8 + m. The pads are past every key of a primitive in
  // their half's order.
  const Ints16 pad = Ints16::Of(-16, -16, -16, -16, -16, -16, -16, -16, 0, 0, 0, 0, 0, 0, 0, 0);
  // Lane j: the place within the upper half of the right side of the split after lane j, the one
  // of count - j - 1 primitives. Its areas come to lane j by this, a permute of one vector an axis
  // rather than of each side's six.
  const Longs8 rightOfSplit = Longs8::All(static_cast<int>(count) - 2) - Longs8::Of(0, 1, 2, 3, 4, 5, 6, 7);
  Doubles8 costs[3];
  // Per axis: the sorted keys, then the sides' minima and their negated maxima (lane j the left
  // side of the split after lane j, lane 8 + m the right side of m + 1 primitives).
  alignas(64) uint32_t keys[3][16];
  alignas(64) float sides[3][6][16];
  // The orders of every axis first, then the sides, as for larger nodes: the sides of an axis wait
  // for its sort, and the next axes' sorts fill that wait. The sorted keys are the sides' permutes:
  // a permute reads only an index's low four bits.
  Ints16 sorted[3];
  Mask16 splits[3];
  // The loops over axes and components are unrolled: rolled, each axis's orders, sides and costs
  // go to the stack and come back as the next step's operands. (Larger nodes have twice the
  // vectors an axis: with their loops over axes unrolled as well, they spill more than they save.)
#pragma GCC unroll 3
  for (int a = 0; a < 3; ++a) {
    if (!(usableAxes & (1 << a))) continue;
    sorted[a] = SortedUpAndDown(simd::OrWhere(bothHalves, bin[a] << 4, lane, pad));
    sorted[a].StoreAligned(keys[a]);
    // A split lies between two bins: the next lane of the left order is in a later one.
    splits[a] = SplitsBetweenBins(sorted[a], belowLast);
  }
  Doubles8 least = infs;
#pragma GCC unroll 3
  for (int a = 0; a < 3; ++a) {
    if (!(usableAxes & (1 << a))) {
      costs[a] = infs;
      continue;
    }
    Floats16 lo[3], negHi[3];
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
      lo[c] = Running(rows.lows[c].At(sorted[a]));
      negHi[c] = Running(rows.negHighs[c].At(sorted[a]));
      lo[c].StoreAligned(sides[a][c]);
      negHi[c].StoreAligned(sides[a][3 + c]);
    }
    const Doubles8 rightAreas = AreasOfHalf<1>(lo, negHi).At(rightOfSplit);
    const Doubles8 cost = leftCounts * AreasOfHalf<0>(lo, negHi) + rightCounts * rightAreas;
    costs[a] = simd::Where(static_cast<Mask8>(splits[a]), cost, infs);
    least = Min(costs[a], least);
  }
  const double lowest = least.Least();
  if (!(lowest < std::numeric_limits<double>::infinity())) return best;
  const Doubles8 all = Doubles8::All(lowest);
  // The first lowest, without a branch on which axis wins (see SplitUpToSixteen).
  unsigned hits = 0;
#pragma GCC unroll 3
  for (int c = 0; c < 3; ++c) hits |= unsigned{costs[c].Equal(all)} << (8 * c);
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
