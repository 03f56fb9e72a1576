// The occlusion raster's triangle loop in sixteen AVX-512 lanes. Only the functions marked
// QV_WIDE use the wider instructions, and they are called only where the processor has them.
// Every lane does the operations of the four-lane path (OcclusionBuffer::FillFour) in the same
// order; nothing is fused (this file is built without floating-point contraction), so the depths
// are the same to the bit.
#include <algorithm>
#include <cfloat>
#include <cstring>

#include "app/core/Simd.h"
#include "render/frame/OccluderChunks.h"
#include "render/frame/OcclusionBuffer.h"
#include "render/frame/OcclusionRaster.h"

namespace qv {
namespace {

constexpr int kWidth = OcclusionBuffer::kWidth;
constexpr int kHeight = OcclusionBuffer::kHeight;
// Windows up to this many columns and rows are tested in the lanes; bigger ones go one by one.
constexpr int kLaneWindow = 4;
constexpr int kTilesAcross = kWidth >> kOcclusionTileShift;
// A group whose pixel ranges span more tiles is set up without looking.
constexpr int kMostTilesLookedUp = 16;

// Picks vertex k's index of sixteen triangles out of their 48 indices (three vectors a, b, c).
struct Corner {
  __m512i fromAb, fromC;  // positions in a:b, and in c for the lanes in `useC`
  __mmask16 useC = 0;
};

QV_WIDE inline Corner MakeCorner(int k) {
  alignas(64) int32_t fromAb[16], fromC[16];
  Corner corner;
  for (int t = 0; t < 16; ++t) {
    const int i = 3 * t + k;
    fromAb[t] = i < 32 ? i : 0;
    fromC[t] = i < 32 ? 0 : i - 32;
    if (i >= 32) corner.useC = static_cast<__mmask16>(corner.useC | (1u << t));
  }
  corner.fromAb = _mm512_load_si512(fromAb);
  corner.fromC = _mm512_load_si512(fromC);
  return corner;
}

QV_WIDE inline __m512i Pick(const Corner& corner, __m512i a, __m512i b, __m512i c) {
  return _mm512_mask_permutexvar_epi32(_mm512_permutex2var_epi32(a, corner.fromAb, b), corner.useC, corner.fromC, c);
}

// Up to 16 of the `words` 32-bit words from `from` on; masked lanes read nothing.
QV_WIDE inline __m512i LoadWords(const uint32_t* words, size_t count, size_t from) {
  const size_t have = count > from ? std::min<size_t>(16, count - from) : 0;
  return _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << have) - 1u), words + from);
}

// The vec4s of triangles t, t + 4, t + 8 and t + 12 of a group (`tri` their first index plus
// the corner), in the four 128-bit lanes. Paired in 256-bit halves first: where the processor
// runs 512-bit operations as two halves, a 256-bit insert costs half a 512-bit one.
QV_WIDE inline __m512 LoadRow(const glm::vec4* projected, const uint32_t* tri, int t) {
  const auto at = [&](int u) { return &projected[tri[3 * u]].x; };
  const __m256 low = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(at(t))), _mm_loadu_ps(at(t + 4)), 1);
  const __m256 high =
      _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(at(t + 8))), _mm_loadu_ps(at(t + 12)), 1);
  return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(low)), _mm256_castps_pd(high), 1));
}

// x, y and z of vertex k of the sixteen triangles of a group whose indices are all in range
// (`tri` its 48 indices): sixteen vec4 loads and a transpose within each 128-bit lane, cheaper
// than gathers. The indices are read from memory as they are: taken out of the vector that
// tested them, each cost a transfer out of the vector registers, and those transfers weighed
// more than the loads. Lane 4i + j is triangle 4i + j. Always inlined: left out of line (three
// calls a group), it handed its nine vectors back through memory.
[[gnu::always_inline]] QV_WIDE inline void LoadCorner(const glm::vec4* projected, const uint32_t* tri, int k, __m512& x,
                                                      __m512& y, __m512& z) {
  // Row by row, written out: as a loop the compiler kept the rows on the stack.
  const __m512 r0 = LoadRow(projected, tri + k, 0), r1 = LoadRow(projected, tri + k, 1);
  const __m512 r2 = LoadRow(projected, tri + k, 2), r3 = LoadRow(projected, tri + k, 3);
  const __m512 xy01 = _mm512_unpacklo_ps(r0, r1), zw01 = _mm512_unpackhi_ps(r0, r1);
  const __m512 xy23 = _mm512_unpacklo_ps(r2, r3), zw23 = _mm512_unpackhi_ps(r2, r3);
  x = _mm512_shuffle_ps(xy01, xy23, _MM_SHUFFLE(1, 0, 1, 0));
  y = _mm512_shuffle_ps(xy01, xy23, _MM_SHUFFLE(3, 2, 3, 2));
  z = _mm512_shuffle_ps(zw01, zw23, _MM_SHUFFLE(1, 0, 1, 0));
}

// Bit 4 i set where bits 4 i to 4 i + 3 of `bits` all are (the four lanes of vertex i).
inline unsigned AllOfEachVertex(unsigned bits) { return bits & (bits >> 1) & (bits >> 2) & (bits >> 3) & 0x1111u; }

// Bits 0, 4, 8 and 12 to the lowest bits of bytes 0 to 3.
inline uint32_t SpreadToBytes(unsigned bits) {
  return (bits & 1u) | ((bits >> 4) & 1u) << 8 | ((bits >> 8) & 1u) << 16 | ((bits >> 12) & 1u) << 24;
}

}  // namespace

QV_WIDE void ClearDepthSixteen(float* depth) {
  static_assert(kWidth * kHeight % 16 == 0);
  const __m512 far = _mm512_set1_ps(1.0f);
  for (int i = 0; i < kWidth * kHeight; i += 16) _mm512_storeu_ps(depth + i, far);
}

