// The BVH build's binning with AVX-512F, for nodes whose split search is wide as well. Bin
// indices take BinPrimitives' operations (Bvh.cpp) in the same order, four primitives at a time;
// nothing is fused (this file is built without floating-point contraction), so every primitive
// lands in the same bin.
#include <cstddef>
#include <limits>

#include "render/core/BvhWide.h"

namespace qv::bvh {
namespace {

// The bin indices of the `n` (1 to 4) primitives from `p`, as BinPrimitives computes them, lane
// 4j + a the axis a of primitive j (the lanes past n are unset). Every index is at least 0, as no
// centroid lies below `low`.
QV_AVX512 inline __m512i BinsOf(const Prim* p, uint32_t n, __m512 low, __m512 scale) {
  const uint32_t floats = n == 4 ? ~0u : (1u << (8 * n)) - 1;  // bit j: float j of the n rows
  const __mmask16 first = static_cast<__mmask16>(floats), second = static_cast<__mmask16>(floats >> 16);
  const __m512 ab = _mm512_maskz_loadu_ps(first, p[0].lo), cd = _mm512_maskz_loadu_ps(second, p[2].lo);
  const __m512 lo = _mm512_shuffle_f32x4(ab, cd, _MM_SHUFFLE(2, 0, 2, 0));
  const __m512 hi = _mm512_shuffle_f32x4(ab, cd, _MM_SHUFFLE(3, 1, 3, 1));
  const __m512 c = _mm512_mul_ps(_mm512_add_ps(lo, hi), _mm512_set1_ps(0.5f));
  const __m512 at = _mm512_min_ps(_mm512_mul_ps(_mm512_sub_ps(c, low), scale), _mm512_set1_ps(float(kBins - 1)));
  return _mm512_cvttps_epi32(at);
}

// The codes of four primitives' bin indices, one 32-bit lane each: the indices are below 16, so
// truncating to bytes keeps them.
QV_AVX512 inline __m128i CodesOf(__m512i bins) {
  return _mm512_cvtepi32_epi8(_mm512_slli_epi32(bins, 4));  // times the bins' 16 bytes
}

QV_AVX512 inline void GrowBin(__m256 row, size_t axis, uint32_t at, WideBins& bins) {
  // The codes step 16 bytes a bin and the rows 32. The rows grow in the primitives' order with
  // the new row first, as BinPrimitives' do, so each bin keeps the same zeros.
  float* const bin = reinterpret_cast<float*>(reinterpret_cast<std::byte*>(bins.rows[axis]) + 2 * size_t{at});
  _mm256_store_ps(bin, _mm256_min_ps(row, _mm256_load_ps(bin)));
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
  __m512i low, high;

  QV_AVX512 FieldCounts() : low(_mm512_setzero_si512()), high(_mm512_setzero_si512()) {}

  // Counts the lanes of `bins` in `lanes`; the w lanes count as an axis of their own, never read.
  QV_AVX512 void Add(__m512i bins, __mmask16 lanes) {
    static_assert(kFieldBits == 5 && kFieldsAWord == 6 && kBins == 2 * kFieldsAWord, "the tables' ones");
    const __m512i lowOnes =
        _mm512_setr_epi32(1 << 0, 1 << 5, 1 << 10, 1 << 15, 1 << 20, 1 << 25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i highOnes =
        _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 1 << 0, 1 << 5, 1 << 10, 1 << 15, 1 << 20, 1 << 25, 0, 0, 0, 0);
    low = _mm512_mask_add_epi32(low, lanes, low, _mm512_permutexvar_epi32(bins, lowOnes));
    high = _mm512_mask_add_epi32(high, lanes, high, _mm512_permutexvar_epi32(bins, highOnes));
  }

  // Adds each axis's fields to its counts (lane k bin k) and clears them.
  QV_AVX512 void AddTo(__m512i (&counts)[3]) {
    // The four primitives' lanes of an axis summed: lanes 0-3 the low words of axes x, y, z (w),
    // lanes 8-11 the high words.
    const __m512i halves = _mm512_add_epi32(_mm512_shuffle_i32x4(low, high, _MM_SHUFFLE(1, 0, 1, 0)),
                                            _mm512_shuffle_i32x4(low, high, _MM_SHUFFLE(3, 2, 3, 2)));
    const __m512i sums = _mm512_add_epi32(halves, _mm512_shuffle_i32x4(halves, halves, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m512i shift =
        _mm512_setr_epi32(0, 5, 10, 15, 20, 25, 0, 5, 10, 15, 20, 25, 0, 0, 0, 0);  // kFieldBits apart
#pragma GCC unroll 3
    for (int a = 0; a < 3; ++a) {
      const __m512i word = _mm512_setr_epi32(a, a, a, a, a, a, 8 + a, 8 + a, 8 + a, 8 + a, 8 + a, 8 + a, 0, 0, 0, 0);
      const __m512i field = _mm512_srlv_epi32(_mm512_permutexvar_epi32(word, sums), shift);
      counts[a] = _mm512_add_epi32(counts[a], _mm512_and_si512(field, _mm512_set1_epi32((1 << kFieldBits) - 1)));
    }
    low = high = _mm512_setzero_si512();
  }
};

QV_AVX512 inline void Grow(const Prim& q, uint32_t code, WideBins& bins) {
  const __m256 row = _mm256_xor_ps(_mm256_loadu_ps(q.lo), _mm256_setr_ps(0, 0, 0, 0, -0.0f, -0.0f, -0.0f, -0.0f));
  GrowBin(row, 0, code & 0xff, bins);
  GrowBin(row, 1, (code >> 8) & 0xff, bins);
  GrowBin(row, 2, code >> 16, bins);  // the w lane's bin is 0
}

}  // namespace

QV_AVX512 void BinPrimitivesWide(const Prim* p, uint32_t* codes, uint32_t count, __m128 low, __m128 scale,
                                 WideBins& bins) {
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k < kBins; k += 2) {
      _mm512_store_ps(bins.rows[a][k], _mm512_set1_ps(std::numeric_limits<float>::infinity()));
    }
  }
  __m512i counts[3] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  FieldCounts fields;
  const __m512 low4 = _mm512_broadcast_f32x4(low), scale4 = _mm512_broadcast_f32x4(scale);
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
      const __m512i bins = BinsOf(p + j, 4, low4, scale4);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + j), CodesOf(bins));
      fields.Add(bins, 0xffff);
    }
    if (j < end) {
      const __m512i bins = BinsOf(p + j, end - j, low4, scale4);
      _mm512_mask_storeu_epi32(codes + j, static_cast<__mmask16>((1u << (end - j)) - 1),
                               _mm512_castsi128_si512(CodesOf(bins)));
      fields.Add(bins, static_cast<__mmask16>((1u << (4 * (end - j))) - 1));
    }
    for (; i < end; ++i) Grow(p[i], codes[i], bins);
    fields.AddTo(counts);
  }
  for (int a = 0; a < 3; ++a) _mm512_store_si512(bins.counts[a], counts[a]);
}

}  // namespace qv::bvh
