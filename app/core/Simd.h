#pragma once
// The one way to write wide code: the target attribute of functions that use AVX-512F, the choice
// between a portable path and a wide one made once at run time, and small value types around the
// registers (16 and 8 lanes of 32 bits, 8 doubles and 8 64-bit indices, and the 4-lane types of
// the baseline lanes every x86-64 processor has), so that wide algorithm code reads as the
// algorithm. Each operation is the one instruction it names (a few, such as the reductions and
// Transpose, the same fixed sequence the intrinsic gives), in the operand order given, so code
// written with them rounds as the intrinsics did.
//
// Floats4 and Ints4 need no target attribute (but Ints4::StoreFirst). Only functions marked
// QV_WIDE (or QV_WIDE_INLINE) may use the wider types and intrinsics, and they run only where
// `WideLanesAvailable()`: every caller goes through a `WidePathChoice`, which tests pin to the
// portable path to compare the two to the bit. Files with wide code are compiled with
// -ffp-contract=off, so that nothing is fused that the portable path rounds twice.

// GCC 12 takes the intrinsics' deliberately undefined start values for uninitialised reads once
// they are inlined; the warning points into the header, so it is off for the header's lines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <atomic>
#include <cstdint>

#define QV_WIDE __attribute__((target("avx512f")))
// For the small helpers (and lambdas) of a wide kernel that must inline into it.
#define QV_WIDE_INLINE __attribute__((target("avx512f"), always_inline))

namespace qv {

/// The processor runs the 16-lane (AVX-512F) paths, and the system saves their registers.
inline bool WideLanesAvailable() {
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
}

/// A choice between a portable code path and the wide one, for kernels that build the same results
/// to the bit either way. The wide path is taken where the processor runs it; tests and benchmarks
/// pin the portable one to compare the two. A request the processor cannot run falls back to the
/// portable path.
template <typename Path>
class WidePathChoice {
 public:
  WidePathChoice(Path portable, Path wide)
      : portable_(portable), widest_(WideLanesAvailable() ? wide : portable), active_(widest_) {}

  Path Widest() const { return widest_; }
  Path Active() const { return active_.load(std::memory_order_relaxed); }
  void Set(Path path) { active_.store(widest_ == portable_ ? portable_ : path, std::memory_order_relaxed); }

 private:
  const Path portable_;
  const Path widest_;
  std::atomic<Path> active_;
};

namespace simd {

/// Sixteen lanes' flags, lane k bit k.
using Mask16 = __mmask16;

/// The lanes below `n` (0 to 16).
inline Mask16 FirstLanes(uint32_t n) { return static_cast<Mask16>((1u << n) - 1); }

struct Ints4;

/// Four floats: the lanes every x86-64 processor has, so no QV_WIDE is needed. Comparisons give
/// a lane of all ones where they hold and of zeros elsewhere (false where either is NaN), to be
/// and'ed with other lanes; SignBits tells them apart.
struct Floats4 {
  __m128 v;

  static Floats4 Zero() { return {_mm_setzero_ps()}; }
  static Floats4 All(float x) { return {_mm_set1_ps(x)}; }
  static Floats4 Of(float a0, float a1, float a2, float a3) { return {_mm_setr_ps(a0, a1, a2, a3)}; }
  static Floats4 Load(const float* from) { return {_mm_loadu_ps(from)}; }
  static Floats4 LoadAligned(const float* from) { return {_mm_load_ps(from)}; }
  /// `from` in lane 0, the others 0.
  static Floats4 LoadOne(const float* from) { return {_mm_load_ss(from)}; }
  void Store(float* to) const { _mm_storeu_ps(to, v); }
  void StoreAligned(float* to) const { _mm_store_ps(to, v); }
  /// Lane 0 only.
  void StoreOne(float* to) const { _mm_store_ss(to, v); }
  float First() const { return _mm_cvtss_f32(v); }

  Floats4 operator+(Floats4 o) const { return {_mm_add_ps(v, o.v)}; }
  Floats4 operator-(Floats4 o) const { return {_mm_sub_ps(v, o.v)}; }
  Floats4 operator*(Floats4 o) const { return {_mm_mul_ps(v, o.v)}; }
  Floats4 operator/(Floats4 o) const { return {_mm_div_ps(v, o.v)}; }
  /// 1 / x within a relative error of 1.5 * 2^-12.
  Floats4 RoughReciprocal() const { return {_mm_rcp_ps(v)}; }