QV_WIDE void ProjectVerticesSixteen(const unsigned char* positions, size_t stride,
                                    const std::pair<size_t, size_t>* runs, size_t runCount, const float* matrix,
                                    glm::vec4* projected, uint8_t* state, size_t* wideEnds, float (&low)[4],
                                    float (&high)[4], bool& anyBehind) {
  const __m512 column0 = _mm512_broadcast_f32x4(_mm_loadu_ps(matrix + 0));
  const __m512 column1 = _mm512_broadcast_f32x4(_mm_loadu_ps(matrix + 4));
  const __m512 column2 = _mm512_broadcast_f32x4(_mm_loadu_ps(matrix + 8));
  const __m512 column3 = _mm512_broadcast_f32x4(_mm_loadu_ps(matrix + 12));
  const __m512 half = _mm512_set1_ps(0.5f), zero = _mm512_setzero_ps();
  const __m512 size = _mm512_broadcast_f32x4(_mm_set_ps(1.0f, 1.0f, float(kHeight), float(kWidth)));
  const __m512 limit = _mm512_broadcast_f32x4(
      _mm_set_ps(FLT_MAX, FLT_MAX, OcclusionBuffer::kMaxPixelCoordinate, OcclusionBuffer::kMaxPixelCoordinate));
  const __m512 nearW = _mm512_set1_ps(OcclusionBuffer::kNearW);
  const __m512 notANumber = _mm512_set1_ps(__builtin_nanf(""));
  __m512 lowest = _mm512_set1_ps(FLT_MAX), highest = _mm512_set1_ps(-FLT_MAX);
  bool behind = false;
  // The runs in one call: a mesh partly hidden leaves a run of vertices a row of it, and the
  // constants and bounds of every call cost about as much as a block.
  if (stride == 3 * sizeof(float)) {
    // Packed positions, sixteen at a time with a component in each vector: three divisions for
    // sixteen vertices instead of four, and no per-vertex bit work. The same operations on each
    // component as below; written back as x, y, z and 1 per vertex.
    const Corner pickX = MakeCorner(0), pickY = MakeCorner(1), pickZ = MakeCorner(2);
    const __m512 m[4][4] = {
        {_mm512_set1_ps(matrix[0]), _mm512_set1_ps(matrix[1]), _mm512_set1_ps(matrix[2]), _mm512_set1_ps(matrix[3])},
        {_mm512_set1_ps(matrix[4]), _mm512_set1_ps(matrix[5]), _mm512_set1_ps(matrix[6]), _mm512_set1_ps(matrix[7])},
        {_mm512_set1_ps(matrix[8]), _mm512_set1_ps(matrix[9]), _mm512_set1_ps(matrix[10]), _mm512_set1_ps(matrix[11])},
        {_mm512_set1_ps(matrix[12]), _mm512_set1_ps(matrix[13]), _mm512_set1_ps(matrix[14]),
         _mm512_set1_ps(matrix[15])}};
    const __m512 width = _mm512_set1_ps(float(kWidth)), height = _mm512_set1_ps(float(kHeight));
    const __m512 pixelLimit = _mm512_set1_ps(OcclusionBuffer::kMaxPixelCoordinate), largest = _mm512_set1_ps(FLT_MAX);
    const __m512i inFrontState = _mm512_set1_epi32(kVertexInFront), behindState = _mm512_set1_epi32(kVertexBehind);
    const __m512i unusableState = _mm512_set1_epi32(kVertexUnusable);
    // Bounds of x and y only: the raster reads no others (whether the mesh lies beside the
    // buffer, and which tiles to tighten), and each kept bound costs two masked steps a block.
    __m512 lowX = lowest, lowY = lowest, highX = highest, highY = highest;
    const auto* floats = reinterpret_cast<const float*>(positions);
    for (size_t r = 0; r < runCount; ++r) {
      size_t v = runs[r].first;
      for (; v + 16 <= runs[r].second; v += 16) {
        const __m512i a = _mm512_castps_si512(_mm512_loadu_ps(floats + 3 * v));
        const __m512i b = _mm512_castps_si512(_mm512_loadu_ps(floats + 3 * v + 16));
        const __m512i c = _mm512_castps_si512(_mm512_loadu_ps(floats + 3 * v + 32));
        const __m512 px = _mm512_castsi512_ps(Pick(pickX, a, b, c)), py = _mm512_castsi512_ps(Pick(pickY, a, b, c));
        const __m512 pz = _mm512_castsi512_ps(Pick(pickZ, a, b, c));
        __m512 clip[4];
        for (int k = 0; k < 4; ++k) {
          clip[k] = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(m[0][k], px), _mm512_mul_ps(m[1][k], py)),
                                                _mm512_mul_ps(m[2][k], pz)),
                                  m[3][k]);
        }
        const __m512 w = clip[3];
        __m512 x = _mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_div_ps(clip[0], w), half), half), width);
        const __m512 y = _mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_div_ps(clip[1], w), half), half), height);
        const __m512 z = _mm512_add_ps(_mm512_mul_ps(_mm512_div_ps(clip[2], w), half), half);  // times 1
        const __mmask16 inFront = _mm512_cmp_ps_mask(w, nearW, _CMP_GT_OQ);
        // In front, w / w is 1: the fourth component is always within its limit.
        const __mmask16 withinLimit = _mm512_mask_cmp_ps_mask(
            _mm512_mask_cmp_ps_mask(_mm512_cmp_ps_mask(_mm512_abs_ps(x), pixelLimit, _CMP_LE_OQ), _mm512_abs_ps(y),
                                    pixelLimit, _CMP_LE_OQ),
            _mm512_abs_ps(z), largest, _CMP_LE_OQ);
        // With w finite and in front, a clip x, y or z that is infinite or NaN makes its window
        // coordinate so too, which the limits leave out: only w's own test is needed for the usable
        // vertices. All four are tested where some vertex is not usable (to tell behind from unusable).
        const __mmask16 usable = _mm512_mask_cmp_ps_mask(inFront & withinLimit, _mm512_sub_ps(w, w), zero, _CMP_EQ_OQ);
        // Nearly every block is usable throughout: its states are sixteen zero bytes, stored without
        // building them (two blends and a narrowing, each of sixteen lanes).
        static_assert(kVertexInFront == 0, "a block all in front stores zero states");
        if (usable != 0xffff) {
          __mmask16 finite = 0xffff;
          for (int k = 0; k < 4; ++k)
            finite = _mm512_mask_cmp_ps_mask(finite, _mm512_sub_ps(clip[k], clip[k]), zero, _CMP_EQ_OQ);
          const __mmask16 behindHere = finite & static_cast<__mmask16>(~inFront);
          const __m512i states = _mm512_mask_mov_epi32(_mm512_mask_mov_epi32(unusableState, behindHere, behindState),
                                                       usable, inFrontState);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(state + v), _mm512_cvtepi32_epi8(states));
          behind |= behindHere != 0;
        } else {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(state + v), _mm_setzero_si128());
        }
        x = _mm512_mask_mov_ps(notANumber, usable, x);
        lowX = _mm512_mask_min_ps(lowX, usable, lowX, x);
        lowY = _mm512_mask_min_ps(lowY, usable, lowY, y);
        highX = _mm512_mask_max_ps(highX, usable, highX, x);
        highY = _mm512_mask_max_ps(highY, usable, highY, y);
        // Back to x, y, z per vertex (w is never read; it takes z too): four vertices a vector.
        // y and z of each half of the vertices go side by side first, by whole 128-bit blocks
        // (cheaper than any permute), so that each vector of four vertices is then one permute of x
        // and those: six shuffles a block instead of eight.
        const __m512 yzFirst = _mm512_shuffle_f32x4(y, z, _MM_SHUFFLE(1, 0, 1, 0));
        const __m512 yzSecond = _mm512_shuffle_f32x4(y, z, _MM_SHUFFLE(3, 2, 3, 2));
        float* out = &projected[v].x;
        for (int quarter = 0; quarter < 4; ++quarter) {
          // Vertex a + j is lane a + j of x, and lane 16 + (a + j) % 8 (y) and 24 + (a + j) % 8 (z)
          // of the pair.
          const int a = 4 * quarter, s = 16 + a % 8;
          const __m512i from = _mm512_set_epi32(s + 11, s + 11, s + 3, a + 3, s + 10, s + 10, s + 2, a + 2, s + 9,
                                                s + 9, s + 1, a + 1, s + 8, s + 8, s, a);
          _mm512_storeu_ps(out + 16 * quarter, _mm512_permutex2var_ps(x, from, quarter < 2 ? yzFirst : yzSecond));
        }
      }
      wideEnds[r] = v;
    }
    low[0] = std::min(low[0], _mm512_reduce_min_ps(lowX));
    low[1] = std::min(low[1], _mm512_reduce_min_ps(lowY));
    high[0] = std::max(high[0], _mm512_reduce_max_ps(highX));
    high[1] = std::max(high[1], _mm512_reduce_max_ps(highY));
  }
  // A position's three floats are read as four: the fourth lies within the next vertex's
  // (strides of at least 4 bytes), so the last vertex is left to the caller.
  for (size_t r = 0; r < runCount; ++r) {
    size_t& v = wideEnds[r];
    if (stride != 3 * sizeof(float)) v = runs[r].first;
    if (stride < sizeof(float)) continue;
    for (; v + 4 < runs[r].second; v += 4) {
      const unsigned char* at = positions + v * stride;
      __m512 p = _mm512_castps128_ps512(_mm_loadu_ps(reinterpret_cast<const float*>(at)));
      p = _mm512_insertf32x4(p, _mm_loadu_ps(reinterpret_cast<const float*>(at + stride)), 1);
      p = _mm512_insertf32x4(p, _mm_loadu_ps(reinterpret_cast<const float*>(at + 2 * stride)), 2);
      p = _mm512_insertf32x4(p, _mm_loadu_ps(reinterpret_cast<const float*>(at + 3 * stride)), 3);
      const __m512 c = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(column0, _mm512_permute_ps(p, 0x00)),
                                                                 _mm512_mul_ps(column1, _mm512_permute_ps(p, 0x55))),
                                                   _mm512_mul_ps(column2, _mm512_permute_ps(p, 0xaa))),
                                     column3);
      const __m512 w = _mm512_permute_ps(c, 0xff);
      __m512 window = _mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_div_ps(c, w), half), half), size);
      // Per vertex: four bits of each test, reduced to bit 4 i of vertex i.
      const unsigned finite = AllOfEachVertex(_mm512_cmp_ps_mask(_mm512_sub_ps(c, c), zero, _CMP_EQ_OQ));
      const unsigned inFront = _mm512_cmp_ps_mask(w, nearW, _CMP_GT_OQ) & 0x1111u;
      const unsigned withinLimit = AllOfEachVertex(_mm512_cmp_ps_mask(_mm512_abs_ps(window), limit, _CMP_LE_OQ));
      const unsigned usable = finite & inFront & withinLimit, behindHere = finite & ~inFront & 0x1111u;
      // The states as bytes (little-endian): 2 less 2 for in front, less 1 for behind.
      static_assert(kVertexInFront == 0 && kVertexBehind == 1 && kVertexUnusable == 2);
      const uint32_t states = 0x02020202u - 2u * SpreadToBytes(usable) - SpreadToBytes(behindHere);
      std::memcpy(state + v, &states, sizeof(states));
      behind |= behindHere != 0;
      const unsigned notX = ~usable & 0x1111u;
      window = _mm512_mask_mov_ps(window, static_cast<__mmask16>(notX), notANumber);
      _mm512_storeu_ps(&projected[v].x, window);
      const __mmask16 used = static_cast<__mmask16>(usable * 0xfu);
      lowest = _mm512_mask_min_ps(lowest, used, lowest, window);
      highest = _mm512_mask_max_ps(highest, used, highest, window);
    }
  }
  alignas(64) float lows[16], highs[16];
  _mm512_store_ps(lows, lowest);
  _mm512_store_ps(highs, highest);
  for (int i = 0; i < 16; ++i) {
    low[i % 4] = std::min(low[i % 4], lows[i]);
    high[i % 4] = std::max(high[i % 4], highs[i]);
  }
  anyBehind |= behind;
}

