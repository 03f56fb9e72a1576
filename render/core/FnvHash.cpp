#include "render/core/FnvHash.h"

#include <array>
#include <bit>
#include <cmath>

namespace qv {
namespace {

// prime^k (mod 2^64): what k zero bytes do to the hash.
constexpr std::array<uint64_t, 9> kPrimePowers = [] {
  std::array<uint64_t, 9> powers{};
  powers[0] = 1;
  for (size_t k = 1; k < powers.size(); ++k) powers[k] = powers[k - 1] * kFnvPrime;
  return powers;
}();

inline uint64_t FoldLowBytes(uint64_t hash, uint64_t bits, int width) {
  // Bytes above the highest non-zero one are zeros: (h ^ 0) * p == h * p, one multiply for all.
  const int used = bits == 0 ? 0 : (64 - std::countl_zero(bits) + 7) / 8;
  for (int i = 0; i < used; ++i) {
    hash = (hash ^ (bits & 0xffu)) * kFnvPrime;
    bits >>= 8;
  }
  if (used < width) hash *= kPrimePowers[static_cast<size_t>(width - used)];
  return hash;
}

}  // namespace

int64_t RoundHalfAwayFromZero(double x) {
  // Below 2^52 the truncation and the fraction left are exact, so comparing the fraction with
  // one half rounds as llround does; larger values, infinities and NaN take the library's word.
  if (!(std::fabs(x) < 4503599627370496.0)) return std::llround(x);
  const int64_t whole = static_cast<int64_t>(x);
  const double fraction = x - static_cast<double>(whole);
  return whole + (fraction >= 0.5 ? 1 : 0) - (fraction <= -0.5 ? 1 : 0);
}

uint64_t FnvFoldLowBytes(uint64_t hash, uint64_t bits, int width) {
  if (width < 8) bits &= (uint64_t{1} << (8 * width)) - 1;
  return FoldLowBytes(hash, bits, width);
}

uint64_t FnvFoldQuantized(uint64_t hash, const float* values, size_t count, double scale) {
  for (size_t i = 0; i < count; ++i) {
    const int64_t q = RoundHalfAwayFromZero(static_cast<double>(values[i]) * scale);
    hash = FoldLowBytes(hash, static_cast<uint64_t>(q), 8);
  }
  return hash;
}

}  // namespace qv