  /// The bits of both, and'ed, or'ed, exclusive-or'ed (with -0 in a lane, that lane's sign flips).
  Floats4 operator&(Floats4 o) const { return {_mm_and_ps(v, o.v)}; }
  Floats4 operator|(Floats4 o) const { return {_mm_or_ps(v, o.v)}; }
  Floats4 operator^(Floats4 o) const { return {_mm_xor_ps(v, o.v)}; }
  /// The bits of this where `o`'s are clear.
  Floats4 Without(Floats4 o) const { return {_mm_andnot_ps(o.v, v)}; }

  Floats4 Less(Floats4 o) const { return {_mm_cmplt_ps(v, o.v)}; }
  Floats4 Greater(Floats4 o) const { return {_mm_cmpgt_ps(v, o.v)}; }
  Floats4 AtLeast(Floats4 o) const { return {_mm_cmpge_ps(v, o.v)}; }
  Floats4 AtMost(Floats4 o) const { return {_mm_cmple_ps(v, o.v)}; }
  Floats4 Equal(Floats4 o) const { return {_mm_cmpeq_ps(v, o.v)}; }
  /// Bit k: lane k's sign bit.
  int SignBits() const { return _mm_movemask_ps(v); }

  /// Lanes `q0` and `q1` of this, then `q2` and `q3` of `o`.
  template <int q0, int q1, int q2, int q3>
  Floats4 Lanes(Floats4 o) const {
    return {_mm_shuffle_ps(v, o.v, _MM_SHUFFLE(q3, q2, q1, q0))};
  }

  /// Toward zero, as a cast does.
  Ints4 Truncated() const;
  /// The bits, as integers.
  Ints4 Bits() const;
};

inline Floats4 Min(Floats4 a, Floats4 b) { return {_mm_min_ps(a.v, b.v)}; }
inline Floats4 Max(Floats4 a, Floats4 b) { return {_mm_max_ps(a.v, b.v)}; }
/// Lane 0: min(a, b) of lane 0 (b unless a is less, NaN included); lanes 1-3 of `a`.
inline Floats4 MinOfFirst(Floats4 a, Floats4 b) { return {_mm_min_ss(a.v, b.v)}; }
/// Rows to columns: lane j of row i goes to lane i of row j (the processor's shuffle sequence).
inline void Transpose(Floats4& r0, Floats4& r1, Floats4& r2, Floats4& r3) { _MM_TRANSPOSE4_PS(r0.v, r1.v, r2.v, r3.v); }

/// Four 32-bit integers.
struct Ints4 {
  __m128i v;

  static Ints4 Zero() { return {_mm_setzero_si128()}; }
  static Ints4 All(int32_t x) { return {_mm_set1_epi32(x)}; }
  static Ints4 Of(int32_t a0, int32_t a1, int32_t a2, int32_t a3) { return {_mm_setr_epi32(a0, a1, a2, a3)}; }
  void StoreAligned(int32_t* to) const { _mm_store_si128(reinterpret_cast<__m128i*>(to), v); }
  /// The bits, as floats.
  Floats4 AsFloats() const { return {_mm_castsi128_ps(v)}; }
  /// Each lane's value, rounded to the nearest float.
  Floats4 Converted() const { return {_mm_cvtepi32_ps(v)}; }

  Ints4 operator+(Ints4 o) const { return {_mm_add_epi32(v, o.v)}; }
  Ints4 operator-(Ints4 o) const { return {_mm_sub_epi32(v, o.v)}; }
  Ints4 operator|(Ints4 o) const { return {_mm_or_si128(v, o.v)}; }
  /// Signed; a lane of all ones where it holds.
  Ints4 Less(Ints4 o) const { return {_mm_cmplt_epi32(v, o.v)}; }
  Ints4 Greater(Ints4 o) const { return {_mm_cmpgt_epi32(v, o.v)}; }

  void Store(void* to) const { _mm_storeu_si128(static_cast<__m128i*>(to), v); }
  /// Only the first `n` (0 to 4) lanes are written.
  QV_WIDE_INLINE void StoreFirst(void* to, uint32_t n) const {
    _mm512_mask_storeu_epi32(to, FirstLanes(n), _mm512_castsi128_si512(v));
  }
};

inline Ints4 Floats4::Truncated() const { return {_mm_cvttps_epi32(v)}; }
inline Ints4 Floats4::Bits() const { return {_mm_castps_si128(v)}; }

/// Eight floats.
struct Floats8 {
  __m256 v;

