#pragma once
// FNV-1a 64 folds that give the byte-wise hash's exact value with fewer steps. Byte-wise FNV-1a is
// one serial chain of xor and multiply per byte; a zero byte leaves the xor a no-op, so a run of k
// zero bytes is one multiply by prime^k. Quantised scene values are mostly small (0, 10000, a few
// metres in tenths of a millimetre), so most of their eight bytes are high zeros.
//
//   uint64_t h = kFnvOffsetBasis;
//   h = FnvFoldQuantized(h, values, count, 10000.0);  // as HashQuantized
#include <cstddef>
#include <cstdint>

namespace qv {

inline constexpr uint64_t kFnvPrime = 1099511628211ull;

/// llround(x) for every double, with a cheaper path where |x| < 2^52 (the same result).
int64_t RoundHalfAwayFromZero(double x);

/// The hash after folding the low `width` bytes (1..8) of `bits`, lowest first.
uint64_t FnvFoldLowBytes(uint64_t hash, uint64_t bits, int width);

/// The hash after folding each value as llround(value x scale), a signed 64-bit integer, as eight
/// little-endian bytes.
uint64_t FnvFoldQuantized(uint64_t hash, const float* values, size_t count, double scale);

}  // namespace qv
