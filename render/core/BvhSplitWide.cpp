// The BVH build's split search eight costs at a time. Only the functions marked QV_WIDE use
// the wider instructions, and they are called only where the processor has them. Every cost
// takes the operations of FindSplit's (Bvh.cpp) in the same order; nothing is fused (this file is
// built without floating-point contraction), so the costs are the same to the bit.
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
using simd::Mask16;
using simd::Mask8;

template <bool kMin>
QV_WIDE inline Floats16 Union(Floats16 a, Floats16 b) {
  return kMin ? Min(a, b) : Max(a, b);
}

// An axis's twelve bins' minima (or maxima), four to a vector: block j of part p is bin 4p + j,
// its x, y, z, w in the block's lanes. Scans across the bins union whole rows, a block at
// a time, so one scan of three parts serves all three components: with a bin a lane, each
// component took a scan of its own, and the scans half as many operations again.
using Parts = Floats16[3];

// Lane k of `v` moved to lane k + s (upwards) or k - s; the lanes left open take `fill`'s.
template <bool kUpwards, int s>
QV_WIDE inline Floats16 Moved(Floats16 v, Floats16 fill) {
  return kUpwards ? simd::Aligned<16 - s>(v, fill) : simd::Aligned<s>(fill, v);
}

// Row k: the union (min or max) of rows 0..k (from below) or k..11. Every union takes the rows
// nearer the scan's start as its second operand, which min and max return on a tie: so of equal
// values (zeros of both signs) a row keeps the one of the bin grown first, as a Box grown bin by
// bin in the scan's order does, and a side's box is FindSplit's to the bit. No bin holds a NaN
// (binning passes them over). `fill` is the union's empty value.
template <bool kFromBelow, bool kMin>
QV_WIDE inline void Scan(Parts& parts, Floats16 fill) {
#pragma GCC unroll 3
  for (int p = 0; p < 3; ++p) {
    parts[p] = Union<kMin>(parts[p], Moved<kFromBelow, 4>(parts[p], fill));
    parts[p] = Union<kMin>(parts[p], Moved<kFromBelow, 8>(parts[p], fill));
  }
  // Each part's rows then take the union of the parts before it, from its neighbour's row next
  // to it, which already holds them.
  if (kFromBelow) {
    parts[1] = Union<kMin>(parts[1], parts[0].Quarters<3, 3, 3, 3>(parts[0]));
    parts[2] = Union<kMin>(parts[2], parts[1].Quarters<3, 3, 3, 3>(parts[1]));
  } else {
    parts[1] = Union<kMin>(parts[1], parts[2].Quarters<0, 0, 0, 0>(parts[2]));
    parts[0] = Union<kMin>(parts[0], parts[1].Quarters<0, 0, 0, 0>(parts[1]));
  }
}

// The parts of `rows` one bin on: row k holds row k + 1, and row 11 `fill`.
QV_WIDE inline void Next(const Parts& rows, Floats16 fill, Parts& next) {
  next[0] = Moved<false, 4>(rows[0], rows[1]);
  next[1] = Moved<false, 4>(rows[1], rows[2]);
  next[2] = Moved<false, 4>(rows[2], fill);
}

// Half the surface areas of eight boxes, a component a vector, Box::Area's operations in its order.
QV_WIDE inline Doubles8 AreasOf(const Floats8 lo[3], const Floats8 hi[3]) {
  Doubles8 e[3];
#pragma GCC unroll 3
  for (int c = 0; c < 3; ++c) e[c] = Max(Doubles8::Zero(), Doubles8::Of(hi[c]) - Doubles8::Of(lo[c]));
  return e[0] * e[1] + e[1] * e[2] + e[2] * e[0];
}

// Component c of rows 0-7 of `parts`, lane k row k.
QV_WIDE inline Floats8 FirstEight(const Parts& parts, int c) {
  const Ints16 at = Ints16::Of(0, 4, 8, 12, 16, 20, 24, 28, 0, 0, 0, 0, 0, 0, 0, 0) + Ints16::All(c);
  return parts[0].Picked(at, parts[1]).Low();
}

// Components of rows 8-11 of a left side's and a right side's parts, the left's rows in lanes
// 0-3 and the right's in lanes 4-7: so the last splits of both sides take one vector of areas
// rather than half a vector each.
struct LastFour {
  Floats8 c[3];
};
QV_WIDE inline LastFour LastFourOf(Floats16 left, Floats16 right) {
  const Floats16 xy = left.Picked(Ints16::Of(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29), right);
  const Floats16 z = left.Picked(Ints16::Of(2, 6, 10, 14, 18, 22, 26, 30, 2, 6, 10, 14, 18, 22, 26, 30), right);
  return {{xy.Low(), xy.High(), z.Low()}};
}

}  // namespace

// An axis's bins are scanned as rows, four to a vector, which gives every split's two sides at
// once; the sides' components then go a split a lane, and each cost takes the operations of
// FindSplit's in the same order. Every split is costed: one just above an empty bin costs what
// the split below it does, which comes first, so it never wins. The winner's boxes are read from
// the scanned rows.
QV_WIDE Split FindSplitWide(const WideBins& bins, int usableAxes) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const Floats16 inf = Floats16::All(kInf), negInf = Floats16::All(-kInf);
  constexpr Mask16 kBelowLast = 0x07ff;
  const Doubles8 infs = Doubles8::All(std::numeric_limits<double>::infinity());
  // Costs of splits 0-7 and 8-15 of each axis; the pad and the lanes past it stay infinite.
  Doubles8 costs[3][2];
  // The scanned rows of each axis's sides (left lo, left hi, right lo, right hi), row k split k:
  // the winner's boxes are read from here, where folding its bins again took about a tenth of
  // the search.
  alignas(64) float sides[3][4][3][16];
  // Each axis's left counts, lane k split k: the winner's is read from here, where the caller
  // summing the winner's bins again took a loop whose length changes from node to node.
  alignas(64) uint32_t leftCounts[3][16];
  Doubles8 least = infs;
  // The loop over axes is unrolled: rolled, GCC keeps each axis's sides on the stack between the
  // scans and the areas.