  QV_WIDE_INLINE static Floats8 Of(float a0, float a1, float a2, float a3, float a4, float a5, float a6, float a7) {
    return {_mm256_setr_ps(a0, a1, a2, a3, a4, a5, a6, a7)};
  }
  QV_WIDE_INLINE static Floats8 Load(const float* from) { return {_mm256_loadu_ps(from)}; }
  QV_WIDE_INLINE static Floats8 LoadAligned(const float* from) { return {_mm256_load_ps(from)}; }
  /// `low` in lanes 0-3, `high` in lanes 4-7.
  QV_WIDE_INLINE static Floats8 OfHalves(Floats4 low, Floats4 high) {
    return {_mm256_insertf128_ps(_mm256_castps128_ps256(low.v), high.v, 1)};
  }
  QV_WIDE_INLINE void Store(float* to) const { _mm256_storeu_ps(to, v); }
  QV_WIDE_INLINE void StoreAligned(float* to) const { _mm256_store_ps(to, v); }
  /// The bits of both, exclusive-or'ed: with -0 in a lane, that lane's sign flips.
  QV_WIDE_INLINE Floats8 operator^(Floats8 o) const { return {_mm256_xor_ps(v, o.v)}; }
};

/// Eight 32-bit integers.
struct Ints8 {
  __m256i v;
};

/// Eight 64-bit integers.
struct Longs8 {
  __m512i v;

  QV_WIDE_INLINE static Longs8 All(int64_t x) { return {_mm512_set1_epi64(x)}; }
  QV_WIDE_INLINE static Longs8 Of(int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t a4, int64_t a5, int64_t a6,
                                  int64_t a7) {
    return {_mm512_setr_epi64(a0, a1, a2, a3, a4, a5, a6, a7)};
  }
  QV_WIDE_INLINE Longs8 operator-(Longs8 o) const { return {_mm512_sub_epi64(v, o.v)}; }
};

QV_WIDE_INLINE inline Floats8 Min(Floats8 a, Floats8 b) { return {_mm256_min_ps(a.v, b.v)}; }

struct Floats16;

/// Sixteen 32-bit integers (signed or unsigned as the operation says).
struct Ints16 {
  __m512i v;

  QV_WIDE_INLINE static Ints16 Zero() { return {_mm512_setzero_si512()}; }
  QV_WIDE_INLINE static Ints16 All(int32_t x) { return {_mm512_set1_epi32(x)}; }
  QV_WIDE_INLINE static Ints16 Of(int32_t a0, int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5, int32_t a6,
                                  int32_t a7, int32_t a8, int32_t a9, int32_t a10, int32_t a11, int32_t a12,
                                  int32_t a13, int32_t a14, int32_t a15) {
    return {_mm512_setr_epi32(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15)};
  }
  QV_WIDE_INLINE static Ints16 Load(const void* from) { return {_mm512_loadu_si512(from)}; }
  QV_WIDE_INLINE static Ints16 LoadAligned(const void* from) { return {_mm512_load_si512(from)}; }
  /// The lanes in `lanes` from `from`, the others 0; only those lanes are read.
  QV_WIDE_INLINE static Ints16 LoadLanes(Mask16 lanes, const void* from) {
    return {_mm512_maskz_loadu_epi32(lanes, from)};
  }

  QV_WIDE_INLINE void Store(void* to) const { _mm512_storeu_si512(to, v); }
  QV_WIDE_INLINE void StoreAligned(void* to) const { _mm512_store_si512(to, v); }
  /// Only the lanes in `lanes` are written.
  QV_WIDE_INLINE void StoreLanes(void* to, Mask16 lanes) const { _mm512_mask_storeu_epi32(to, lanes, v); }

