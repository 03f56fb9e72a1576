#include "render/frame/RadixOrder.h"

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

void RadixSortKeyed(std::vector<uint64_t>& items, std::vector<uint64_t>& scratch) {
  const std::size_t n = items.size();
  if (n < 2) return;
  // Every digit's counts in one pass over the items.
  std::array<std::array<uint32_t, kBuckets>, kDigits> counts{};
  for (const uint64_t item : items) {
    for (int digit = 0; digit < kDigits; ++digit) ++counts[digit][Digit(item, digit)];
  }
  scratch.resize(n);
  for (int digit = 0; digit < kDigits; ++digit) {
    std::array<uint32_t, kBuckets>& count = counts[digit];
    // A digit that every key shares leaves the order as it is.
    if (count[Digit(items[0], digit)] == n) continue;
    uint32_t sum = 0;
    for (uint32_t& c : count) sum += std::exchange(c, sum);
    for (const uint64_t item : items) scratch[count[Digit(item, digit)]++] = item;
    items.swap(scratch);
  }
}

}  // namespace qv
