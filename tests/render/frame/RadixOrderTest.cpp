// The stable index sort the per-frame orders use, against std::stable_sort on key sets where a
// radix sort goes wrong: ties, a single differing bit at a digit's edge or at the top, digits
// that every key shares, and many keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "render/frame/RadixOrder.h"

namespace qv {
namespace {

std::vector<uint32_t> StableOrder(const std::vector<uint64_t>& keys) {
  std::vector<uint32_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  return order;
}

TEST(RadixOrder, MatchesAStableSort) {
  std::mt19937_64 random(7);
  std::vector<uint64_t> many(5000), fewValues(3000), highOnly(100);
  for (uint64_t& k : many) k = random();
  for (uint64_t& k : fewValues) k = (random() % 4) << 32 | 0xABCu;  // ties over one varying digit
  for (uint64_t& k : highOnly) k = (random() & 1) << 63;
  const struct {
    const char* what;
    std::vector<uint64_t> keys;
  } rows[] = {
      {"none", {}},
      {"one", {42}},
      {"all equal", {9, 9, 9, 9}},
      {"descending", {5, 4, 3, 2, 1, 0}},
      {"a digit's edge", {1ull << 11, (1ull << 11) - 1, 1ull << 10, 0}},
      {"the top bit", {1ull << 63, 0, ~0ull, 1ull << 62}},
      {"random", many},
      {"many ties", fewValues},
      {"only the top bit varies", highOnly},
  };
  std::vector<uint32_t> order, scratch;
  for (const auto& row : rows) {
    RadixOrder(row.keys, order, scratch);
    EXPECT_EQ(order, StableOrder(row.keys)) << row.what;
  }
}

}  // namespace
}  // namespace qv