  QV_WIDE_INLINE Ints16 operator+(Ints16 o) const { return {_mm512_add_epi32(v, o.v)}; }
  QV_WIDE_INLINE Ints16 operator-(Ints16 o) const { return {_mm512_sub_epi32(v, o.v)}; }
  /// The low 32 bits of the products.
  QV_WIDE_INLINE Ints16 operator*(Ints16 o) const { return {_mm512_mullo_epi32(v, o.v)}; }
  QV_WIDE_INLINE Ints16 operator&(Ints16 o) const { return {_mm512_and_si512(v, o.v)}; }
  QV_WIDE_INLINE Ints16 operator|(Ints16 o) const { return {_mm512_or_si512(v, o.v)}; }
  QV_WIDE_INLINE Ints16 operator^(Ints16 o) const { return {_mm512_xor_si512(v, o.v)}; }
  QV_WIDE_INLINE Ints16 operator<<(unsigned bits) const { return {_mm512_slli_epi32(v, bits)}; }
  /// Logical: zeros come in.
  QV_WIDE_INLINE Ints16 operator>>(unsigned bits) const { return {_mm512_srli_epi32(v, bits)}; }
  /// Arithmetic: the sign comes in.
  QV_WIDE_INLINE Ints16 SignedShiftedDown(unsigned bits) const { return {_mm512_srai_epi32(v, bits)}; }
  /// Each lane shifted down by its lane of `bits` (logical).
  QV_WIDE_INLINE Ints16 ShiftedDown(Ints16 bits) const { return {_mm512_srlv_epi32(v, bits.v)}; }
  /// `this` + `o` in the lanes of `lanes`, `this` in the others.
  QV_WIDE_INLINE Ints16 AddIn(Mask16 lanes, Ints16 o) const { return {_mm512_mask_add_epi32(v, lanes, v, o.v)}; }
  /// The lanes of `lanes`, 0 in the others.
  QV_WIDE_INLINE Ints16 KeptIn(Mask16 lanes) const { return {_mm512_maskz_mov_epi32(lanes, v)}; }
  /// The lanes of `lanes` packed downwards in order, then `fill`'s lanes.
  QV_WIDE_INLINE Ints16 Compressed(Mask16 lanes, Ints16 fill) const {
    return {_mm512_mask_compress_epi32(fill.v, lanes, v)};
  }
  /// The lanes of `lanes` packed downwards in order, then 0.
  QV_WIDE_INLINE Ints16 Compressed(Mask16 lanes) const { return {_mm512_maskz_compress_epi32(lanes, v)}; }
  /// The lanes of `lanes` take `from`'s lowest lanes in order; the others keep this.
  QV_WIDE_INLINE Ints16 ExpandedIn(Mask16 lanes, Ints16 from) const {
    return {_mm512_mask_expand_epi32(v, lanes, from.v)};
  }
  /// Lanes 0-7 and 8-15.
  QV_WIDE_INLINE Ints8 Low() const { return {_mm512_castsi512_si256(v)}; }
  QV_WIDE_INLINE Ints8 High() const { return {_mm512_extracti64x4_epi64(v, 1)}; }
  /// The bits, as floats.
  QV_WIDE_INLINE Floats16 AsFloats() const;
  /// Each lane's value, rounded to the nearest float.
  QV_WIDE_INLINE Floats16 Converted() const;

  /// Comparisons, signed unless named unsigned; the In forms test only the lanes of `lanes`.
  QV_WIDE_INLINE Mask16 Less(Ints16 o) const { return _mm512_cmplt_epi32_mask(v, o.v); }
  QV_WIDE_INLINE Mask16 Greater(Ints16 o) const { return _mm512_cmpgt_epi32_mask(v, o.v); }
  QV_WIDE_INLINE Mask16 AtLeast(Ints16 o) const { return _mm512_cmpge_epi32_mask(v, o.v); }
  QV_WIDE_INLINE Mask16 AtLeastIn(Mask16 lanes, Ints16 o) const { return _mm512_mask_cmpge_epi32_mask(lanes, v, o.v); }
  QV_WIDE_INLINE Mask16 LessUnsigned(Ints16 o) const { return _mm512_cmplt_epu32_mask(v, o.v); }
  QV_WIDE_INLINE Mask16 LessUnsignedIn(Mask16 lanes, Ints16 o) const {
    return _mm512_mask_cmplt_epu32_mask(lanes, v, o.v);
  }
  QV_WIDE_INLINE Mask16 AtMostUnsignedIn(Mask16 lanes, Ints16 o) const {
    return _mm512_mask_cmple_epu32_mask(lanes, v, o.v);
  }
  /// Of the lanes in `lanes`, those where this and `o` share a set bit.
  QV_WIDE_INLINE Mask16 SharedBitsIn(Mask16 lanes, Ints16 o) const {
    return _mm512_mask_test_epi32_mask(lanes, v, o.v);
  }
  /// The greatest of the lanes in `lanes` (signed; INT32_MIN where there are none).
  QV_WIDE_INLINE int32_t GreatestIn(Mask16 lanes) const { return _mm512_mask_reduce_max_epi32(lanes, v); }