namespace {

// The depths a group's pixel steps pass, queued and written together: written one by one right
// away, the varying number of lanes a step passes left a branch the processor mostly guessed
// wrong, and each wrong guess also stalled the set-up of the next group. Every depth written is
// at least +0 (never -0), so the nearest wins whatever the order of the writes.
struct PendingWrites {
  // Room for a whole group (sixteen lanes of up to kLaneWindow x kLaneWindow pixels) past the
  // point where the queue is emptied.
  static constexpr unsigned kGroupMost = 16 * kLaneWindow * kLaneWindow;
  static constexpr unsigned kCapacity = 4 * kGroupMost;
  unsigned count = 0;
  alignas(64) int32_t pixel[kCapacity + 16];  // a step stores all sixteen lanes
  alignas(64) float depth[kCapacity + 16];

  void WriteTo(float* buffer) {
    // Unrolled: each write is only a few instructions, and the loop's own count and test took a
    // noticeable share of them.
#pragma GCC unroll 4
    for (unsigned i = 0; i < count; ++i) {
      float* stored = buffer + pixel[i];
      // Kept unless the new one is nearer (minss gives its second operand unless the first is
      // less), without a branch.
      _mm_store_ss(stored, _mm_min_ss(_mm_load_ss(depth + i), _mm_load_ss(stored)));
    }
    count = 0;
  }
};

// A group of sixteen triangles set up for its pixel steps: the corners, the area, and each
// lane's window of pixel centres (its first pixel, and one less than its columns and rows). Only
// the lanes in `lanes` step.
struct SteppedGroup {
  __m512 x0, y0, z0, x1, y1, z1, x2, y2, z2, area;
  __m512i firstPixel, columns, rows;
  __mmask16 lanes = 0;
};

// Sets up the live lanes of sixteen triangles wholly in front of the camera plane (`corner`: x0,
// y0, z0, x1, y1, z1, x2, y2, z2; lane i is triangle first + i) for the pixel steps of those whose
// pixel windows the lanes take; appends the numbers of the others that may draw something
// (slivers, big windows) to `deferred`.
QV_WIDE inline void SetUp(SteppedGroup& group, const __m512 (&corner)[9], size_t first, __mmask16 live,
                          std::vector<size_t>& deferred) {
  const __m512 zero = _mm512_setzero_ps(), half = _mm512_set1_ps(0.5f);
  const __m512 lastColumnCentre = _mm512_set1_ps(float(kWidth - 1)), lastRowCentre = _mm512_set1_ps(float(kHeight - 1));
  const __m512i widest = _mm512_set1_epi32(kLaneWindow - 1);
  constexpr int kRound = _MM_FROUND_NO_EXC;
  const __m512 x0 = corner[0], y0 = corner[1], z0 = corner[2], x1 = corner[3], y1 = corner[4], z1 = corner[5];
  const __m512 x2 = corner[6], y2 = corner[7], z2 = corner[8];
  // Fill's area, as the caller computed it (same operations, same bits).
  const __m512 area = _mm512_sub_ps(_mm512_mul_ps(_mm512_sub_ps(y2, y0), _mm512_sub_ps(x1, x0)),
                                    _mm512_mul_ps(_mm512_sub_ps(x2, x0), _mm512_sub_ps(y1, y0)));
  const __m512 absArea = _mm512_abs_ps(area);
  const __m512 lowX = _mm512_min_ps(_mm512_min_ps(x0, x1), x2), highX = _mm512_max_ps(_mm512_max_ps(x0, x1), x2);
  const __m512 lowY = _mm512_min_ps(_mm512_min_ps(y0, y1), y2), highY = _mm512_max_ps(_mm512_max_ps(y0, y1), y2);
  // The window of pixel centres that can pass the per-pixel test: the bounds widened by
  // `reach` (the bound is derived in OcclusionBuffer::FillFour; the reciprocal here is closer).
  const __m512 side = _mm512_max_ps(_mm512_sub_ps(highX, lowX), _mm512_sub_ps(highY, lowY));
  const __m512 r = _mm512_add_ps(side, _mm512_set1_ps(1.5f));
  const __m512 s = _mm512_mul_ps(r, r);
  const __m512 reach = _mm512_add_ps(
      _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(s, side), _mm512_set1_ps(400.0f * 0x1p-24f)), _mm512_rcp14_ps(absArea)),
      _mm512_set1_ps(0x1p-8f));
  const __mmask16 narrow = _mm512_mask_cmp_ps_mask(
      _mm512_cmp_ps_mask(absArea, _mm512_mul_ps(s, _mm512_set1_ps(128.0f * 0x1p-24f)), _CMP_GE_OQ), reach, half,
      _CMP_LT_OQ);
  const __m512i xs = _mm512_cvt_roundps_epi32(_mm512_max_ps(_mm512_sub_ps(_mm512_sub_ps(lowX, reach), half), zero),
                                              _MM_FROUND_TO_POS_INF | kRound);
  const __m512i xe =
      _mm512_cvt_roundps_epi32(_mm512_min_ps(_mm512_sub_ps(_mm512_add_ps(highX, reach), half), lastColumnCentre),
                               _MM_FROUND_TO_NEG_INF | kRound);
  const __m512i ys = _mm512_cvt_roundps_epi32(_mm512_max_ps(_mm512_sub_ps(_mm512_sub_ps(lowY, reach), half), zero),
                                              _MM_FROUND_TO_POS_INF | kRound);
  const __m512i ye = _mm512_cvt_roundps_epi32(
      _mm512_min_ps(_mm512_sub_ps(_mm512_add_ps(highY, reach), half), lastRowCentre), _MM_FROUND_TO_NEG_INF | kRound);
  const __m512i columns = _mm512_sub_epi32(xe, xs), rows = _mm512_sub_epi32(ye, ys);  // one less than the counts
  // Both tests read `columns | rows`. A live lane's corners lie within kMaxPixelCoordinate, so
  // the window ends do too (a wide reach only clamps them) and their differences do not overflow:
  // a negative column or row count is a negative `or`, no pixel centre in the window (also
  // triangles beside the buffer), nothing to fill. Otherwise both lie in [0, 255] after the
  // clamps, and the `or` exceeds the widest exactly where one of them does (the widest is
  // 2^k - 1); for empty lanes `small` is not read.
  static_assert(2.0f * OcclusionBuffer::kMaxPixelCoordinate + 2.0f < 0x1p31f, "window ends far from overflow");
  static_assert((kLaneWindow & (kLaneWindow - 1)) == 0, "the widest window is all ones");
  const __m512i extent = _mm512_or_si512(columns, rows);
  const __mmask16 empty = _mm512_cmplt_epi32_mask(extent, _mm512_setzero_si512());
  const __mmask16 small = static_cast<__mmask16>(narrow & ~_mm512_cmpgt_epi32_mask(extent, widest));
  const __mmask16 lanes = static_cast<__mmask16>(live & small & ~empty);
  const __mmask16 oneByOne = static_cast<__mmask16>(live & ~(narrow & empty) & ~lanes);
  for (unsigned bits = oneByOne; bits != 0; bits &= bits - 1) deferred.push_back(first + size_t(__builtin_ctz(bits)));
  static_assert(kWidth == 256, "rows are 2^8 pixels apart");
  const __m512i firstPixel = _mm512_add_epi32(_mm512_slli_epi32(ys, 8), xs);
  group = {x0, y0, z0, x1, y1, z1, x2, y2, z2, area, firstPixel, columns, rows, lanes};
}

