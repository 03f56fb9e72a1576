// The BVH build's binning with AVX-512F, for nodes whose split search is wide as well. Bin
// indices take BinPrimitives' operations (Bvh.cpp) in the same order, four primitives at a time;
// nothing is fused (this file is built without floating-point contraction), so every primitive
// lands in the same bin.
#include <cstddef>
#include <limits>

#include "render/BvhWide.h"

namespace qv::bvh {
namespace {

// Stores the codes of the `n` (1 to 4) primitives from `p`, as BinPrimitives computes them. Every
// bin index is at least 0, as no centroid lies below `low`, so truncating to bytes keeps them.
QV_AVX512 inline void StoreCodes(const Prim* p, uint32_t* codes, uint32_t n, __m512 low, __m512 scale) {
  const uint32_t floats = n == 4 ? ~0u : (1u << (8 * n)) - 1;  // bit j: float j of the n rows
  const __mmask16 first = static_cast<__mmask16>(floats), second = static_cast<__mmask16>(floats >> 16);
  const __m512 ab = _mm512_maskz_loadu_ps(first, p[0].lo), cd = _mm512_maskz_loadu_ps(second, p[2].lo);
  const __m512 lo = _mm512_shuffle_f32x4(ab, cd, _MM_SHUFFLE(2, 0, 2, 0));
  const __m512 hi = _mm512_shuffle_f32x4(ab, cd, _MM_SHUFFLE(3, 1, 3, 1));
  const __m512 c = _mm512_mul_ps(_mm512_add_ps(lo, hi), _mm512_set1_ps(0.5f));
  const __m512 at = _mm512_min_ps(_mm512_mul_ps(_mm512_sub_ps(c, low), scale), _mm512_set1_ps(float(kBins - 1)));
  _mm512_mask_cvtepi32_storeu_epi8(codes, static_cast<__mmask16>((1u << (4 * n)) - 1),
                                   _mm512_slli_epi32(_mm512_cvttps_epi32(at), 4));  // times the bins' 16 bytes
}

// A bin's box is kept as one 32-byte row, its minimum and its negated maximum, so that one min
// grows both: -min(-a, -b) is max(a, b) to the bit, which operand a tie or a NaN returns
// included. The rows grow in the primitives' order with the new row first, as BinPrimitives'
// do, so each bin keeps the same zeros.
struct WideBins {
  __m256 rows[3][kBins];
};

QV_AVX512 inline void GrowBin(__m256 row, size_t axis, uint32_t at, WideBins& wide, Bins& bins) {
  // The codes step 16 bytes a bin: the rows are twice as far apart, the counts as far.
  __m256& bin = *reinterpret_cast<__m256*>(reinterpret_cast<std::byte*>(wide.rows[axis]) + 2 * size_t{at});
  bin = _mm256_min_ps(row, bin);
  ++*reinterpret_cast<uint32_t*>(reinterpret_cast<std::byte*>(bins.counts[axis]) + at);
}

QV_AVX512 inline void Grow(const Prim& q, uint32_t code, WideBins& wide, Bins& bins) {
  const __m256 row = _mm256_xor_ps(_mm256_loadu_ps(q.lo), _mm256_setr_ps(0, 0, 0, 0, -0.0f, -0.0f, -0.0f, -0.0f));
  GrowBin(row, 0, code & 0xff, wide, bins);
  GrowBin(row, 1, (code >> 8) & 0xff, wide, bins);
  GrowBin(row, 2, code >> 16, wide, bins);  // the w lane's bin is 0
}

}  // namespace

QV_AVX512 void BinPrimitivesWide(const Prim* p, uint32_t* codes, uint32_t count, __m128 low, __m128 scale, Bins& bins) {
  WideBins wide;
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k < kBins; ++k) {
      wide.rows[a][k] = _mm256_set1_ps(std::numeric_limits<float>::infinity());
      bins.counts[a][k][0] = 0;
    }
  }
  const __m512 low4 = _mm512_broadcast_f32x4(low), scale4 = _mm512_broadcast_f32x4(scale);
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    StoreCodes(p + i, codes + i, 4, low4, scale4);
    Grow(p[i], codes[i], wide, bins);
    Grow(p[i + 1], codes[i + 1], wide, bins);
    Grow(p[i + 2], codes[i + 2], wide, bins);
    Grow(p[i + 3], codes[i + 3], wide, bins);
  }
  if (i < count) {
    StoreCodes(p + i, codes + i, count - i, low4, scale4);
    for (; i < count; ++i) Grow(p[i], codes[i], wide, bins);
  }
  const __m128 sign = _mm_set1_ps(-0.0f);
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k < kBins; ++k) {
      bins.lo[a][k] = _mm256_castps256_ps128(wide.rows[a][k]);
      bins.hi[a][k] = _mm_xor_ps(_mm256_extractf128_ps(wide.rows[a][k], 1), sign);
    }
  }
}

}  // namespace qv::bvh