  /// Within each 128-bit quarter, lane k takes the quarter's lane `qk`.
  template <int q0, int q1, int q2, int q3>
  QV_WIDE_INLINE Ints16 WithinQuarters() const {
    return {_mm512_shuffle_epi32(v, static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(q3, q2, q1, q0)))};
  }

  /// Lane k: lane `index[k]` of this (0-15) or of `o` (16-31).
  QV_WIDE_INLINE Ints16 Picked(Ints16 index, Ints16 o) const { return {_mm512_permutex2var_epi32(v, index.v, o.v)}; }
  /// Of the lanes in `lanes`, those that differ from `o`'s.
  QV_WIDE_INLINE Mask16 NotEqualIn(Mask16 lanes, Ints16 o) const {
    return _mm512_mask_cmpneq_epi32_mask(lanes, v, o.v);
  }

  /// Lane k: this lane `index[k]` (a table lookup of 16 entries).
  QV_WIDE_INLINE Ints16 At(Ints16 index) const { return {_mm512_permutexvar_epi32(index.v, v)}; }
  /// At(index) in the lanes of `lanes`, `otherwise` in the others.
  QV_WIDE_INLINE Ints16 AtIn(Mask16 lanes, Ints16 index, Ints16 otherwise) const {
    return {_mm512_mask_permutexvar_epi32(otherwise.v, lanes, index.v, v)};
  }
  /// The 128-bit quarters `q0` and `q1` of this, then `q2` and `q3` of `o`.
  template <int q0, int q1, int q2, int q3>
  QV_WIDE_INLINE Ints16 Quarters(Ints16 o) const {
    return {_mm512_shuffle_i32x4(v, o.v, _MM_SHUFFLE(q3, q2, q1, q0))};
  }

  /// Each lane cut to its low byte, in 16 bytes.
  QV_WIDE_INLINE Ints4 LowBytes() const { return {_mm512_cvtepi32_epi8(v)}; }
};

/// Unsigned.
QV_WIDE_INLINE inline Ints16 MinUnsigned(Ints16 a, Ints16 b) { return {_mm512_min_epu32(a.v, b.v)}; }
QV_WIDE_INLINE inline Ints16 MaxUnsigned(Ints16 a, Ints16 b) { return {_mm512_max_epu32(a.v, b.v)}; }
/// `a` in the lanes of `lanes`, `otherwise` in the others.
QV_WIDE_INLINE inline Ints16 Where(Mask16 lanes, Ints16 a, Ints16 otherwise) {
  return {_mm512_mask_blend_epi32(lanes, otherwise.v, a.v)};
}
/// `a` | `b` in the lanes of `lanes`, `otherwise` in the others.
QV_WIDE_INLINE inline Ints16 OrWhere(Mask16 lanes, Ints16 a, Ints16 b, Ints16 otherwise) {
  return {_mm512_mask_or_epi32(otherwise.v, lanes, a.v, b.v)};
}

/// Sixteen floats. Min and Max keep the operand order of the instructions: on a tie, or where
/// either is NaN, they return the second operand.
struct Floats16 {
  __m512 v;