// One pixel step of a group set up by SetUp: the pixel `offset` past each lane's first, whose
// centre is cx and y0 - dy0 (y1 - dy1, y2 - dy2), in the lanes of `mask`; the depths it passes
// go to `writes`. `areaSign` holds the sign bit of each lane's area.
[[gnu::always_inline]] QV_WIDE inline void StepPixel(PendingWrites& writes, const SteppedGroup& group, __m512i areaSign,
                                                     __mmask16 mask, __m512 cx, __m512 dy0, __m512 dy1, __m512 dy2,
                                                     int offset) {
  const __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f);
  const __m512 dx0 = _mm512_sub_ps(group.x0, cx), dx1 = _mm512_sub_ps(group.x1, cx), dx2 = _mm512_sub_ps(group.x2, cx);
  // The per-pixel rule (PixelRule), its exact sign test first.
  const __m512 e0 = _mm512_sub_ps(_mm512_mul_ps(dx1, dy2), _mm512_mul_ps(dx2, dy1));
  const __m512 e1 = _mm512_sub_ps(_mm512_mul_ps(dx2, dy0), _mm512_mul_ps(dx0, dy2));
  mask = _mm512_mask_cmp_ps_mask(mask, _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(e0), areaSign)), zero,
                                 _CMP_GE_OQ);
  mask = _mm512_mask_cmp_ps_mask(mask, _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(e1), areaSign)), zero,
                                 _CMP_GE_OQ);
  // The rule's tests of w0 and w1 pass wherever the sign tests did (each a quotient of finite
  // numbers of the same sign, or of zero, by a nonzero area), so only w2's is left. No exits on
  // the masks: nearly every step has lanes that pass, and each exit cost more than the divisions
  // or the empty queue stores it saved the few others.
  const __m512 w0 = _mm512_div_ps(e0, group.area), w1 = _mm512_div_ps(e1, group.area);
  const __m512 w2 = _mm512_sub_ps(_mm512_sub_ps(one, w0), w1);
  mask = _mm512_mask_cmp_ps_mask(mask, w2, zero, _CMP_GE_OQ);
  const __m512 d = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(w0, group.z0), _mm512_mul_ps(w1, group.z1)),
                                 _mm512_mul_ps(w2, group.z2));
  mask = _mm512_mask_cmp_ps_mask(mask, d, zero, _CMP_GE_OQ);
  // Lanes may hit the same pixel, so the nearest-wins writes are queued and go one by one later
  // (see PendingWrites).
  const __m512i pixel = _mm512_add_epi32(group.firstPixel, _mm512_set1_epi32(offset));
  _mm512_storeu_si512(writes.pixel + writes.count, _mm512_maskz_compress_epi32(mask, pixel));
  _mm512_storeu_ps(writes.depth + writes.count, _mm512_maskz_compress_ps(mask, d));
  writes.count += unsigned(__builtin_popcount(mask));
}

