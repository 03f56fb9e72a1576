#include "render/frame/RadixOrder.h"

#include <array>
#include <utility>

namespace qv {
namespace {

constexpr int kDigitBits = 11;
constexpr size_t kBuckets = size_t{1} << kDigitBits;
constexpr int kDigits = (64 + kDigitBits - 1) / kDigitBits;

uint32_t Digit(uint64_t key, int digit) {
  return static_cast<uint32_t>(key >> (digit * kDigitBits)) & static_cast<uint32_t>(kBuckets - 1);
}

}  // namespace

void RadixOrder(std::span<const uint64_t> keys, std::vector<uint32_t>& order, std::vector<uint32_t>& scratch) {
  const size_t n = keys.size();
  order.resize(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  if (n < 2) return;
  // Only digits where the keys differ need a pass: bits that are the same in every key.
  uint64_t all = ~uint64_t{0}, any = 0;
  for (uint64_t key : keys) {
    all &= key;
    any |= key;
  }
  const uint64_t varying = all ^ any;
  scratch.resize(n);
  std::array<uint32_t, kBuckets> counts;
  for (int digit = 0; digit < kDigits; ++digit) {
    if (Digit(varying, digit) == 0) continue;
    counts.fill(0);
    for (uint64_t key : keys) ++counts[Digit(key, digit)];
    uint32_t sum = 0;
    for (uint32_t& count : counts) sum += std::exchange(count, sum);
    for (uint32_t index : order) scratch[counts[Digit(keys[index], digit)]++] = index;
    order.swap(scratch);
  }
}

}  // namespace qv