  QV_WIDE_INLINE static Floats16 Zero() { return {_mm512_setzero_ps()}; }
  QV_WIDE_INLINE static Floats16 All(float x) { return {_mm512_set1_ps(x)}; }
  /// The four floats in every 128-bit quarter.
  QV_WIDE_INLINE static Floats16 EveryQuarter(__m128 four) { return {_mm512_broadcast_f32x4(four)}; }
  QV_WIDE_INLINE static Floats16 EveryQuarter(Floats4 four) { return {_mm512_broadcast_f32x4(four.v)}; }
  /// `four` in lanes 0-3, the others unset (to be filled by WithQuarter).
  QV_WIDE_INLINE static Floats16 OfFirstQuarter(Floats4 four) { return {_mm512_castps128_ps512(four.v)}; }
  /// `low` in lanes 0-7, `high` in lanes 8-15.
  QV_WIDE_INLINE static Floats16 OfHalves(Floats8 low, Floats8 high) {
    return {_mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(low.v)), _mm256_castps_pd(high.v), 1))};
  }
  QV_WIDE_INLINE static Floats16 Load(const float* from) { return {_mm512_loadu_ps(from)}; }
  QV_WIDE_INLINE static Floats16 LoadAligned(const float* from) { return {_mm512_load_ps(from)}; }
  /// The lanes in `lanes` of `base[index[k]]`, the others 0; only those lanes are read.
  QV_WIDE_INLINE static Floats16 Gathered(Mask16 lanes, Ints16 index, const float* base) {
    return {_mm512_mask_i32gather_ps(_mm512_setzero_ps(), lanes, index.v, base, 4)};
  }
  /// The lanes in `lanes` from `from`, the others 0; only those lanes are read.
  QV_WIDE_INLINE static Floats16 LoadLanes(Mask16 lanes, const float* from) {
    return {_mm512_maskz_loadu_ps(lanes, from)};
  }

  QV_WIDE_INLINE void Store(float* to) const { _mm512_storeu_ps(to, v); }
  QV_WIDE_INLINE void StoreAligned(float* to) const { _mm512_store_ps(to, v); }
  /// Only the lanes in `lanes` are written.
  QV_WIDE_INLINE void StoreLanes(float* to, Mask16 lanes) const { _mm512_mask_storeu_ps(to, lanes, v); }

  QV_WIDE_INLINE Floats16 operator+(Floats16 o) const { return {_mm512_add_ps(v, o.v)}; }
  QV_WIDE_INLINE Floats16 operator-(Floats16 o) const { return {_mm512_sub_ps(v, o.v)}; }
  QV_WIDE_INLINE Floats16 operator*(Floats16 o) const { return {_mm512_mul_ps(v, o.v)}; }
  QV_WIDE_INLINE Floats16 operator/(Floats16 o) const { return {_mm512_div_ps(v, o.v)}; }
  /// Every lane's sign bit cleared.
  QV_WIDE_INLINE Floats16 Abs() const { return {_mm512_abs_ps(v)}; }
  /// 1 / x within a relative error of 2^-14.
  QV_WIDE_INLINE Floats16 RoughReciprocal() const { return {_mm512_rcp14_ps(v)}; }
  /// min(this, o) in the lanes of `lanes` (o where either is NaN), this in the others.
  QV_WIDE_INLINE Floats16 MinIn(Mask16 lanes, Floats16 o) const { return {_mm512_mask_min_ps(v, lanes, v, o.v)}; }
  QV_WIDE_INLINE Floats16 MaxIn(Mask16 lanes, Floats16 o) const { return {_mm512_mask_max_ps(v, lanes, v, o.v)}; }

  /// Comparisons (false where either is NaN, but for NotAtLeast); the In forms test only the
  /// lanes of `lanes`.
  QV_WIDE_INLINE Mask16 Greater(Floats16 o) const { return Compared<_CMP_GT_OQ>(0xffff, o); }
  QV_WIDE_INLINE Mask16 AtLeast(Floats16 o) const { return Compared<_CMP_GE_OQ>(0xffff, o); }
  QV_WIDE_INLINE Mask16 AtMost(Floats16 o) const { return Compared<_CMP_LE_OQ>(0xffff, o); }
  QV_WIDE_INLINE Mask16 Equal(Floats16 o) const { return Compared<_CMP_EQ_OQ>(0xffff, o); }
  QV_WIDE_INLINE Mask16 LessIn(Mask16 lanes, Floats16 o) const { return Compared<_CMP_LT_OQ>(lanes, o); }
  QV_WIDE_INLINE Mask16 GreaterIn(Mask16 lanes, Floats16 o) const { return Compared<_CMP_GT_OQ>(lanes, o); }
  QV_WIDE_INLINE Mask16 AtLeastIn(Mask16 lanes, Floats16 o) const { return Compared<_CMP_GE_OQ>(lanes, o); }
  QV_WIDE_INLINE Mask16 AtMostIn(Mask16 lanes, Floats16 o) const { return Compared<_CMP_LE_OQ>(lanes, o); }
  QV_WIDE_INLINE Mask16 EqualIn(Mask16 lanes, Floats16 o) const { return Compared<_CMP_EQ_OQ>(lanes, o); }
  /// Not (this >= o): true where either is NaN.
  QV_WIDE_INLINE Mask16 NotAtLeastIn(Mask16 lanes, Floats16 o) const { return Compared<_CMP_NGE_UQ>(lanes, o); }
  /// The lanes that hold a NaN.
  QV_WIDE_INLINE Mask16 NaNs() const { return _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q); }
  /// NaNs() within `lanes`.
  QV_WIDE_INLINE Mask16 NaNsIn(Mask16 lanes) const { return _mm512_mask_cmp_ps_mask(lanes, v, v, _CMP_UNORD_Q); }
  /// The lanes of `lanes` where the comparison `predicate` (a _CMP_ constant) holds; with all
  /// lanes, the compiler drops the mask.
  template <int predicate>
  QV_WIDE_INLINE Mask16 Compared(Mask16 lanes, Floats16 o) const {
    return _mm512_mask_cmp_ps_mask(lanes, v, o.v, predicate);
  }

  /// The least and greatest lane (of those in `lanes`: at least one).
  QV_WIDE_INLINE float Least() const { return _mm512_reduce_min_ps(v); }
  QV_WIDE_INLINE float Greatest() const { return _mm512_reduce_max_ps(v); }
  QV_WIDE_INLINE float LeastIn(Mask16 lanes) const { return _mm512_mask_reduce_min_ps(lanes, v); }
  QV_WIDE_INLINE float GreatestIn(Mask16 lanes) const { return _mm512_mask_reduce_max_ps(lanes, v); }

  /// Toward zero, as a cast does.
  QV_WIDE_INLINE Ints16 Truncated() const { return {_mm512_cvttps_epi32(v)}; }
  /// To the integer above (RoundedUp) or below, raising no exception.
  QV_WIDE_INLINE Ints16 RoundedUp() const {
    return {_mm512_cvt_roundps_epi32(v, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC)};
  }
  QV_WIDE_INLINE Ints16 RoundedDown() const {
    return {_mm512_cvt_roundps_epi32(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC)};
  }
  /// The bits, as integers.
  QV_WIDE_INLINE Ints16 Bits() const { return {_mm512_castps_si512(v)}; }
  /// The lanes of `lanes` packed downwards in order, then 0.
  QV_WIDE_INLINE Floats16 Compressed(Mask16 lanes) const { return {_mm512_maskz_compress_ps(lanes, v)}; }
  /// `four` in the 128-bit quarter `q`, the other lanes this.
  template <int q>
  QV_WIDE_INLINE Floats16 WithQuarter(Floats4 four) const {
    return {_mm512_insertf32x4(v, four.v, q)};
  }
  /// Every lane's sign bit flipped: -x to the bit, NaN and zeros included.
  QV_WIDE_INLINE Floats16 FlippedSign() const {
    return {_mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(v), _mm512_set1_epi32(INT32_MIN)))};
  }
  /// Lane k: lane `index[k]` of this (0-15) or of `o` (16-31).
  QV_WIDE_INLINE Floats16 Picked(Ints16 index, Floats16 o) const { return {_mm512_permutex2var_ps(v, index.v, o.v)}; }
  /// Lane k: this lane `index[k]`.
  QV_WIDE_INLINE Floats16 At(Ints16 index) const { return {_mm512_permutexvar_ps(index.v, v)}; }
  /// At(index) in the lanes of `lanes`, `otherwise` in the others.
  QV_WIDE_INLINE Floats16 AtIn(Mask16 lanes, Ints16 index, Floats16 otherwise) const {
    return {_mm512_mask_permutexvar_ps(otherwise.v, lanes, index.v, v)};
  }
  /// Within each 128-bit quarter, lane k takes the quarter's lane `qk`.
  template <int q0, int q1, int q2, int q3>
  QV_WIDE_INLINE Floats16 WithinQuarters() const {
    return {_mm512_permute_ps(v, _MM_SHUFFLE(q3, q2, q1, q0))};
  }
  /// Within each 128-bit quarter: this quarter's lanes `q0` and `q1`, then `o`'s `q2` and `q3`.
  template <int q0, int q1, int q2, int q3>
  QV_WIDE_INLINE Floats16 QuarterLanes(Floats16 o) const {
    return {_mm512_shuffle_ps(v, o.v, _MM_SHUFFLE(q3, q2, q1, q0))};
  }
  /// Within each 128-bit quarter: lanes 0 and 1 (Lows) or 2 and 3 of this and `o` alternately.
  QV_WIDE_INLINE Floats16 InterleavedLows(Floats16 o) const { return {_mm512_unpacklo_ps(v, o.v)}; }
  QV_WIDE_INLINE Floats16 InterleavedHighs(Floats16 o) const { return {_mm512_unpackhi_ps(v, o.v)}; }
  /// Lanes 0-7 and 8-15.
  QV_WIDE_INLINE Floats8 Low() const { return {_mm512_castps512_ps256(v)}; }
  QV_WIDE_INLINE Floats8 High() const { return {_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))}; }

  /// The 128-bit quarters `q0` and `q1` of this, then `q2` and `q3` of `o`.
  template <int q0, int q1, int q2, int q3>
  QV_WIDE_INLINE Floats16 Quarters(Floats16 o) const {
    return {_mm512_shuffle_f32x4(v, o.v, _MM_SHUFFLE(q3, q2, q1, q0))};
  }
};