// The pixel steps of a group set up by SetUp: the depths they pass go to `writes`, which are
// written to `depth` first where they might not have room for the group's.
[[gnu::always_inline]] QV_WIDE inline void Step(PendingWrites& writes, const SteppedGroup& group, float* depth) {
  if (group.lanes == 0) return;
  if (writes.count > PendingWrites::kCapacity - PendingWrites::kGroupMost) writes.WriteTo(depth);
  const __m512 y0 = group.y0, y1 = group.y1, y2 = group.y2;
  const __m512i firstPixel = group.firstPixel, columns = group.columns, rows = group.rows;
  // The first centres come from the first pixel: carried from one group to the next, every
  // vector more was one more the compiler kept on the stack.
  const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f);
  const __m512 firstCentreX =
      _mm512_add_ps(_mm512_cvtepi32_ps(_mm512_and_si512(firstPixel, _mm512_set1_epi32(kWidth - 1))), half);
  const __m512 firstCentreY = _mm512_add_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(firstPixel, 8)), half);
  const __mmask16 lanes = group.lanes;
  const __m512i areaSign = _mm512_and_si512(_mm512_castps_si512(group.area), _mm512_set1_epi32(INT32_MIN));
  // Nearly every group's windows are at most two columns by two rows. Those groups take their
  // steps written out, each behind one test of the lanes it has: the loops below test for a
  // step more at the end of each row and after the last, and those exits, which vary from group
  // to group, the processor often guessed wrong.
  if (_mm512_mask_test_epi32_mask(lanes, _mm512_or_si512(columns, rows), _mm512_set1_epi32(~1)) == 0) {
    const __mmask16 wide = _mm512_mask_test_epi32_mask(lanes, columns, columns);
    const __mmask16 tall = _mm512_mask_test_epi32_mask(lanes, rows, rows);
    const __m512 dy0 = _mm512_sub_ps(y0, firstCentreY), dy1 = _mm512_sub_ps(y1, firstCentreY);
    const __m512 dy2 = _mm512_sub_ps(y2, firstCentreY);
    const __m512 secondCentreX = _mm512_add_ps(firstCentreX, one);
    StepPixel(writes, group, areaSign, lanes, firstCentreX, dy0, dy1, dy2, 0);
    if (wide != 0) StepPixel(writes, group, areaSign, wide, secondCentreX, dy0, dy1, dy2, 1);
    if (tall != 0) {
      const __m512 secondCentreY = _mm512_add_ps(firstCentreY, one);
      const __m512 ey0 = _mm512_sub_ps(y0, secondCentreY), ey1 = _mm512_sub_ps(y1, secondCentreY);
      const __m512 ey2 = _mm512_sub_ps(y2, secondCentreY);
      StepPixel(writes, group, areaSign, tall, firstCentreX, ey0, ey1, ey2, kWidth);
      const __mmask16 square = static_cast<__mmask16>(wide & tall);
      if (square != 0) StepPixel(writes, group, areaSign, square, secondCentreX, ey0, ey1, ey2, kWidth + 1);
    }
    return;
  }
  // A lane's window ends at the first row (column) it does not reach, so the steps end at the
  // first row (column) no lane reaches: no need to find the lanes' greatest first, which took two
  // reductions a group, most of which step only one pixel.
  for (int row = 0;; ++row) {
    const __mmask16 rowLive = _mm512_mask_cmpge_epi32_mask(lanes, rows, _mm512_set1_epi32(row));
    if (rowLive == 0) break;
    const __m512 cy = _mm512_add_ps(firstCentreY, _mm512_set1_ps(float(row)));
    const __m512 dy0 = _mm512_sub_ps(y0, cy), dy1 = _mm512_sub_ps(y1, cy), dy2 = _mm512_sub_ps(y2, cy);
    for (int column = 0;; ++column) {
      const __mmask16 mask = _mm512_mask_cmpge_epi32_mask(rowLive, columns, _mm512_set1_epi32(column));
      if (mask == 0) break;
      const __m512 cx = _mm512_add_ps(firstCentreX, _mm512_set1_ps(float(column)));
      StepPixel(writes, group, areaSign, mask, cx, dy0, dy1, dy2, row * kWidth + column);
    }
  }
}

// The smallest of the lanes in `mask` (at least one).
QV_WIDE inline float LeastOf(__mmask16 mask, __m512 v) { return _mm512_mask_reduce_min_ps(mask, v); }
QV_WIDE inline float GreatestOf(__mmask16 mask, __m512 v) { return _mm512_mask_reduce_max_ps(mask, v); }

// True when the live triangles of a group cannot change the buffer: every depth the fill could
// write into their pixel ranges is at least their nearest vertex depth a little lowered (and
// below 0 nothing is written), and a pixel is written only below its stored depth, so triangles
// whose ranges lie in tiles whose farthest depth is no farther write nothing.
QV_WIDE inline bool Hidden(const float* tileFar, const __m512 (&corner)[9], __mmask16 live) {
  const float lowX = LeastOf(live, _mm512_min_ps(_mm512_min_ps(corner[0], corner[3]), corner[6]));
  const float highX = GreatestOf(live, _mm512_max_ps(_mm512_max_ps(corner[0], corner[3]), corner[6]));
  const float lowY = LeastOf(live, _mm512_min_ps(_mm512_min_ps(corner[1], corner[4]), corner[7]));
  const float highY = GreatestOf(live, _mm512_max_ps(_mm512_max_ps(corner[1], corner[4]), corner[7]));
  const float nearest =
      std::max(0.0f, LeastOf(live, _mm512_min_ps(_mm512_min_ps(corner[2], corner[5]), corner[8])) * kBelowNearestDepth);
  // Fill's pixel range (floor of the low bounds to ceil of the high ones, clamped to the buffer),
  // in tiles. Live lanes have finite bounds (their area is finite).
  const int tx0 = int(std::floor(std::clamp(lowX, 0.0f, float(kWidth - 1)))) >> kOcclusionTileShift;
  const int tx1 = int(std::ceil(std::clamp(highX, 0.0f, float(kWidth - 1)))) >> kOcclusionTileShift;
  const int ty0 = int(std::floor(std::clamp(lowY, 0.0f, float(kHeight - 1)))) >> kOcclusionTileShift;
  const int ty1 = int(std::ceil(std::clamp(highY, 0.0f, float(kHeight - 1)))) >> kOcclusionTileShift;
  // Big groups are not worth the look-up.
  if ((tx1 - tx0 + 1) * (ty1 - ty0 + 1) > kMostTilesLookedUp) return false;
  for (int ty = ty0; ty <= ty1; ++ty) {
    for (int tx = tx0; tx <= tx1; ++tx) {
      if (!(nearest >= tileFar[ty * kTilesAcross + tx])) return false;
    }
  }
  return true;
}

}  // namespace

