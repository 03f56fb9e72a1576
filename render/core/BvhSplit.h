#pragma once
// The binning and split search of the BVH build (render/Bvh.cpp): the primitives' rows, the bins
// and the split picked from them. Both have a form for processors with AVX-512F (BvhSplitWide.cpp,
// BvhBinningWide.cpp) that gives the same bins and split, their boxes to the bit.
#include <emmintrin.h>  // SSE2

#include <cstdint>
#include <limits>

namespace qv::bvh {

constexpr int kBins = 12;

// A primitive while its tree is built: its box, and in the fourth floats its id, the low 16 bits
// in lo[3] and the high 16 in hi[3], as whole numbers (exact, finite): the id moves with the row,
// where a list of ids beside the rows took a move of its own at every partition. No use of a box
// reads the fourth lane, and binning gives it scale 0, so its bin is always 0.
struct alignas(16) Prim {
  float lo[4];
  float hi[4];
};
inline float IdLow(uint32_t id) { return static_cast<float>(id & 0xffff); }
inline float IdHigh(uint32_t id) { return static_cast<float>(id >> 16); }
inline uint32_t IdOf(const Prim& q) { return static_cast<uint32_t>(q.lo[3]) | static_cast<uint32_t>(q.hi[3]) << 16; }

// Min and max keep the operand order _mm_min_ps(new, old), which is glm::min(old, new): on a
// tie the old value stays, so a box keeps the same zero (-0 or +0) as one grown per component.
struct Box {
  __m128 lo = _mm_set1_ps(std::numeric_limits<float>::infinity());
  __m128 hi = _mm_set1_ps(-std::numeric_limits<float>::infinity());
  void Grow(__m128 a, __m128 b) {
    lo = _mm_min_ps(a, lo);
    hi = _mm_max_ps(b, hi);
  }
  // Half the surface area: xy + yz + zx of the extents, an empty box 0. In double: a level
  // 1e19 m wide would overflow a float's products and leave no split to choose.
  double Area() const {
    const __m128d zero = _mm_setzero_pd();
    const __m128d xy = _mm_max_pd(zero, _mm_sub_pd(_mm_cvtps_pd(hi), _mm_cvtps_pd(lo)));
    const __m128d zw =
        _mm_max_pd(zero, _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(hi, hi)), _mm_cvtps_pd(_mm_movehl_ps(lo, lo))));
    const __m128d products = _mm_mul_pd(xy, _mm_shuffle_pd(xy, zw, 1));  // xy, yz
    const __m128d sum = _mm_add_sd(products, _mm_unpackhi_pd(products, products));
    return _mm_cvtsd_f64(_mm_add_sd(sum, _mm_mul_sd(zw, xy)));  // + zx
  }
};

// The box of the centroids (lo + hi) / 2 of rows from the box of their sums lo + hi: halving
// rounds monotonically, so the least and greatest halves are the halves of the least and greatest
// sums. Summing first spares a multiply a row.
inline Box HalvedSums(const Box& sums) {
  const __m128 half = _mm_set1_ps(0.5f);
  Box box;
  box.lo = _mm_mul_ps(sums.lo, half);
  box.hi = _mm_mul_ps(sums.hi, half);
  return box;
}

// The bins of all three axes; a bin's count is kept apart from its box, so a row is one load.
// Counts are spaced as the boxes are (the first of four words), so binning finds a bin's box and
// count at one byte offset, 16 a bin.
struct Bins {
  __m128 lo[3][kBins];
  __m128 hi[3][kBins];
  uint32_t counts[3][kBins][4];
  uint32_t Count(int axis, int bin) const { return counts[axis][bin][0]; }
};

// The bins as the wide binning keeps them and the wide search reads them, with no hand-over
// between the two forms. A bin's box is one 32-byte row, its minimum and its negated maximum, so
// that one min grows both (-min(-a, -b) is max(a, b) to the bit, which operand a tie returns
// included); an axis's counts are one row of lanes, lane k bin k (lanes 12-15 are not counts).
struct alignas(64) WideBins {
  float rows[3][kBins][8];
  uint32_t counts[3][16];
};

// Bins the `count` primitives from `p` (see BinPrimitives in Bvh.cpp) with AVX-512F: the same
// bins and codes to the bit, only for processors that have it.
void BinPrimitivesWide(const Prim* p, uint32_t* codes, uint32_t count, __m128 low, __m128 scale, WideBins& bins);

struct Split {
  double cost = std::numeric_limits<double>::infinity();
  int axis = -1, bin = 0;
  Box left, right;
  uint32_t leftCount = 0;  // the primitives in the bins up to `bin`
};

// For split k, left = bins 0..k and right = bins k+1..11 of one axis (`usableAxes` bit a: axis a
// may split). The lowest cost wins, strictly, so ties keep the earlier axis and bin; a cost is
// count times half the surface area of each side, in double, and a split with an empty side is
// not one. With no split at all the result's axis is -1.
Split FindSplit(const Bins& bins, int usableAxes);
/// The same of the wide binning's bins, eight costs at a time: only for processors with AVX-512F.
Split FindSplitWide(const WideBins& bins, int usableAxes);

// Moves the `L` primitives whose bin on `axis` is at most `bestBin` (by `codes`, as binning wrote
// them) to the front of the `count` rows, in the order a swap from both ends gives (see Bvh.cpp);
// `at` is scratch for `count` positions. Returns L, and in `rightCentroids` the box of the
// centroids of the rows going right (the values of CentroidBox's, not always its zeros), which
// the moves see every one of.
uint32_t Partition(Prim* p, const uint32_t* codes, uint32_t* at, uint32_t count, uint32_t L, int axis, uint32_t bestBin,
                   Box& rightCentroids);

// The split of a node of 1 to 16 primitives: what BinPrimitives (with its codes) and FindSplit
// give for it, found without bins, for processors with AVX-512F.
Split SplitSmallNode(const Prim* p, uint32_t* codes, uint32_t count, __m128 low, __m128 scale, int usableAxes);
// Partition (Bvh.cpp) of a node of 1 to 16 rows, in registers: the same order, for processors
// with AVX-512F. `codes` are the split's, `L` the number going left.
uint32_t PartitionSmallNode(Prim* p, const uint32_t* codes, uint32_t count, uint32_t L, int axis, uint32_t bestBin);
// The ids of a node of 1 to 16 rows in the order PartitionSmallNode would leave the rows, to
// `order`; the rows stay where they are. For a node whose children are both leaves: their rows
// are never read again.
void OrderSmallNode(const Prim* p, const uint32_t* codes, uint32_t count, uint32_t L, int axis, uint32_t bestBin,
                    uint32_t* order);

}  // namespace qv::bvh
