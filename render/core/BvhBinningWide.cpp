// The BVH build's binning with AVX-512F, for nodes whose split search is wide as well. Bin
// indices take BinPrimitives' operations (Bvh.cpp) in the same order, four primitives at a time;
// nothing is fused (this file is built without floating-point contraction), so every primitive
// lands in the same bin.
#include <cstddef>
#include <limits>

#include "app/core/Simd.h"
#include "render/core/BvhSplit.h"

namespace qv::bvh {
namespace {

using simd::FirstLanes;
using simd::Floats16;
using simd::Floats8;
using simd::Ints16;
using simd::Mask16;

// The bin indices of the `n` (1 to 4) primitives from `p`, as BinPrimitives computes them, lane
// 4j + a the axis a of primitive j (the lanes past n are unset). Every index is at least 0, as no
// centroid lies below `low`.
QV_WIDE inline Ints16 BinsOf(const Prim* p, uint32_t n, Floats16 low, Floats16 scale) {
  const uint32_t floats = n == 4 ? ~0u : (1u << (8 * n)) - 1;  // bit j: float j of the n rows
  const auto first = static_cast<Mask16>(floats), second = static_cast<Mask16>(floats >> 16);
  const Floats16 ab = Floats16::LoadLanes(first, p[0].lo), cd = Floats16::LoadLanes(second, p[2].lo);
  const Floats16 lo = ab.Quarters<0, 2, 0, 2>(cd), hi = ab.Quarters<1, 3, 1, 3>(cd);
  const Floats16 c = (lo + hi) * Floats16::All(0.5f);
  return Min((c - low) * scale, Floats16::All(float(kBins - 1))).Truncated();
}

// The codes of four primitives' bin indices, one 32-bit lane each: the indices are below 16, so
// truncating to bytes keeps them.
QV_WIDE inline simd::Ints4 CodesOf(Ints16 bins) {
  return (bins << 4).LowBytes();  // times the bins' 16 bytes
}

QV_WIDE inline void GrowBin(Floats8 row, size_t axis, uint32_t at, WideBins& bins) {
  // The codes step 16 bytes a bin and the rows 32. The rows grow in the primitives' order with
  // the new row first, as BinPrimitives' do, so each bin keeps the same zeros.
  float* const bin = reinterpret_cast<float*>(reinterpret_cast<std::byte*>(bins.rows[axis]) + 2 * size_t{at});
  Min(row, Floats8::LoadAligned(bin)).StoreAligned(bin);
}

// The counts are kept in registers and taken beside the codes, from the bin indices already in
// lanes: taken as the bins grew, from a table of ones in memory, they cost three loads and three
// adds a primitive in the loop that bounds the binning, and four primitives' counts here are two
// permutes and two adds. Lane 4j + a counts axis a of the j-th of each four primitives in 5-bit
// fields, bins 0-5 in `low` and bins 6-11 in `high`. The fields are added to the counts once a
// run: an axis's four lanes are summed first, so a run may hold at most 2^kFieldBits - 1
// primitives.
constexpr uint32_t kFieldBits = 5, kFieldsAWord = 6;
constexpr uint32_t kFieldsFlushedEvery = 28;  // primitives, a multiple of 4; the last run takes up to 3 more
static_assert(kFieldsFlushedEvery + 3 < (1u << kFieldBits), "a run's count fits a field");

struct FieldCounts {
  Ints16 low, high;

  QV_WIDE FieldCounts() : low(Ints16::Zero()), high(Ints16::Zero()) {}