QV_WIDE void FillTrianglesSixteen(float* depth, const float* tileFar, const glm::vec4* projected, size_t vertexCount,
                                  const uint32_t* indices, size_t triangleCount, std::vector<size_t>& deferred) {
  const float* const base = &projected[0].x;
  const __m512i count = _mm512_set1_epi32(static_cast<int>(vertexCount));
  const __m512 zero = _mm512_setzero_ps();
  const __m512 areaFloor = _mm512_set1_ps(1e-6f), areaCeiling = _mm512_set1_ps(FLT_MAX);
  PendingWrites writes;
  SteppedGroup stepped;

  for (size_t first = 0; first < triangleCount; first += 16) {
    const size_t n = std::min<size_t>(16, triangleCount - first);
    const __mmask16 present = static_cast<__mmask16>((1u << n) - 1u);
    // The 3n indices, masked loads past the end (they read nothing there). Whole groups, nearly
    // all, take plain loads: the masks of the last vector were worked out at every group.
    const uint32_t* tri = indices + 3 * first;
    const bool whole = n == 16;
    const __m512i a = whole ? _mm512_loadu_si512(tri) : LoadWords(tri, 3 * n, 0);
    const __m512i b = whole ? _mm512_loadu_si512(tri + 16) : LoadWords(tri, 3 * n, 16);
    const __m512i c = whole ? _mm512_loadu_si512(tri + 32) : LoadWords(tri, 3 * n, 32);
    // Unsigned: an index past the vertex count drops its triangle.
    const __mmask16 allInRange = _mm512_mask_cmplt_epu32_mask(
        _mm512_mask_cmplt_epu32_mask(_mm512_cmplt_epu32_mask(a, count), b, count), c, count);
    __mmask16 inRange = 0xffff;
    __m512 v[9];
    if (whole && allInRange == 0xffff) {
      // Nearly every group: its 48 indices tested where they lie, without picking out each
      // corner's (the loads read them from memory).
      LoadCorner(projected, tri, 0, v[0], v[1], v[2]);
      LoadCorner(projected, tri, 1, v[3], v[4], v[5]);
      LoadCorner(projected, tri, 2, v[6], v[7], v[8]);
    } else {
      // Built here, not once a call: the meshes come in runs of a few groups a call, and building
      // them for every call weighed as much as the loads of a group.
      const Corner corner0 = MakeCorner(0), corner1 = MakeCorner(1), corner2 = MakeCorner(2);
      const __m512i i0 = Pick(corner0, a, b, c), i1 = Pick(corner1, a, b, c), i2 = Pick(corner2, a, b, c);
      inRange = static_cast<__mmask16>(present & _mm512_cmplt_epu32_mask(i0, count) &
                                       _mm512_cmplt_epu32_mask(i1, count) & _mm512_cmplt_epu32_mask(i2, count));
      // The last group, or one with indices past the end: gathers, which read only lanes in range.
      // Each vertex is a vec4: x at float 4 i.
      const __m512i offsets[3] = {_mm512_slli_epi32(i0, 2), _mm512_slli_epi32(i1, 2), _mm512_slli_epi32(i2, 2)};
      for (int k = 0; k < 3; ++k) {
        for (int axis = 0; axis < 3; ++axis) {
          v[3 * k + axis] = _mm512_mask_i32gather_ps(zero, inRange, offsets[k], base + axis, 4);
        }
      }
    }
    // The previous group's steps come right after this one's loads, before its set-up: their
    // branches, which the processor often guesses wrong (the windows vary from group to group),
    // then depend only on work long done, and the loads, issued before them, are neither thrown
    // away with a wrong guess nor waited for after it.
    Step(writes, stepped, depth);
    const __m512 x0 = v[0], y0 = v[1], x1 = v[3], y1 = v[4], x2 = v[6], y2 = v[7];

    // Fill's area and its reject. A vertex not in front has x NaN, and so has the area: those
    // triangles go to the one-by-one path, which clips or skips them.
    const __m512 area = _mm512_sub_ps(_mm512_mul_ps(_mm512_sub_ps(y2, y0), _mm512_sub_ps(x1, x0)),
                                      _mm512_mul_ps(_mm512_sub_ps(x2, x0), _mm512_sub_ps(y1, y0)));
    const __mmask16 special = _mm512_mask_cmp_ps_mask(inRange, area, area, _CMP_UNORD_Q);
    for (unsigned bits = special; bits != 0; bits &= bits - 1) deferred.push_back(first + size_t(__builtin_ctz(bits)));
    const __m512 absArea = _mm512_abs_ps(area);
    const __mmask16 live = _mm512_mask_cmp_ps_mask(_mm512_mask_cmp_ps_mask(inRange, absArea, areaFloor, _CMP_GE_OQ),
                                                   absArea, areaCeiling, _CMP_LE_OQ);
    // No lanes to step where nothing is live or the group lies behind (also where no index was
    // in range: the gathers then read nothing); the previous group is stepped all the same.
    SteppedGroup next{};
    if (live != 0 && (tileFar == nullptr || !Hidden(tileFar, v, live))) SetUp(next, v, first, live, deferred);
    stepped = next;
  }
  Step(writes, stepped, depth);
  writes.WriteTo(depth);
}

