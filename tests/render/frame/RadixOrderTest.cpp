// The stable keyed sort the per-frame orders use, against std::stable_sort on key sets where a
// radix sort goes wrong: ties, a single differing bit at a digit's edge or at the top, digits
// that every key shares, and many keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "render/frame/RadixOrder.h"

namespace qv {
namespace {

std::vector<uint32_t> StableOrder(const std::vector<uint32_t>& keys) {
  std::vector<uint32_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  return order;
}

TEST(RadixSortKeyed, MatchesAStableSort) {
  std::mt19937 random(7);
  std::vector<uint32_t> many(5000), fewValues(3000), highOnly(100), lastDigit(700), frame(4096), crowded(70000);
  for (uint32_t& k : many) k = random();
  for (uint32_t& k : fewValues) k = (random() % 4) << 11 | 0xABCu;  // ties over one varying digit
  for (uint32_t& k : highOnly) k = (random() & 1) << 31;
  for (uint32_t& k : lastDigit) k = (random() % 1024) << 22 | 5u;  // the last digit is 10 bits
  // A particle frame's draw keys: a blend bit above inverted squared distances, some repeated.
  for (uint32_t& k : frame) {
    const float distance = 1.0f + static_cast<float>(random() % 6000) * 0.01f;
    k = (random() % 8 == 0) << 31 | (~std::bit_cast<uint32_t>(distance * distance) & 0x7FFFFFFFu);
  }
  // Counts past 16 bits in a bucket of every digit, with others between.
  for (uint32_t& k : crowded) k = random() % 16 == 0 ? random() : 0x12345678u;
  const struct {
    const char* what;
    std::vector<uint32_t> keys;
  } rows[] = {
      {"none", {}},
      {"one", {42}},
      {"all equal", {9, 9, 9, 9}},
      {"descending", {5, 4, 3, 2, 1, 0}},
      {"a digit's edge", {1u << 11, (1u << 11) - 1, 1u << 10, 0, 1u << 22, (1u << 22) - 1}},
      {"the top bit", {1u << 31, 0, ~0u, 1u << 30}},
      {"random", many},
      {"many ties", fewValues},
      {"only the top bit varies", highOnly},
      {"only the last digit varies", lastDigit},
      {"a frame's draw keys", frame},
      {"a crowded bucket", crowded},
  };
  std::vector<uint64_t> items, sorted, scratch;
  for (const auto& row : rows) {
    items.clear();
    for (size_t i = 0; i < row.keys.size(); ++i) items.push_back(uint64_t{row.keys[i]} << 32 | i);
    const std::vector<uint64_t> given = items;
    RadixSortKeyed(items, sorted, scratch);
    std::vector<uint32_t> order;
    for (const uint64_t item : sorted) order.push_back(static_cast<uint32_t>(item));
    EXPECT_EQ(order, StableOrder(row.keys)) << row.what;
    EXPECT_EQ(items, given) << row.what << ": the input stays as it was";
  }
}

}  // namespace
}  // namespace qv