#pragma GCC unroll 3
  for (int a = 0; a < 3; ++a) {
    if (!(usableAxes & (1 << a))) {
      costs[a][0] = costs[a][1] = infs;
      continue;
    }
    // The binning's rows [lo | -hi], two bins a vector, go into parts of minima and of maxima.
    Parts lo, hi, leftLo, leftHi, rightLo, rightHi;
#pragma GCC unroll 3
    for (int p = 0; p < 3; ++p) {
      const Floats16 first = Floats16::LoadAligned(bins.rows[a][4 * p]);
      const Floats16 second = Floats16::LoadAligned(bins.rows[a][4 * p + 2]);
      lo[p] = leftLo[p] = first.Quarters<0, 2, 0, 2>(second);
      hi[p] = leftHi[p] = first.Quarters<1, 3, 1, 3>(second).FlippedSign();
    }
    Scan<true, true>(leftLo, inf);
    Scan<true, false>(leftHi, negInf);
    Next(lo, inf, rightLo);
    Next(hi, negInf, rightHi);
    Scan<false, true>(rightLo, inf);
    Scan<false, false>(rightHi, negInf);
    Parts* const scanned[4] = {&leftLo, &leftHi, &rightLo, &rightHi};
#pragma GCC unroll 4
    for (int s = 0; s < 4; ++s) {
#pragma GCC unroll 3
      for (int p = 0; p < 3; ++p) (*scanned[s])[p].StoreAligned(sides[a][s][p]);
    }
    // Counts as the binning keeps them, then lane k the primitives in bins 0..k, lane 11 all of
    // them (lanes 12-15 hold no counts, and no split reads them).
    Ints16 left = Ints16::LoadAligned(bins.counts[a]);
    left = left + simd::Aligned<15>(left, Ints16::Zero());
    left = left + simd::Aligned<14>(left, Ints16::Zero());
    left = left + simd::Aligned<12>(left, Ints16::Zero());
    left = left + simd::Aligned<8>(left, Ints16::Zero());
    left.StoreAligned(leftCounts[a]);
    const Ints16 right = left.At(Ints16::All(kBins - 1)) - left;
    // Both sides hold primitives, and the lane is a split (the pad and the unset lanes are not).
    const Mask16 both = right.NotEqualIn(left.NotEqualIn(kBelowLast, Ints16::Zero()), Ints16::Zero());
    Floats8 firstLo[2][3], firstHi[2][3];
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
      firstLo[0][c] = FirstEight(leftLo, c);
      firstHi[0][c] = FirstEight(leftHi, c);
      firstLo[1][c] = FirstEight(rightLo, c);
      firstHi[1][c] = FirstEight(rightHi, c);
    }
    const LastFour lastLo = LastFourOf(leftLo[2], rightLo[2]), lastHi = LastFourOf(leftHi[2], rightHi[2]);
    const Doubles8 cost = Doubles8::OfUnsigned(left) * AreasOf(firstLo[0], firstHi[0]) +
                          Doubles8::OfUnsigned(right) * AreasOf(firstLo[1], firstHi[1]);
    // Splits 8-11: the left side's terms in lanes 0-3, the right side's in lanes 4-7.
    const Ints16 lastCounts = left.Picked(Ints16::Of(8, 9, 10, 11, 24, 25, 26, 27, 0, 0, 0, 0, 0, 0, 0, 0), right);
    const Doubles8 terms = Doubles8::OfUnsigned(lastCounts) * AreasOf(lastLo.c, lastHi.c);
    costs[a][0] = simd::Where(static_cast<Mask8>(both), cost, infs);
    costs[a][1] = simd::Where(static_cast<Mask8>(both >> 8), terms.HalvesAdded(), infs);
    least = Min(costs[a][0], least);  // a NaN cost leaves `least` as it was
    least = Min(costs[a][1], least);
  }
  Split best;
  const double lowest = least.Least();
  if (!(lowest < std::numeric_limits<double>::infinity())) return best;
  // The first split of the lowest cost, from the lanes' comparisons (bit 16a + k: split k of axis
  // a) rather than a walk through memory the costs were just stored to.
  const Doubles8 all = Doubles8::All(lowest);
  uint64_t at = 0;
  for (int a = 0; a < 3; ++a) {
    const unsigned lanes = costs[a][0].Equal(all) | unsigned{costs[a][1].Equal(all)} << 8;
    at |= uint64_t{lanes} << (16 * a);
  }
  const int first = __builtin_ctzll(at);
  best.axis = first / 16;
  best.bin = first % 16;
  best.cost = lowest;
  best.leftCount = leftCounts[best.axis][best.bin];
  // A side's row, its fourth lane 0 as the boxes are elsewhere.
  const auto side = [&](int s) {
    const Floats4 row = Floats4::LoadAligned(&sides[best.axis][s][best.bin / 4][4 * (best.bin % 4)]);
    return (row & simd::Ints4::Of(-1, -1, -1, 0).AsFloats()).v;
  };
  best.left.lo = side(0);
  best.left.hi = side(1);
  best.right.lo = side(2);
  best.right.hi = side(3);
  return best;
}

}  // namespace qv::bvh