namespace {

constexpr int kTileSide = 1 << kOcclusionTileShift;

// One row of pixels of four tiles side by side folded into their maxima, tile i in block i:
// the row's first four pixels of every tile, then its last four, so that each block takes the
// four-lane path's maxima in its order (the same bits whatever NaNs or signed zeros the depths
// hold). The pairs of tiles not in the masks are not read.
QV_WIDE inline __m512 FoldTileRow(__m512 farthest, const float* row, __mmask16 firstPair, __mmask16 secondPair) {
  static_assert(kTileSide == 8, "a tile's row is two 128-bit blocks");
  const __m512 ab = _mm512_maskz_loadu_ps(firstPair, row), cd = _mm512_maskz_loadu_ps(secondPair, row + 16);
  farthest = _mm512_max_ps(farthest, _mm512_shuffle_f32x4(ab, cd, _MM_SHUFFLE(2, 0, 2, 0)));
  return _mm512_max_ps(farthest, _mm512_shuffle_f32x4(ab, cd, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Each block's four maxima in the four-lane path's order, the first `tiles` blocks' results
// stored side by side.
QV_WIDE inline void StoreTileFar(float* tileFar, __m512 farthest, int tiles) {
  farthest = _mm512_max_ps(farthest, _mm512_shuffle_ps(farthest, farthest, _MM_SHUFFLE(1, 0, 3, 2)));
  farthest = _mm512_max_ps(farthest, _mm512_shuffle_ps(farthest, farthest, _MM_SHUFFLE(2, 3, 0, 1)));
  _mm512_mask_storeu_ps(tileFar, static_cast<__mmask16>((1u << tiles) - 1u),
                        _mm512_maskz_compress_ps(0x1111, farthest));
}

}  // namespace

QV_WIDE void TightenTilesSixteen(const float* depth, float* tileFar, int tx0, int ty0, int tx1, int ty1) {
  // Two rows of tiles at a time (a last one alone is done twice): each tile's maxima are one
  // chain in a fixed order, and one row alone waited on each maximum before the next.
  for (int ty = ty0; ty <= ty1; ty += 2) {
    const int tyBelow = std::min(ty + 1, ty1);
    for (int tx = tx0; tx <= tx1; tx += 4) {
      // Four tiles side by side; past tx1 nothing is read.
      const int tiles = std::min(4, tx1 + 1 - tx);
      const __mmask16 firstPair = tiles >= 2 ? 0xffff : 0x00ff;
      const __mmask16 secondPair = tiles >= 4 ? 0xffff : tiles == 3 ? 0x00ff : 0;
      const float* above = depth + size_t(ty * kTileSide) * kWidth + size_t(tx * kTileSide);
      const float* below = depth + size_t(tyBelow * kTileSide) * kWidth + size_t(tx * kTileSide);
      __m512 upper = _mm512_setzero_ps(), lower = _mm512_setzero_ps();
      for (int y = 0; y < kTileSide; ++y) {
        upper = FoldTileRow(upper, above + size_t(y) * kWidth, firstPair, secondPair);
        lower = FoldTileRow(lower, below + size_t(y) * kWidth, firstPair, secondPair);
      }
      StoreTileFar(tileFar + ty * kTilesAcross + tx, upper, tiles);
      StoreTileFar(tileFar + tyBelow * kTilesAcross + tx, lower, tiles);
    }
  }
}

namespace {

// The six floats of sixteen boxes side by side (box i's start at float 6 i), sixteen a vector.
struct BoxFloats {
  __m512 p0, p1, p2, p3, p4, p5;
};

// The low and high corners of sixteen boxes, a component a vector.
struct BoxCorners {
  __m512 lowX, lowY, lowZ, highX, highY, highZ;
};

// Component j (0 to 5: low x, y, z, high x, y, z) of the boxes: float 6 i + j of lane i lies in
// vector pair (6 i + j) / 32 at (6 i + j) % 32, which is all a two-vector permute reads of its
// index.
[[gnu::always_inline]] QV_WIDE inline __m512 BoxComponent(const BoxFloats& all, int j) {
  const __m512i index = _mm512_add_epi32(
      _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), _mm512_set1_epi32(6)),
      _mm512_set1_epi32(j));
  const __mmask16 inSecond = _mm512_cmpge_epi32_mask(index, _mm512_set1_epi32(32));
  const __mmask16 inThird = _mm512_cmpge_epi32_mask(index, _mm512_set1_epi32(64));
  const __m512 v = _mm512_mask_mov_ps(_mm512_permutex2var_ps(all.p0, index, all.p1), inSecond,
                                      _mm512_permutex2var_ps(all.p2, index, all.p3));
  return _mm512_mask_mov_ps(v, inThird, _mm512_permutex2var_ps(all.p4, index, all.p5));
}

// The least and greatest computed clip coordinate k of the boxes: the corners the signs of the
// matrix entries pick (blended, not branched on), through the projection's own sums and products.
[[gnu::always_inline]] QV_WIDE inline void ClipRange(const BoxCorners& box, const float* matrix, int k, __m512& least,
                                                     __m512& most) {
  // All lanes where the low corner gives the least product.
  const auto lowFirst = [&](int j) { return static_cast<__mmask16>(matrix[4 * j + k] >= 0.0f ? 0xffff : 0); };
  const __mmask16 takeX = lowFirst(0), takeY = lowFirst(1), takeZ = lowFirst(2);
  const __m512 c0 = _mm512_set1_ps(matrix[k]), c1 = _mm512_set1_ps(matrix[4 + k]);
  const __m512 c2 = _mm512_set1_ps(matrix[8 + k]), c3 = _mm512_set1_ps(matrix[12 + k]);
  const __m512 ax = _mm512_mask_blend_ps(takeX, box.highX, box.lowX),
               bx = _mm512_mask_blend_ps(takeX, box.lowX, box.highX);
  const __m512 ay = _mm512_mask_blend_ps(takeY, box.highY, box.lowY),
               by = _mm512_mask_blend_ps(takeY, box.lowY, box.highY);
  const __m512 az = _mm512_mask_blend_ps(takeZ, box.highZ, box.lowZ),
               bz = _mm512_mask_blend_ps(takeZ, box.lowZ, box.highZ);
  least = _mm512_add_ps(
      _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(c0, ax), _mm512_mul_ps(c1, ay)), _mm512_mul_ps(c2, az)), c3);
  most = _mm512_add_ps(
      _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(c0, bx), _mm512_mul_ps(c1, by)), _mm512_mul_ps(c2, bz)), c3);
}

// The window coordinate of a clip quotient, as the projection computes it.
QV_WIDE inline __m512 Window(__m512 quotient, float size) {
  const __m512 half = _mm512_set1_ps(0.5f);
  return _mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(quotient, half), half), _mm512_set1_ps(size));
}

// The tile of a pixel coordinate clamped to [0, last], rounded down or up to a whole pixel first.
template <int kRounding>
QV_WIDE inline __m512i TileOf(__m512 v, __m512 last) {
  const __m512 clamped = _mm512_max_ps(_mm512_min_ps(v, last), _mm512_setzero_ps());
  return _mm512_srai_epi32(_mm512_cvt_roundps_epi32(clamped, kRounding | _MM_FROUND_NO_EXC), kOcclusionTileShift);
}