QV_WIDE_INLINE inline Floats16 Min(Floats16 a, Floats16 b) { return {_mm512_min_ps(a.v, b.v)}; }
QV_WIDE_INLINE inline Floats16 Max(Floats16 a, Floats16 b) { return {_mm512_max_ps(a.v, b.v)}; }
/// `a` in the lanes of `lanes`, `otherwise` in the others.
QV_WIDE_INLINE inline Floats16 Where(Mask16 lanes, Floats16 a, Floats16 otherwise) {
  return {_mm512_mask_mov_ps(otherwise.v, lanes, a.v)};
}

QV_WIDE_INLINE inline Floats16 Ints16::AsFloats() const { return {_mm512_castsi512_ps(v)}; }
QV_WIDE_INLINE inline Floats16 Ints16::Converted() const { return {_mm512_cvtepi32_ps(v)}; }

/// The 16 lanes from lane `s` on of `low` then `high` (32 lanes): lane k is low[k + s] below
/// 16 - s and high[k + s - 16] from there.
template <int s>
QV_WIDE_INLINE inline Ints16 Aligned(Ints16 high, Ints16 low) {
  return {_mm512_alignr_epi32(high.v, low.v, s)};
}
template <int s>
QV_WIDE_INLINE inline Floats16 Aligned(Floats16 high, Floats16 low) {
  return {_mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(high.v), _mm512_castps_si512(low.v), s))};
}

