// The per-frame order brought up to date from last frame's, against the radix sort of the same
// items: sizes about the 64-item blocks, ties, extreme keys, and starts that are right, nearly
// right (a camera that moved), far from right, or not a permutation of the items at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "render/frame/KeyedResort.h"
#include "render/frame/RadixOrder.h"

namespace qv {
namespace {

// Pins ResortKeyed to one path while in scope.
class PinnedPath {
 public:
  explicit PinnedPath(ResortPath path) { SetResortPath(path); }
  ~PinnedPath() { SetResortPath(WidestResortPath()); }
  PinnedPath(const PinnedPath&) = delete;
  PinnedPath& operator=(const PinnedPath&) = delete;
};

std::vector<uint64_t> Items(const std::vector<uint32_t>& keys) {
  std::vector<uint64_t> items;
  for (size_t i = 0; i < keys.size(); ++i) items.push_back(uint64_t{keys[i]} << 32 | i);
  return items;
}

std::vector<uint64_t> RadixSorted(const std::vector<uint64_t>& items) {
  std::vector<uint64_t> sorted, scratch;
  RadixSortKeyed(items, sorted, scratch);
  return sorted;
}

// A particle frame's draw keys for 64 x (n / 64) emitters on a grid, seen from a camera circling
// it: every other one additive, the rest sorted far to near.
std::vector<uint32_t> GridKeys(size_t n, float degrees) {
  const float angle = degrees * 0.0174533f;
  const float x = 32.0f + 40.0f * std::cos(angle), z = 32.0f + 40.0f * std::sin(angle);
  std::vector<uint32_t> keys(n);
  for (size_t i = 0; i < n; ++i) {
    const float dx = static_cast<float>(i % 64) - x, dz = static_cast<float>(i / 64) - z;
    const float distance2 = dx * dx + 4.0f + dz * dz;
    keys[i] = uint32_t{i % 2 == 0} << 31 | (~std::bit_cast<uint32_t>(distance2) & 0x7FFFFFFFu);
  }
  return keys;
}

struct KeySet {
  std::string what;
  std::vector<uint32_t> keys;
};

std::vector<KeySet> KeySets() {
  std::mt19937 random(11);
  std::vector<KeySet> sets;
  for (const size_t n : {0, 1, 2, 15, 16, 17, 63, 64, 65, 127, 128, 129, 1000, 4096, 16384}) {
    const std::string size = " of " + std::to_string(n);
    std::vector<uint32_t> randomKeys(n), equal(n, 7u), ties(n), descending(n), extremes(n);
    for (uint32_t& k : randomKeys) k = random();
    for (uint32_t& k : ties) k = random() % 4;
    for (size_t i = 0; i < n; ++i) descending[i] = static_cast<uint32_t>(n - i);
    // The largest and smallest keys, both sides of the blend bit, and an infinite (or NaN)
    // distance's key.
    const uint32_t edges[] = {0u, ~0u, 0x7FFFFFFFu, 0x80000000u, 0x007FFFFFu, 0x807FFFFFu};
    for (uint32_t& k : extremes) k = edges[random() % 6];
    sets.push_back({"random" + size, randomKeys});
    sets.push_back({"all equal" + size, equal});
    sets.push_back({"many ties" + size, ties});
    sets.push_back({"descending" + size, descending});
    sets.push_back({"extremes" + size, extremes});
  }
  sets.push_back({"a grid's draw keys", GridKeys(4096, 1.0f)});
  return sets;
}

struct Start {
  std::string what;
  std::vector<uint64_t> order;
  bool near;   // each item's index once, at most a few blocks from its place
  bool named;  // each item's index once
};

std::vector<Start> Starts(const std::vector<uint64_t>& items) {
  std::mt19937 random(static_cast<uint32_t>(items.size()));
  const std::vector<uint64_t> sorted = RadixSorted(items);
  // Pairs up to 100 apart swapped, no item moved twice.
  std::vector<uint64_t> near = sorted;
  for (size_t i = 0; i + 1 < near.size();) {
    const size_t j = std::min(near.size() - 1, i + 1 + random() % 100);
    std::swap(near[i], near[j]);
    i = j + 1 + random() % 8;
  }
  const std::vector<uint64_t> reversed(sorted.rbegin(), sorted.rend());
  std::vector<uint64_t> shuffled = items, outside = items, twice = items, shorter = items;
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  if (!items.empty()) {
    outside[items.size() / 2] = items.size();  // last frame had more items
    twice[items.size() - 1] = 0;
    shorter.pop_back();
  }
  return {{"sorted", sorted, true, true},
          {"nearly sorted", near, true, true},
          {"index order", items, false, true},
          {"reversed", reversed, false, true},
          {"shuffled", shuffled, false, true},
          {"an index past the items", outside, false, items.empty()},
          {"an index twice", twice, false, items.size() < 2},
          {"one fewer", shorter, false, items.empty()}};
}

TEST(ResortKeyed, GivesTheRadixSortsOrderFromAnyStart) {
  for (const ResortPath path : {ResortPath::kRadix, WidestResortPath()}) {
    const PinnedPath pinned(path);
    std::vector<uint64_t> scratch;
    for (const KeySet& set : KeySets()) {
      const std::vector<uint64_t> items = Items(set.keys);
      const std::vector<uint64_t> expected = RadixSorted(items);
      for (Start& start : Starts(items)) {
        ResortKeyed(items, start.order, scratch);
        ASSERT_EQ(start.order, expected) << set.what << " from " << start.what
                                         << (path == ResortPath::kRadix ? ", radix" : "");
      }
    }
  }
}

TEST(ResortKeyed, TheWidePathFinishesANearStartItselfAndNoOtherWrongly) {
  if (WidestResortPath() != ResortPath::kWideBlocks) GTEST_SKIP() << "no AVX-512F";
  for (const KeySet& set : KeySets()) {
    const std::vector<uint64_t> items = Items(set.keys);
    const std::vector<uint64_t> expected = RadixSorted(items);
    for (Start& start : Starts(items)) {
      const bool finished = ResortKeyedWide(items, start.order);
      const std::string what = set.what + " from " + start.what;
      if (start.near) {
        EXPECT_TRUE(finished) << what;
      }
      if (!start.named) {
        EXPECT_FALSE(finished) << what;
      }
      // Far starts are left after a few merging turns (a reversed one of many blocks always).
      if (start.what == "reversed" && items.size() >= 1024) {
        EXPECT_FALSE(finished) << what;
      }
      if (finished) {
        EXPECT_EQ(start.order, expected) << what;
      }
    }
  }
  // A camera that moved round a grid of 4096 emitters: last frame's order is near.
  const std::vector<uint64_t> last = RadixSorted(Items(GridKeys(4096, 0.0f)));
  for (const float degrees : {1.0f, 3.0f}) {
    const std::vector<uint64_t> items = Items(GridKeys(4096, degrees));
    std::vector<uint64_t> order = last;
    ASSERT_TRUE(ResortKeyedWide(items, order)) << degrees;
    EXPECT_EQ(order, RadixSorted(items)) << degrees;
  }
}

}  // namespace
}  // namespace qv
