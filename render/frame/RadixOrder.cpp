#include "render/frame/RadixOrder.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace qv {
namespace {

constexpr int kDigitBits = 11;
constexpr uint32_t kBuckets = uint32_t{1} << kDigitBits;
constexpr int kDigits = (32 + kDigitBits - 1) / kDigitBits;

uint32_t Digit(uint64_t item, int digit) {
  return static_cast<uint32_t>(item >> (32 + digit * kDigitBits)) & (kBuckets - 1);
}

}  // namespace

void RadixSortKeyed(std::span<const uint64_t> items, std::vector<uint64_t>& sorted, std::vector<uint64_t>& scratch) {
  const std::size_t n = items.size();
  sorted.resize(n);
  if (n < 2) {
    std::copy(items.begin(), items.end(), sorted.begin());
    return;
  }
  // Every digit's counts in one pass over the items.
  std::array<std::array<uint32_t, kBuckets>, kDigits> counts{};
  for (const uint64_t item : items) {
    static_assert(kDigits == 3);
    ++counts[0][Digit(item, 0)];
    ++counts[1][Digit(item, 1)];
    ++counts[2][Digit(item, 2)];
  }
  // A digit that every key shares leaves the order as it is.
  bool pass[kDigits];
  int passes = 0;
  for (int digit = 0; digit < kDigits; ++digit) {
    pass[digit] = counts[digit][Digit(items[0], digit)] != n;
    passes += pass[digit];
  }
  if (passes == 0) {
    std::copy(items.begin(), items.end(), sorted.begin());
    return;
  }
  scratch.resize(n);
  // The passes alternate between the two vectors and end in `sorted`; the first reads `items`.
  std::span<const uint64_t> from = items;
  for (int digit = 0; digit < kDigits; ++digit) {
    if (!pass[digit]) continue;
    std::array<uint32_t, kBuckets>& count = counts[digit];
    uint32_t sum = 0;
    for (uint32_t& c : count) sum += std::exchange(c, sum);
    std::vector<uint64_t>& to = --passes % 2 == 0 ? sorted : scratch;
    uint64_t* out = to.data();
#pragma GCC unroll 4
    for (const uint64_t item : from) out[count[Digit(item, digit)]++] = item;
    from = to;
  }
}

}  // namespace qv