  // Counts the lanes of `bins` in `lanes`; the w lanes count as an axis of their own, never read.
  QV_WIDE void Add(Ints16 bins, Mask16 lanes) {
    static_assert(kFieldBits == 5 && kFieldsAWord == 6 && kBins == 2 * kFieldsAWord, "the tables' ones");
    const Ints16 lowOnes = Ints16::Of(1 << 0, 1 << 5, 1 << 10, 1 << 15, 1 << 20, 1 << 25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const Ints16 highOnes =
        Ints16::Of(0, 0, 0, 0, 0, 0, 1 << 0, 1 << 5, 1 << 10, 1 << 15, 1 << 20, 1 << 25, 0, 0, 0, 0);
    low = low.AddIn(lanes, lowOnes.At(bins));
    high = high.AddIn(lanes, highOnes.At(bins));
  }

  // Adds each axis's fields to its counts (lane k bin k) and clears them.
  QV_WIDE void AddTo(Ints16 (&counts)[3]) {
    // The four primitives' lanes of an axis summed: lanes 0-3 the low words of axes x, y, z (w),
    // lanes 8-11 the high words.
    const Ints16 halves = low.Quarters<0, 1, 0, 1>(high) + low.Quarters<2, 3, 2, 3>(high);
    const Ints16 sums = halves + halves.Quarters<1, 0, 3, 2>(halves);
    const Ints16 shift = Ints16::Of(0, 5, 10, 15, 20, 25, 0, 5, 10, 15, 20, 25, 0, 0, 0, 0);  // kFieldBits apart
#pragma GCC unroll 3
    for (int a = 0; a < 3; ++a) {
      const Ints16 word = Ints16::Of(a, a, a, a, a, a, 8 + a, 8 + a, 8 + a, 8 + a, 8 + a, 8 + a, 0, 0, 0, 0);
      const Ints16 field = sums.At(word).ShiftedDown(shift);
      counts[a] = counts[a] + (field & Ints16::All((1 << kFieldBits) - 1));
    }
    low = high = Ints16::Zero();
  }
};

QV_WIDE inline void Grow(const Prim& q, uint32_t code, WideBins& bins) {
  const Floats8 row = Floats8::Load(q.lo) ^ Floats8::Of(0, 0, 0, 0, -0.0f, -0.0f, -0.0f, -0.0f);
  GrowBin(row, 0, code & 0xff, bins);
  GrowBin(row, 1, (code >> 8) & 0xff, bins);
  GrowBin(row, 2, code >> 16, bins);  // the w lane's bin is 0
}

}  // namespace

QV_WIDE void BinPrimitivesWide(const Prim* p, uint32_t* codes, uint32_t count, __m128 low, __m128 scale,
                               WideBins& bins) {
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k < kBins; k += 2)
      Floats16::All(std::numeric_limits<float>::infinity()).StoreAligned(bins.rows[a][k]);
  }
  Ints16 counts[3] = {Ints16::Zero(), Ints16::Zero(), Ints16::Zero()};
  FieldCounts fields;
  const Floats16 low4 = Floats16::EveryQuarter(low), scale4 = Floats16::EveryQuarter(scale);
  uint32_t i = 0;
  while (i < count) {
    // A run's codes come first and its bins grow after, from the codes in memory: then the bins'
    // addresses are known as soon as their loads issue, and the read-modify-writes of the bins do
    // not wait behind the arithmetic of the codes (interleaved, the binning took about a fifth
    // longer). The last run takes the node's last one to three primitives as well, so a node
    // ends its loops once.
    const uint32_t end = count - i > kFieldsFlushedEvery + 3 ? i + kFieldsFlushedEvery : count;
    uint32_t j = i;
    for (; j + 4 <= end; j += 4) {
      const Ints16 bins = BinsOf(p + j, 4, low4, scale4);
      CodesOf(bins).Store(codes + j);
      fields.Add(bins, 0xffff);
    }
    if (j < end) {
      const Ints16 bins = BinsOf(p + j, end - j, low4, scale4);
      CodesOf(bins).StoreFirst(codes + j, end - j);
      fields.Add(bins, FirstLanes(4 * (end - j)));
    }
    for (; i < end; ++i) Grow(p[i], codes[i], bins);
    fields.AddTo(counts);
  }
  for (int a = 0; a < 3; ++a) counts[a].StoreAligned(bins.counts[a]);
}

}  // namespace qv::bvh