// The chunk test of sixteen boxes, a component a vector; `present` the boxes to test.
[[gnu::always_inline]] QV_WIDE inline unsigned BoxCornersBehindTiles(const BoxCorners& box, __mmask16 present,
                                                                     const float* matrix, const float* tileFar,
                                                                     unsigned* inFront) {
  const __m512 zero = _mm512_setzero_ps();
  __m512 leastX, mostX, leastY, mostY, leastZ, mostZ, nearestW, farthestW;
  ClipRange(box, matrix, 0, leastX, mostX);
  ClipRange(box, matrix, 1, leastY, mostY);
  ClipRange(box, matrix, 2, leastZ, mostZ);
  ClipRange(box, matrix, 3, nearestW, farthestW);
  __mmask16 usable = present;
  for (const __m512 v : {leastX, mostX, leastY, mostY, leastZ, mostZ, nearestW, farthestW})
    usable = _mm512_mask_cmp_ps_mask(usable, _mm512_sub_ps(v, v), zero, _CMP_EQ_OQ);
  usable = _mm512_mask_cmp_ps_mask(usable, nearestW, _mm512_set1_ps(OcclusionBuffer::kNearW), _CMP_GT_OQ);
  if (inFront) *inFront = 0;
  if (usable == 0) return 0;
  const __m512 lowX =
      Window(_mm512_min_ps(_mm512_div_ps(leastX, nearestW), _mm512_div_ps(leastX, farthestW)), float(kWidth));
  const __m512 highX =
      Window(_mm512_max_ps(_mm512_div_ps(mostX, nearestW), _mm512_div_ps(mostX, farthestW)), float(kWidth));
  const __m512 lowY =
      Window(_mm512_min_ps(_mm512_div_ps(leastY, nearestW), _mm512_div_ps(leastY, farthestW)), float(kHeight));
  const __m512 highY =
      Window(_mm512_max_ps(_mm512_div_ps(mostY, nearestW), _mm512_div_ps(mostY, farthestW)), float(kHeight));
  const __m512 lowZ = Window(_mm512_min_ps(_mm512_div_ps(leastZ, nearestW), _mm512_div_ps(leastZ, farthestW)), 1.0f);
  // Wholly beside the buffer: Fill leaves every triangle.
  __mmask16 onScreen = _mm512_mask_cmp_ps_mask(usable, lowX, _mm512_set1_ps(float(kWidth)), _CMP_LT_OQ);
  onScreen = _mm512_mask_cmp_ps_mask(onScreen, highX, _mm512_set1_ps(-1.0f), _CMP_GT_OQ);
  onScreen = _mm512_mask_cmp_ps_mask(onScreen, lowY, _mm512_set1_ps(float(kHeight)), _CMP_LT_OQ);
  onScreen = _mm512_mask_cmp_ps_mask(onScreen, highY, _mm512_set1_ps(-1.0f), _CMP_GT_OQ);
  unsigned hidden = usable & ~onScreen;
  if (onScreen == 0) return hidden;
  const __m512 nearest = _mm512_max_ps(_mm512_mul_ps(lowZ, _mm512_set1_ps(kBelowNearestDepth)), zero);
  // A box within one of these has window bounds within its bounds (every step of the bounds is
  // monotone), so the nearest depth its test takes is no farther than `farthest` below, and its
  // tiles are among these tiles. Where the rectangle lies inside the buffer and `farthest` is
  // nearer than every tile of it (or a tile is NaN), no box within can be beside the buffer or
  // behind all of its tiles.
  __mmask16 front = 0;
  __m512 farthest = zero;
  if (inFront) {
    const __m512 highZ = Window(_mm512_max_ps(_mm512_div_ps(mostZ, nearestW), _mm512_div_ps(mostZ, farthestW)), 1.0f);
    farthest = _mm512_max_ps(_mm512_mul_ps(highZ, _mm512_set1_ps(kBelowNearestDepth)), zero);
    front = _mm512_mask_cmp_ps_mask(onScreen, lowX, _mm512_set1_ps(-1.0f), _CMP_GT_OQ);
    front = _mm512_mask_cmp_ps_mask(front, highX, _mm512_set1_ps(float(kWidth)), _CMP_LT_OQ);
    front = _mm512_mask_cmp_ps_mask(front, lowY, _mm512_set1_ps(-1.0f), _CMP_GT_OQ);
    front = _mm512_mask_cmp_ps_mask(front, highY, _mm512_set1_ps(float(kHeight)), _CMP_LT_OQ);
  }
  const __m512 lastX = _mm512_set1_ps(float(kWidth - 1)), lastY = _mm512_set1_ps(float(kHeight - 1));
  const __m512i tx0 = TileOf<_MM_FROUND_TO_NEG_INF>(lowX, lastX), tx1 = TileOf<_MM_FROUND_TO_POS_INF>(highX, lastX);
  const __m512i ty0 = TileOf<_MM_FROUND_TO_NEG_INF>(lowY, lastY), ty1 = TileOf<_MM_FROUND_TO_POS_INF>(highY, lastY);
  const __m512i columns = _mm512_sub_epi32(tx1, tx0), rows = _mm512_sub_epi32(ty1, ty0);  // one less than the counts
  // Every tile of each rectangle, a tile of every box per step, while a box may still be behind
  // all of its tiles or in front of all of them. The steps of a row do not wait for one another's
  // loads (a box already decided loads the rest of its row all the same): waiting, each step took
  // a gather's whole latency. Rows wait for the row before.
  __mmask16 behind = onScreen;
  const int lastColumn = _mm512_mask_reduce_max_epi32(behind, columns);
  const int lastRow = _mm512_mask_reduce_max_epi32(behind, rows);
  const __m512i first = _mm512_add_epi32(_mm512_slli_epi32(ty0, 5), tx0);
  static_assert(kTilesAcross == 32, "tile rows are 2^5 tiles apart");
  for (int row = 0; row <= lastRow && (behind | front) != 0; ++row) {
    const __mmask16 rowLive = _mm512_mask_cmpge_epi32_mask(behind | front, rows, _mm512_set1_epi32(row));
    // Boxes with a tile of the row not behind them, and with one not in front of them.
    __mmask16 notBehind = 0, notInFront = 0;
    for (int column = 0; column <= lastColumn; ++column) {
      const __mmask16 live = _mm512_mask_cmpge_epi32_mask(rowLive, columns, _mm512_set1_epi32(column));
      if (live == 0) break;
      const __m512i index = _mm512_add_epi32(first, _mm512_set1_epi32(row * kTilesAcross + column));
      const __m512 far = _mm512_mask_i32gather_ps(zero, live, index, tileFar, 4);
      notBehind |= _mm512_mask_cmp_ps_mask(live, nearest, far, _CMP_NGE_UQ);
      notInFront |= _mm512_mask_cmp_ps_mask(live, farthest, far, _CMP_GE_OQ);
    }
    behind = static_cast<__mmask16>(behind & ~notBehind);
    front = static_cast<__mmask16>(front & ~notInFront);
  }
  if (inFront) *inFront = front;
  return hidden | behind;
}

}  // namespace

QV_WIDE unsigned BoxesBehindTilesSixteen(const OccluderBox* boxes, size_t count, const float* matrix,
                                         const float* tileFar, unsigned* inFront) {
  static_assert(sizeof(OccluderBox) == 6 * sizeof(float));
  // The boxes' floats (six a box) in six vectors, zero past the end, then each of the six components
  // picked out of them: six gathers of sixteen lanes cost far more than these loads and permutes.
  // Named vectors all through: kept in arrays, they went through the stack.
  const auto* floats = reinterpret_cast<const uint32_t*>(&boxes[0].low[0]);
  const size_t have = 6 * count;
  const BoxFloats all{
      _mm512_castsi512_ps(LoadWords(floats, have, 0)),  _mm512_castsi512_ps(LoadWords(floats, have, 16)),
      _mm512_castsi512_ps(LoadWords(floats, have, 32)), _mm512_castsi512_ps(LoadWords(floats, have, 48)),
      _mm512_castsi512_ps(LoadWords(floats, have, 64)), _mm512_castsi512_ps(LoadWords(floats, have, 80))};
  const BoxCorners box{BoxComponent(all, 0), BoxComponent(all, 1), BoxComponent(all, 2),
                       BoxComponent(all, 3), BoxComponent(all, 4), BoxComponent(all, 5)};
  return BoxCornersBehindTiles(box, static_cast<__mmask16>((1u << count) - 1u), matrix, tileFar, inFront);
}

QV_WIDE unsigned BoxLanesBehindTilesSixteen(const float* lanes, size_t count, const float* matrix,
                                            const float* tileFar) {
  // Laid out as the lanes take them: no picking.
  const BoxCorners box{_mm512_loadu_ps(lanes),      _mm512_loadu_ps(lanes + 16), _mm512_loadu_ps(lanes + 32),
                       _mm512_loadu_ps(lanes + 48), _mm512_loadu_ps(lanes + 64), _mm512_loadu_ps(lanes + 80)};
  return BoxCornersBehindTiles(box, static_cast<__mmask16>((1u << count) - 1u), matrix, tileFar, nullptr);
}

}  // namespace qv