/// Eight lanes' flags, lane k bit k.
using Mask8 = __mmask8;

/// Eight doubles.
struct Doubles8 {
  __m512d v;

  QV_WIDE_INLINE static Doubles8 Zero() { return {_mm512_setzero_pd()}; }
  QV_WIDE_INLINE static Doubles8 All(double x) { return {_mm512_set1_pd(x)}; }
  /// Each float widened (exactly).
  QV_WIDE_INLINE static Doubles8 Of(Floats8 f) { return {_mm512_cvtps_pd(f.v)}; }
  /// Lanes 0-7 of `u`, unsigned, widened (exactly).
  QV_WIDE_INLINE static Doubles8 OfUnsigned(Ints16 u) { return {_mm512_cvtepu32_pd(_mm512_castsi512_si256(u.v))}; }
  /// Each integer (signed) widened (exactly).
  QV_WIDE_INLINE static Doubles8 Of(Ints8 i) { return {_mm512_cvtepi32_pd(i.v)}; }

  QV_WIDE_INLINE Doubles8 operator+(Doubles8 o) const { return {_mm512_add_pd(v, o.v)}; }
  QV_WIDE_INLINE Doubles8 operator-(Doubles8 o) const { return {_mm512_sub_pd(v, o.v)}; }
  QV_WIDE_INLINE Doubles8 operator*(Doubles8 o) const { return {_mm512_mul_pd(v, o.v)}; }
  /// Lanes 0-3: lane k plus lane k + 4; lanes 4-7 unset.
  QV_WIDE_INLINE Doubles8 HalvesAdded() const {
    return {_mm512_castpd256_pd512(_mm256_add_pd(_mm512_castpd512_pd256(v), _mm512_extractf64x4_pd(v, 1)))};
  }
  /// The lanes equal to `o`'s (ordered: never a NaN).
  QV_WIDE_INLINE Mask8 Equal(Doubles8 o) const { return _mm512_cmp_pd_mask(v, o.v, _CMP_EQ_OQ); }
  QV_WIDE_INLINE double Least() const { return _mm512_reduce_min_pd(v); }
  /// Lane k: this lane `index[k]`.
  QV_WIDE_INLINE Doubles8 At(Longs8 index) const { return {_mm512_permutexvar_pd(index.v, v)}; }
};

QV_WIDE_INLINE inline Doubles8 Min(Doubles8 a, Doubles8 b) { return {_mm512_min_pd(a.v, b.v)}; }
QV_WIDE_INLINE inline Doubles8 Max(Doubles8 a, Doubles8 b) { return {_mm512_max_pd(a.v, b.v)}; }
/// `a` in the lanes of `lanes`, `otherwise` in the others.
QV_WIDE_INLINE inline Doubles8 Where(Mask8 lanes, Doubles8 a, Doubles8 otherwise) {
  return {_mm512_mask_mov_pd(otherwise.v, lanes, a.v)};
}

}  // namespace simd
}  // namespace qv
