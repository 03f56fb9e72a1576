// The binned SAH build against a plain reference of the same rules (every node box, child index,
// count and the order list to the bit) over many kinds of input: the fast build must give the
// same trees the rules describe, whatever its inner layout.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <glm/common.hpp>

#include "app/core/WorkerPool.h"
#include "render/core/Bvh.h"
#include "render/core/BvhSplit.h"

namespace qv {
namespace {

// The reference: each step as the rules state it, with no care for speed. Primitives are read
// through the order list, every sweep candidate sums its bins afresh, and a child's box is the
// union of its bins (bins 0 up to the split on the left, 11 down past it on the right, each bin
// grown in primitive order) because that decides which zero a box keeps when -0 and +0 meet.
struct RefBox {
  glm::vec3 lo{std::numeric_limits<float>::infinity()};
  glm::vec3 hi{-std::numeric_limits<float>::infinity()};
  void Grow(glm::vec3 a, glm::vec3 b) {
    lo = glm::min(lo, a);
    hi = glm::max(hi, b);
  }
  double Area() const {
    const double x = std::max(double(hi.x) - double(lo.x), 0.0);
    const double y = std::max(double(hi.y) - double(lo.y), 0.0);
    const double z = std::max(double(hi.z) - double(lo.z), 0.0);
    return x * y + y * z + z * x;
  }
};

// Same contract as BuildBvh.
uint32_t Reference(std::vector<BvhNode>& nodes, std::vector<uint32_t>& order, const std::vector<glm::vec3>& mins,
                   const std::vector<glm::vec3>& maxs, uint32_t maxLeaf, uint32_t offset) {
  constexpr int kBins = 12;
  order.clear();
  const uint32_t n = static_cast<uint32_t>(mins.size());
  std::vector<glm::vec3> centroid(n);
  for (uint32_t i = 0; i < n; ++i) {
    order.push_back(i);
    centroid[i] = (mins[i] + maxs[i]) * 0.5f;
  }
  struct Task {
    uint32_t node, first, count;
    int depth;
    bool known;
    RefBox bounds;
  };
  const uint32_t root = static_cast<uint32_t>(nodes.size());
  nodes.push_back(BvhNode{});
  std::vector<Task> stack{{root, 0, n, 0, false, {}}};
  while (!stack.empty()) {
    Task t = stack.back();
    stack.pop_back();
    RefBox centroids;
    for (uint32_t i = t.first; i < t.first + t.count; ++i) {
      const uint32_t p = order[i];
      if (!t.known) t.bounds.Grow(mins[p], maxs[p]);
      centroids.Grow(centroid[p], centroid[p]);
    }
    const BvhNode leaf{t.bounds.lo, offset + t.first, t.bounds.hi, t.count};
    if (t.count <= maxLeaf || t.depth >= kMaxBvhDepth) {
      nodes[t.node] = leaf;
      continue;
    }
    auto binOf = [&](uint32_t p, int axis) {
      const float scale = kBins / (centroids.hi[axis] - centroids.lo[axis]);
      return std::min(kBins - 1, static_cast<int>((centroid[p][axis] - centroids.lo[axis]) * scale));
    };
    double best = std::numeric_limits<double>::infinity();
    int bestAxis = -1, bestBin = 0;
    RefBox bestLeft, bestRight;
    for (int axis = 0; axis < 3; ++axis) {
      if (!(centroids.hi[axis] - centroids.lo[axis] >= 1e-6f)) continue;
      RefBox bins[kBins];
      uint32_t counts[kBins] = {};
      for (uint32_t i = t.first; i < t.first + t.count; ++i) {
        const uint32_t p = order[i];
        const int k = binOf(p, axis);
        bins[k].Grow(mins[p], maxs[p]);
        ++counts[k];
      }
      for (int split = 0; split < kBins - 1; ++split) {
        RefBox left, right;
        uint32_t ln = 0, rn = 0;
        for (int k = 0; k <= split; ++k) {
          left.Grow(bins[k].lo, bins[k].hi);
          ln += counts[k];
        }
        for (int k = kBins - 1; k > split; --k) {
          right.Grow(bins[k].lo, bins[k].hi);
          rn += counts[k];
        }
        if (ln == 0 || rn == 0) continue;
        const double cost = ln * left.Area() + rn * right.Area();
        if (cost < best) {
          best = cost;
          bestAxis = axis;
          bestBin = split;
          bestLeft = left;
          bestRight = right;
        }
      }
    }
    if (bestAxis < 0 || (best >= t.count * t.bounds.Area() && t.count <= 4 * maxLeaf)) {
      nodes[t.node] = leaf;
      continue;
    }
    uint32_t lo = t.first, hi = t.first + t.count;
    while (lo < hi) {
      if (binOf(order[lo], bestAxis) <= bestBin) {
        ++lo;
      } else {
        std::swap(order[lo], order[--hi]);
      }
    }
    uint32_t leftCount = lo - t.first;
    bool known = true;
    if (leftCount == 0 || leftCount == t.count) {
      leftCount = t.count / 2;
      known = false;
    }
    const uint32_t left = static_cast<uint32_t>(nodes.size());
    nodes.push_back(BvhNode{});
    nodes.push_back(BvhNode{});
    nodes[t.node] = {t.bounds.lo, left, t.bounds.hi, 0};
    stack.push_back({left, t.first, leftCount, t.depth + 1, known, known ? bestLeft : RefBox{}});
    stack.push_back(
        {left + 1, t.first + leftCount, t.count - leftCount, t.depth + 1, known, known ? bestRight : RefBox{}});
  }
  return root;
}

struct Boxes {
  std::string name;
  std::vector<glm::vec3> mins, maxs;
  void Add(glm::vec3 lo, glm::vec3 hi) {
    mins.push_back(lo);
    maxs.push_back(hi);
  }
};

// Inputs chosen for what they do to the build: splits everywhere, no split at all, axes without
// extent, ties between bins and axes, degenerate and very large boxes, mixed zero signs, and a
// tree that reaches the depth limit.
std::vector<Boxes> Distributions() {
  std::vector<Boxes> all;
  std::mt19937 random(11);
  auto uniform = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(random); };
  auto point = [&](float range) {
    return glm::vec3(uniform(-range, range), uniform(-range, range), uniform(-range, range));
  };
  auto add = [&](std::string name, int n, auto make) {
    Boxes boxes{std::move(name), {}, {}};
    for (int i = 0; i < n; ++i) make(boxes, i);
    all.push_back(std::move(boxes));
  };
  for (int n = 0; n <= 9; ++n) {
    add("tiny " + std::to_string(n), n, [&](Boxes& b, int) {
      const glm::vec3 p = point(10.0f);
      b.Add(p, p + glm::vec3(uniform(0.0f, 3.0f)));
    });
  }
  add("random boxes", 20000, [&](Boxes& b, int) {
    const glm::vec3 p = point(100.0f);
    b.Add(p, p + glm::vec3(uniform(0.0f, 4.0f), uniform(0.0f, 4.0f), uniform(0.0f, 4.0f)));
  });
  add("random triangles", 20000, [&](Boxes& b, int) {
    const glm::vec3 p = point(500.0f);
    const glm::vec3 c0 = p + point(0.5f), c1 = p + point(0.5f), c2 = p + point(0.5f);
    b.Add(glm::min(c0, glm::min(c1, c2)), glm::max(c0, glm::max(c1, c2)));
  });
  add("all centroids equal", 300, [&](Boxes& b, int) {
    const glm::vec3 half(uniform(0.0f, 2.0f), uniform(0.0f, 2.0f), uniform(0.0f, 2.0f));
    b.Add(glm::vec3(3.0f) - half, glm::vec3(3.0f) + half);
  });
  add("identical boxes", 100, [&](Boxes& b, int) { b.Add(glm::vec3(-1.0f), glm::vec3(1.0f)); });
  add("flat on z", 5000, [&](Boxes& b, int) {
    const glm::vec3 p(uniform(-50.0f, 50.0f), uniform(-50.0f, 50.0f), 2.0f);
    b.Add(p, p + glm::vec3(uniform(0.0f, 1.0f), uniform(0.0f, 1.0f), 0.0f));
  });
  add("a line along y", 3000, [&](Boxes& b, int) {
    const glm::vec3 p(0.0f, uniform(-50.0f, 50.0f), 0.0f);
    b.Add(p, p + glm::vec3(0.0f, uniform(0.0f, 1.0f), 0.0f));
  });
  add("two clusters", 6000, [&](Boxes& b, int i) {
    const glm::vec3 p = point(1.0f) + glm::vec3(i % 2 ? 1000.0f : -1000.0f, 0.0f, 0.0f);
    b.Add(p, p + glm::vec3(0.1f));
  });
  add("sorted along x", 8000, [&](Boxes& b, int i) {
    const glm::vec3 p(i * 0.25f, uniform(-1.0f, 1.0f), uniform(-1.0f, 1.0f));
    b.Add(p, p + glm::vec3(0.5f));
  });
  add("grid with ties", 4096, [&](Boxes& b, int i) {
    const glm::vec3 p(float(i % 16), float((i / 16) % 16), float(i / 256));
    b.Add(p, p + glm::vec3(1.0f));
  });
  add("duplicates", 4000, [&](Boxes& b, int i) {
    const glm::vec3 p(float(i % 7), float(i % 5), float(i % 3));
    b.Add(p, p + glm::vec3(0.5f));
  });
  add("points", 5000, [&](Boxes& b, int) {
    const glm::vec3 p = point(20.0f);
    b.Add(p, p);
  });
  add("mixed sizes", 5000, [&](Boxes& b, int i) {
    const glm::vec3 p = point(100.0f);
    b.Add(p, p + glm::vec3(i % 50 == 0 ? 80.0f : 0.2f));
  });
  add("zeros of both signs", 4000, [&](Boxes& b, int i) {
    const float z = (i * 7919) % 3 == 0 ? -0.0f : 0.0f;
    const float lo = random() % 2 ? -0.0f : 0.0f;
    glm::vec3 p = point(10.0f);
    if (i % 2) p.x = z;
    if (i % 3) p.y = lo;
    glm::vec3 q = p + glm::vec3(uniform(0.0f, 1.0f));
    if (i % 5 == 0) q.z = z;
    b.Add(glm::min(p, q), glm::max(p, q));
  });
  // A root whose box is all zeros on x and y: which zero each side keeps is the first box's.
  for (int n : {3, 7}) {
    add("zeros of both signs at the root " + std::to_string(n), n, [&](Boxes& b, int i) {
      const float x = i == 0 ? -0.0f : 0.0f, y = i == 0 ? 0.0f : -0.0f;
      b.Add({x, y, uniform(0.0f, 1.0f)}, {-x, -y, 2.0f});
    });
  }
  add("huge coordinates", 3000, [&](Boxes& b, int) {
    const glm::vec3 p = point(1e19f);
    b.Add(p, p + glm::vec3(1e17f));
  });
  add("exponentially spaced", 120, [&](Boxes& b, int i) {
    const float x = std::pow(1.6f, static_cast<float>(i % 100));
    b.Add({x, 0, 0}, {x * 1.01f, x * 0.01f, x * 0.01f});
  });
  // Bins empty between the two ends, and splits that fall in the last bins of an axis.
  add("one far outlier", 501, [&](Boxes& b, int i) {
    const glm::vec3 p = i == 500 ? glm::vec3(1000.0f, 0.0f, 0.0f) : point(1.0f);
    b.Add(p, p + glm::vec3(0.1f));
  });
  add("more in each next bin", 650, [&](Boxes& b, int i) {
    int bin = 0;
    while (i >= (bin + 1) * (bin + 2) * (2 * bin + 3) / 6) ++bin;  // bin k holds (k + 1)^2 boxes
    const glm::vec3 p(float(bin) + uniform(0.0f, 1.0f), uniform(-1.0f, 1.0f), uniform(-1.0f, 1.0f));
    b.Add(p, p + glm::vec3(0.05f));
  });
  add("clustered at many scales", 10000, [&](Boxes& b, int i) {
    const float scale = std::pow(10.0f, static_cast<float>(i % 6) - 2.0f);
    const glm::vec3 p = point(1.0f) * scale + glm::vec3(float(i % 4) * 30.0f);
    b.Add(p, p + glm::vec3(scale * 0.01f));
  });
  return all;
}

// One build, its lists and root, for comparing the two.
struct Lists {
  std::vector<BvhNode> nodes;
  std::vector<uint32_t> order;
  uint32_t root = 0;
};

void ExpectSame(const Lists& want, const Lists& got, const std::string& what) {
  EXPECT_EQ(got.root, want.root) << what;
  ASSERT_EQ(got.nodes.size(), want.nodes.size()) << what;
  ASSERT_EQ(got.order, want.order) << what;
  for (size_t i = 0; i < got.nodes.size(); ++i) {
    const BvhNode &g = got.nodes[i], &w = want.nodes[i];
    ASSERT_EQ(std::memcmp(&g, &w, sizeof(BvhNode)), 0)
        << what << ": node " << i << " is (" << g.bmin.x << " " << g.bmin.y << " " << g.bmin.z << ") " << g.leftFirst
        << " " << g.count << ", want (" << w.bmin.x << " " << w.bmin.y << " " << w.bmin.z << ") " << w.leftFirst << " "
        << w.count;
  }
}

// Every split search the processor runs: the widest is what the builds use, the two-lane one
// what the others run.
std::vector<BvhSplitLanes> SplitLanes() {
  std::vector<BvhSplitLanes> lanes{BvhSplitLanes::kTwo};
  if (WidestBvhSplitLanes() == BvhSplitLanes::kEight) lanes.push_back(BvhSplitLanes::kEight);
  return lanes;
}

std::string NameOf(BvhSplitLanes lanes) { return lanes == BvhSplitLanes::kTwo ? "two lanes" : "eight lanes"; }

// Builds within its scope use the given split search.
struct PinnedLanes {
  explicit PinnedLanes(BvhSplitLanes lanes) { SetBvhSplitLanes(lanes); }
  ~PinnedLanes() { SetBvhSplitLanes(WidestBvhSplitLanes()); }
};

TEST(BuildBvh, GivesTheReferenceTreeToTheBitOnEveryDistribution) {
  const std::vector<Boxes> distributions = Distributions();
  for (BvhSplitLanes lanes : SplitLanes()) {
    const PinnedLanes pinned(lanes);
    for (const Boxes& boxes : distributions) {
      for (uint32_t maxLeaf : {1u, 2u, 4u}) {
        for (uint32_t offset : {0u, 1000u}) {
          const std::string what = boxes.name + ", maxLeaf " + std::to_string(maxLeaf) + ", offset " +
                                   std::to_string(offset) + ", " + NameOf(lanes);
          // Appended after nodes already there, as the mesh trees are.
          const size_t before = offset ? 5 : 0;
          Lists want{std::vector<BvhNode>(before), {}, 0}, got{std::vector<BvhNode>(before), {7, 7, 7}, 0};
          want.root = Reference(want.nodes, want.order, boxes.mins, boxes.maxs, maxLeaf, offset);
          got.root = BuildBvh(got.nodes, got.order, boxes.mins, boxes.maxs, maxLeaf, offset);  // order replaced whole
          ExpectSame(want, got, what);
        }
      }
    }
  }
}

TEST(BuildBvh, RepeatedBuildsIntoTheSameListsMatchFreshOnes) {
  // Large and small builds one after the other through the same lists: nothing of an earlier
  // build may leak into a later one.
  Lists got;
  for (const Boxes& boxes : Distributions()) {
    got.nodes.clear();
    got.root = BuildBvh(got.nodes, got.order, boxes.mins, boxes.maxs, 4, 0);
    Lists want;
    want.root = Reference(want.nodes, want.order, boxes.mins, boxes.maxs, 4, 0);
    ExpectSame(want, got, boxes.name);
  }
}

TEST(BuildBvh, ALargeBuildMatchesTheReference) {
  // Big enough for the buffers that ask for large pages.
  std::mt19937 random(5);
  std::uniform_real_distribution<float> at(-300.0f, 300.0f), size(0.0f, 1.0f);
  std::vector<glm::vec3> mins, maxs;
  for (int i = 0; i < 200000; ++i) {
    const glm::vec3 lo(at(random), at(random), at(random));
    mins.push_back(lo);
    maxs.push_back(lo + glm::vec3(size(random), size(random), size(random)));
  }
  Lists want;
  want.root = Reference(want.nodes, want.order, mins, maxs, 4, 0);
  for (BvhSplitLanes lanes : SplitLanes()) {
    const PinnedLanes pinned(lanes);
    Lists got;
    got.root = BuildBvh(got.nodes, got.order, mins, maxs, 4, 0);
    ExpectSame(want, got, "200,000 boxes, " + NameOf(lanes));
  }
}

TEST(BuildBvh, SubtreesBuiltOnThePoolGiveTheSameTreeAsOneThread) {
  // Big enough for the pool: the subtrees are built apart and spliced in where one thread puts
  // them. Inputs whose subtrees differ widely in size and depth, ties, and none to split at all.
  std::mt19937 random(9);
  auto uniform = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(random); };
  std::vector<Boxes> inputs;
  auto add = [&](std::string name, int n, auto make) {
    Boxes boxes{std::move(name), {}, {}};
    for (int i = 0; i < n; ++i) make(boxes, i);
    inputs.push_back(std::move(boxes));
  };
  add("random boxes", 120000, [&](Boxes& b, int) {
    const glm::vec3 p(uniform(-300.0f, 300.0f), uniform(-300.0f, 300.0f), uniform(-300.0f, 300.0f));
    b.Add(p, p + glm::vec3(uniform(0.0f, 2.0f), uniform(0.0f, 2.0f), uniform(0.0f, 2.0f)));
  });
  add("clusters of many sizes", 90000, [&](Boxes& b, int i) {
    const float scale = std::pow(10.0f, static_cast<float>(i % 5) - 2.0f);
    const glm::vec3 p = glm::vec3(uniform(-1.0f, 1.0f), uniform(-1.0f, 1.0f), uniform(-1.0f, 1.0f)) * scale +
                        glm::vec3(float(i % 7) * 40.0f, 0.0f, float(i % 3) * 25.0f);
    b.Add(p, p + glm::vec3(scale * 0.02f));
  });
  add("grid with ties", 64000, [&](Boxes& b, int i) {
    const glm::vec3 p(float(i % 40), float((i / 40) % 40), float(i / 1600));
    b.Add(p, p + glm::vec3(1.0f));
  });
  add("exponentially spaced", 60000, [&](Boxes& b, int i) {
    const float x = std::pow(1.6f, static_cast<float>(i % 100));
    b.Add({x, 0, 0}, {x * 1.01f, x * 0.01f, x * 0.01f});
  });
  add("identical boxes", 50000, [&](Boxes& b, int) { b.Add(glm::vec3(-1.0f), glm::vec3(1.0f)); });
  // The root splits off a handful of boxes: a small child among the subtrees left to the pool.
  add("a few far outliers", 60006, [&](Boxes& b, int i) {
    const glm::vec3 p = i < 6 ? glm::vec3(10000.0f + float(i), uniform(0.0f, 3.0f), 0.0f)
                              : glm::vec3(uniform(-1.0f, 1.0f), uniform(-1.0f, 1.0f), uniform(-1.0f, 1.0f));
    b.Add(p, p + glm::vec3(0.01f));
  });
  WorkerPool pool(3, true), disabled(2, false);
  for (const Boxes& boxes : inputs) {
    for (uint32_t maxLeaf : {1u, 4u}) {
      const std::string what = boxes.name + ", maxLeaf " + std::to_string(maxLeaf);
      Lists want{std::vector<BvhNode>(3), {}, 0}, got{std::vector<BvhNode>(3), {}, 0};
      want.root = BuildBvh(want.nodes, want.order, boxes.mins, boxes.maxs, maxLeaf, 500);
      got.root = BuildBvh(got.nodes, got.order, boxes.mins, boxes.maxs, maxLeaf, 500, &pool);
      ExpectSame(want, got, what);
      Lists alone{std::vector<BvhNode>(3), {}, 0};
      alone.root = BuildBvh(alone.nodes, alone.order, boxes.mins, boxes.maxs, maxLeaf, 500, &disabled);
      ExpectSame(want, alone, what + ", disabled pool");
    }
  }
  Lists reference;
  reference.root = Reference(reference.nodes, reference.order, inputs[0].mins, inputs[0].maxs, 4, 0);
  Lists got;
  got.root = BuildBvh(got.nodes, got.order, inputs[0].mins, inputs[0].maxs, 4, 0, &pool);
  ExpectSame(reference, got, "random boxes against the reference");
}

// The x, y and z of a box corner as bits, which tell -0 from +0.
std::vector<uint32_t> XyzBits(__m128 v) {
  alignas(16) uint32_t words[4];
  _mm_store_ps(reinterpret_cast<float*>(words), v);
  return std::vector<uint32_t>(words, words + 3);
}

// The primitives a split puts on its left, summed from its axis's bins.
uint32_t LeftCountOf(const bvh::Bins& bins, const bvh::Split& split) {
  uint32_t count = 0;
  for (int k = 0; k <= split.bin; ++k) count += bins.Count(split.axis, k);
  return count;
}

// A bin's maximum as the wide bins keep it, negated, and back.
__m128 Negated(__m128 v) { return _mm_xor_ps(v, _mm_set1_ps(-0.0f)); }

// The bins in the wide binning's form. Lanes 12-15 of the counts, which the wide binning leaves
// as they come, get `unused`.
bvh::WideBins WideBinsOf(const bvh::Bins& bins, uint32_t unused) {
  bvh::WideBins wide;
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k < bvh::kBins; ++k) {
      _mm_store_ps(wide.rows[a][k], bins.lo[a][k]);
      _mm_store_ps(wide.rows[a][k] + 4, Negated(bins.hi[a][k]));
      wide.counts[a][k] = bins.Count(a, k);
    }
    for (int k = bvh::kBins; k < 16; ++k) wide.counts[a][k] = unused;
  }
  return wide;
}

TEST(BvhSplitSearch, EightLanesPickTheSplitAndBoxesOfTwo) {
  // The wide search only runs on nodes of more than a few primitives in a build; here it gets bins
  // of every shape directly: empty, one, all bins filled, splits in each third of the lanes,
  // ties, mixed zeros, axes left out.
  if (WidestBvhSplitLanes() != BvhSplitLanes::kEight) GTEST_SKIP() << "the processor has no eight-lane path";
  std::mt19937 random(17);
  const auto uniform = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(random); };
  for (int round = 0; round < 20000; ++round) {
    bvh::Bins bins;
    const int shape = round % 8;
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k < bvh::kBins; ++k) {
        // Shape 0: one bin filled; 1: every bin; 2: the last four only; 3: ties (the same box
        // everywhere); 4: zeros of both signs; 5-7: a random share of the bins.
        const bool filled = shape == 0   ? k == round % bvh::kBins
                            : shape == 1 ? true
                            : shape == 2 ? k >= 8
                            : shape == 3 ? k % 2 == 0
                                         : random() % (shape == 4 ? 2 : shape) == 0;
        bins.counts[a][k][0] = filled ? 1 + static_cast<uint32_t>(random() % (shape == 3 ? 1 : 40)) : 0;
        if (!filled) {
          bins.lo[a][k] = _mm_set1_ps(std::numeric_limits<float>::infinity());
          bins.hi[a][k] = _mm_set1_ps(-std::numeric_limits<float>::infinity());
          continue;
        }
        glm::vec3 lo, hi;
        if (shape == 3) {
          lo = glm::vec3(-1.0f), hi = glm::vec3(1.0f);
        } else if (shape == 4) {
          const auto zero = [&] { return random() % 2 ? -0.0f : 0.0f; };
          lo = glm::vec3(zero(), uniform(-1.0f, 0.0f), zero());
          hi = glm::vec3(zero(), zero(), uniform(0.0f, 1.0f));
        } else {
          lo = glm::vec3(uniform(-50.0f, 50.0f), uniform(-50.0f, 50.0f), uniform(-50.0f, 50.0f));
          hi = lo + glm::vec3(uniform(0.0f, 20.0f), uniform(0.0f, 20.0f), uniform(0.0f, 20.0f));
        }
        bins.lo[a][k] = _mm_setr_ps(lo.x, lo.y, lo.z, 0.0f);
        bins.hi[a][k] = _mm_setr_ps(hi.x, hi.y, hi.z, 0.0f);
      }
    }
    const int usableAxes = round % 17 == 0 ? static_cast<int>(random() % 8) : 7;
    const bvh::Split two = bvh::FindSplit(bins, usableAxes);
    const bvh::Split eight = bvh::FindSplitWide(WideBinsOf(bins, static_cast<uint32_t>(random())), usableAxes);
    const std::string what = "round " + std::to_string(round);
    ASSERT_EQ(eight.axis, two.axis) << what;
    if (two.axis < 0) continue;
    ASSERT_EQ(eight.bin, two.bin) << what;
    ASSERT_EQ(eight.cost, two.cost) << what;
    ASSERT_EQ(two.leftCount, LeftCountOf(bins, two)) << what;
    ASSERT_EQ(eight.leftCount, two.leftCount) << what;
    ASSERT_EQ(XyzBits(eight.left.lo), XyzBits(two.left.lo)) << what;
    ASSERT_EQ(XyzBits(eight.left.hi), XyzBits(two.left.hi)) << what;
    ASSERT_EQ(XyzBits(eight.right.lo), XyzBits(two.right.lo)) << what;
    ASSERT_EQ(XyzBits(eight.right.hi), XyzBits(two.right.hi)) << what;
  }
}

// A node's bins as the build fills them for the two-lane search: the centroid box's low and scale
// as a build step takes them, then each primitive into one bin per axis, in order.
struct BinnedNode {
  bvh::Bins bins;
  std::vector<uint32_t> codes;
  int usableAxes = 0;
  __m128 low, scale;
};

BinnedNode BinNode(const std::vector<bvh::Prim>& prims) {
  BinnedNode node;
  bvh::Box centroids;
  for (const bvh::Prim& q : prims) {
    const __m128 c = _mm_mul_ps(_mm_add_ps(_mm_load_ps(q.lo), _mm_load_ps(q.hi)), _mm_set1_ps(0.5f));
    centroids.Grow(c, c);
  }
  const __m128 extent = _mm_sub_ps(centroids.hi, centroids.lo);
  // The fourth lane, the rows' ids, never gets a scale.
  const __m128 usable =
      _mm_and_ps(_mm_cmpge_ps(extent, _mm_set1_ps(1e-6f)), _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0)));
  node.low = centroids.lo;
  node.scale = _mm_and_ps(usable, _mm_div_ps(_mm_set1_ps(float(bvh::kBins)), extent));
  node.usableAxes = _mm_movemask_ps(usable);
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k < bvh::kBins; ++k) {
      node.bins.lo[a][k] = _mm_set1_ps(std::numeric_limits<float>::infinity());
      node.bins.hi[a][k] = _mm_set1_ps(-std::numeric_limits<float>::infinity());
      node.bins.counts[a][k][0] = 0;
    }
  }
  for (const bvh::Prim& q : prims) {
    const __m128 lo = _mm_load_ps(q.lo), hi = _mm_load_ps(q.hi);
    const __m128 c = _mm_mul_ps(_mm_add_ps(lo, hi), _mm_set1_ps(0.5f));
    alignas(16) int32_t bin[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(bin),
                    _mm_cvttps_epi32(_mm_min_ps(_mm_mul_ps(_mm_sub_ps(c, node.low), node.scale),
                                                _mm_set1_ps(float(bvh::kBins - 1)))));
    for (int a = 0; a < 3; ++a) {
      node.bins.lo[a][bin[a]] = _mm_min_ps(lo, node.bins.lo[a][bin[a]]);
      node.bins.hi[a][bin[a]] = _mm_max_ps(hi, node.bins.hi[a][bin[a]]);
      ++node.bins.counts[a][bin[a]][0];
    }
    node.codes.push_back(uint32_t(bin[0]) << 4 | uint32_t(bin[1]) << 12 | uint32_t(bin[2]) << 20);
  }
  return node;
}

// `n` primitives of one of eight shapes, for comparing a wide path with the plain rule:
// 0: random; 1: coincident centroids; 2: flat on y; 3: zeros of both signs; 4: a grid with
// ties; 5: NaN components; 6: huge coordinates; 7: two points, the others on one.
std::vector<bvh::Prim> ShapedPrims(int shape, uint32_t n, std::mt19937& random) {
  const auto uniform = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(random); };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<bvh::Prim> prims(n);
  for (uint32_t i = 0; i < n; ++i) {
    glm::vec3 lo, hi;
    switch (shape) {
      case 1: {
        const glm::vec3 half(uniform(0.0f, 2.0f), uniform(0.0f, 2.0f), uniform(0.0f, 2.0f));
        lo = glm::vec3(1.0f) - half, hi = glm::vec3(1.0f) + half;
        break;
      }
      case 3: {
        const auto zero = [&] { return random() % 2 ? -0.0f : 0.0f; };
        lo = glm::vec3(zero(), uniform(-1.0f, 0.0f), zero());
        hi = glm::vec3(random() % 3 ? zero() : uniform(0.0f, 1.0f), zero(), uniform(0.0f, 1.0f));
        if (random() % 2) lo.x = uniform(-1.0f, 0.0f);
        break;
      }
      case 4:
        lo = glm::vec3(float(random() % 3), float(random() % 2), float(random() % 4));
        hi = lo + glm::vec3(1.0f);
        break;
      case 6:
        lo = glm::vec3(uniform(-3e38f, 3e38f), uniform(-1e30f, 1e30f), uniform(-1.0f, 1.0f));
        hi = lo + glm::vec3(1e37f, 1e29f, 0.5f);
        break;
      case 7:
        lo = i % 3 ? glm::vec3(4.0f) : glm::vec3(uniform(0.0f, 8.0f));
        hi = lo;
        break;
      default:
        lo = glm::vec3(uniform(-50.0f, 50.0f), uniform(-50.0f, 50.0f), uniform(-50.0f, 50.0f));
        hi = lo + glm::vec3(uniform(0.0f, 20.0f), uniform(0.0f, 20.0f), uniform(0.0f, 20.0f));
    }
    if (shape == 2) lo.y = hi.y = 7.0f;
    if (shape == 5) {
      for (int c = 0; c < 3; ++c) {
        if (random() % 4 == 0) lo[c] = nan;
        if (random() % 4 == 0) hi[c] = nan;
      }
    }
    const uint32_t id = 0xabcd0000u + 0x10001u * i;  // as a build's rows carry it
    prims[i] = {{lo.x, lo.y, lo.z, bvh::IdLow(id)}, {hi.x, hi.y, hi.z, bvh::IdHigh(id)}};
  }
  return prims;
}

TEST(BvhBinning, WideBinsAndCodesAreThePlainOnes) {
  // The binning of larger nodes against the plain one: every bin's box to the bit (the zeros it
  // keeps included), its count, and the codes. Counts up to five runs of codes cover every length
  // of a last run and of its last one to three primitives; no code is written past the node.
  if (WidestBvhSplitLanes() != BvhSplitLanes::kEight) GTEST_SKIP() << "the processor has no eight-lane path";
  std::mt19937 random(29);
  for (int round = 0; round < 3 * 8 * 150; ++round) {
    const uint32_t n = 1 + round % 150;
    const int shape = (round / 150) % 8;
    const std::vector<bvh::Prim> prims = ShapedPrims(shape, n, random);
    const BinnedNode want = BinNode(prims);
    std::vector<uint32_t> codes(n + 4, 0xdeadbeef);
    bvh::WideBins got;
    bvh::BinPrimitivesWide(prims.data(), codes.data(), n, want.low, want.scale, got);
    const std::string what = "round " + std::to_string(round) + ", shape " + std::to_string(shape);
    ASSERT_EQ(std::vector<uint32_t>(codes.begin(), codes.begin() + n), want.codes) << what;
    ASSERT_EQ(std::vector<uint32_t>(codes.begin() + n, codes.end()), std::vector<uint32_t>(4, 0xdeadbeef))
        << what << ": a code past the node";
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k < bvh::kBins; ++k) {
        const std::string bin = what + ", axis " + std::to_string(a) + " bin " + std::to_string(k);
        ASSERT_EQ(got.counts[a][k], want.bins.Count(a, k)) << bin;
        ASSERT_EQ(XyzBits(_mm_load_ps(got.rows[a][k])), XyzBits(want.bins.lo[a][k])) << bin;
        ASSERT_EQ(XyzBits(Negated(_mm_load_ps(got.rows[a][k] + 4))), XyzBits(want.bins.hi[a][k])) << bin;
      }
    }
  }
}

TEST(BvhSplitSearch, SmallNodesSplitWithoutBinsAsTheBinsDo) {
  // The lane-per-primitive split against bins and the two-lane search, for nodes of one to sixteen
  // primitives: codes, axis, bin, cost, the left count and the sides' boxes to the bit. NaN
  // components and zeros of both signs test that the sides keep what the bins' order keeps. The
  // rows after the node, as in a build, are another node's: here they would widen every side, or
  // make it NaN, if any of them were read into the node.
  if (WidestBvhSplitLanes() != BvhSplitLanes::kEight) GTEST_SKIP() << "the processor has no eight-lane path";
  std::mt19937 random(23);
  for (int round = 0; round < 60000; ++round) {
    const uint32_t n = 1 + round % 16;
    const int shape = (round / 16) % 8;
    const std::vector<bvh::Prim> prims = ShapedPrims(shape, n, random);
    const BinnedNode want = BinNode(prims);
    const bvh::Split two = bvh::FindSplit(want.bins, want.usableAxes);
    std::vector<bvh::Prim> rows = prims;
    const float beyond = round % 2 ? std::numeric_limits<float>::quiet_NaN() : 3e38f;
    rows.resize(n + 16, bvh::Prim{{-beyond, -beyond, -beyond, 0.0f}, {beyond, beyond, beyond, 0.0f}});
    std::vector<uint32_t> codes(n + 1, 0xdeadbeef);
    const bvh::Split small = bvh::SplitSmallNode(rows.data(), codes.data(), n, want.low, want.scale, want.usableAxes);
    const std::string what = "round " + std::to_string(round) + ", shape " + std::to_string(shape);
    ASSERT_EQ(std::vector<uint32_t>(codes.begin(), codes.begin() + n), want.codes) << what;
    ASSERT_EQ(codes[n], 0xdeadbeef) << what << ": a code past the node";
    ASSERT_EQ(small.axis, two.axis) << what;
    if (two.axis < 0) continue;
    ASSERT_EQ(small.bin, two.bin) << what;
    ASSERT_EQ(small.cost, two.cost) << what;
    ASSERT_EQ(two.leftCount, LeftCountOf(want.bins, two)) << what;
    ASSERT_EQ(small.leftCount, two.leftCount) << what;
    ASSERT_EQ(XyzBits(small.left.lo), XyzBits(two.left.lo)) << what;
    ASSERT_EQ(XyzBits(small.left.hi), XyzBits(two.left.hi)) << what;
    ASSERT_EQ(XyzBits(small.right.lo), XyzBits(two.right.lo)) << what;
    ASSERT_EQ(XyzBits(small.right.hi), XyzBits(two.right.hi)) << what;
  }
}

// Row i of a partition's input: its id in the fourth lanes, both halves of it in use.
bvh::Prim PartitionRow(uint32_t i) {
  const float v = static_cast<float>(i);
  const uint32_t id = 0x12340000u + 0x10001u * i;
  return {{v, v + 0.25f, v + 0.5f, bvh::IdLow(id)}, {v + 1.0f, v + 1.25f, v + 1.5f, bvh::IdHigh(id)}};
}

// The partition as the rules state it, a row at a time: while the row at `lo` goes left, `lo`
// moves on; else it swaps with the row at hi - 1, and the row it brought in is looked at next.
void WalkFromBothEnds(std::vector<bvh::Prim>& prims, std::vector<uint8_t> goesLeft) {
  for (size_t lo = 0, hi = goesLeft.size(); lo < hi;) {
    if (goesLeft[lo]) {
      ++lo;
    } else {
      --hi;
      std::swap(prims[lo], prims[hi]);
      std::swap(goesLeft[lo], goesLeft[hi]);
    }
  }
}

TEST(BvhSplitSearch, SmallNodesPartitionInRegistersAsTheWalkDoes) {
  // Every way the primitives of a node of one to sixteen can go left or right, against the walk
  // that swaps from both ends: the rows (and the ids they carry) in the same places, nothing past
  // the node written; and the ids alone, put in that order with the rows left in place.
  if (WidestBvhSplitLanes() != BvhSplitLanes::kEight) GTEST_SKIP() << "the processor has no eight-lane path";
  std::mt19937 random(29);
  for (uint32_t n = 1; n <= 16; ++n) {
    for (uint32_t lefts = 0; lefts < (1u << n); ++lefts) {
      const int axis = static_cast<int>(lefts % 3);
      const uint32_t bestBin = random() % 11, L = static_cast<uint32_t>(__builtin_popcount(lefts));
      std::vector<bvh::Prim> prims(n + 1);
      std::vector<uint32_t> codes(n);
      for (uint32_t i = 0; i <= n; ++i) prims[i] = PartitionRow(i);
      for (uint32_t i = 0; i < n; ++i) {
        // The axis's bin on its side of the split, the other axes' anywhere.
        const uint32_t bin = (lefts >> i) & 1 ? random() % (bestBin + 1) : bestBin + 1 + random() % (11 - bestBin);
        for (int a = 0; a < 3; ++a) codes[i] |= (a == axis ? bin : random() % 12) << (8 * a + 4);
      }
      std::vector<bvh::Prim> wantPrims = prims;
      std::vector<uint8_t> goesLeft(n);
      for (uint32_t i = 0; i < n; ++i) goesLeft[i] = (lefts >> i) & 1;
      WalkFromBothEnds(wantPrims, goesLeft);
      const std::string what = std::to_string(n) + " primitives, lefts " + std::to_string(lefts);
      std::vector<uint32_t> order(n + 1, 0xdeadbeef), wantOrder(n + 1, 0xdeadbeef);
      for (uint32_t i = 0; i < n; ++i) wantOrder[i] = bvh::IdOf(wantPrims[i]);
      bvh::OrderSmallNode(prims.data(), codes.data(), n, L, axis, bestBin, order.data());
      ASSERT_EQ(order, wantOrder) << what;
      ASSERT_EQ(bvh::PartitionSmallNode(prims.data(), codes.data(), n, L, axis, bestBin), L);
      ASSERT_EQ(std::memcmp(prims.data(), wantPrims.data(), prims.size() * sizeof(bvh::Prim)), 0) << what;
    }
  }
}

// A row's centroid, as the build takes it.
__m128 CentroidOf(const bvh::Prim& q) {
  return _mm_mul_ps(_mm_add_ps(_mm_load_ps(q.lo), _mm_load_ps(q.hi)), _mm_set1_ps(0.5f));
}

// A centroid box's values against those of a Box grown one centroid at a time. == takes -0 for
// +0: no use of a centroid box tells them apart.
void ExpectCentroidBoxValues(const bvh::Box& got, const bvh::Box& want, const std::string& what) {
  alignas(16) float gotLo[4], gotHi[4], wantLo[4], wantHi[4];
  _mm_store_ps(gotLo, got.lo);
  _mm_store_ps(gotHi, got.hi);
  _mm_store_ps(wantLo, want.lo);
  _mm_store_ps(wantHi, want.hi);
  for (int c = 0; c < 4; ++c) {
    ASSERT_EQ(gotLo[c], wantLo[c]) << what << ", component " << c;
    ASSERT_EQ(gotHi[c], wantHi[c]) << what << ", component " << c;
  }
}

// Partition of a node whose rows go left where
// `goesLeft` says, against the walk: the rows (with their ids) and the count going left must be the
// walk's, nothing past the node or its scratch written, and the right side's centroid box that of
// its rows grown one by one (the rows' values at random, some with NaN or zeros of either sign, so
// that no row stands for its neighbours).
void ExpectPartitionAsTheWalk(const std::vector<uint8_t>& goesLeft, std::mt19937& random, const std::string& name) {
  constexpr uint32_t kGuard = 8, kPoison = 0xdeadbeef;
  const auto n = static_cast<uint32_t>(goesLeft.size());
  const auto L = static_cast<uint32_t>(std::count(goesLeft.begin(), goesLeft.end(), 1));
  const int axis = static_cast<int>(random() % 3);
  const uint32_t bestBin = random() % 11;
  std::vector<bvh::Prim> prims(n + kGuard);
  std::vector<uint32_t> codes(n, 0);
  for (uint32_t i = 0; i < n + kGuard; ++i) {
    prims[i] = PartitionRow(i);
    for (int c = 0; c < 3; ++c) {
      const uint32_t pick = random() % 16;
      prims[i].lo[c] = pick == 0   ? std::numeric_limits<float>::quiet_NaN()
                       : pick == 1 ? -0.0f
                       : pick == 2 ? 0.0f
                                   : static_cast<float>(random() % 2000) * 0.125f - 125.0f;
      prims[i].hi[c] = pick == 3 ? std::numeric_limits<float>::quiet_NaN()
                                 : prims[i].lo[c] + static_cast<float>(random() % 64) * 0.25f;
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t bin = goesLeft[i] ? random() % (bestBin + 1) : bestBin + 1 + random() % (11 - bestBin);
    for (int a = 0; a < 3; ++a) codes[i] |= (a == axis ? bin : random() % 12) << (8 * a + 4);
  }
  std::vector<bvh::Prim> wantPrims = prims;
  WalkFromBothEnds(wantPrims, goesLeft);
  bvh::Box wantRight;
  for (uint32_t i = L; i < n; ++i) wantRight.Grow(CentroidOf(wantPrims[i]), CentroidOf(wantPrims[i]));
  std::vector<bvh::Prim> gotPrims = prims;
  std::vector<uint32_t> at(n + kGuard, kPoison);
  const std::string what = std::to_string(n) + " primitives, " + std::to_string(L) + " left, " + name;
  bvh::Box gotRight;
  ASSERT_EQ(bvh::Partition(gotPrims.data(), codes.data(), at.data(), n, L, axis, bestBin, gotRight), L) << what;
  ASSERT_EQ(std::memcmp(gotPrims.data(), wantPrims.data(), prims.size() * sizeof(bvh::Prim)), 0) << what;
  for (uint32_t i = n; i < n + kGuard; ++i) ASSERT_EQ(at[i], kPoison) << what << ": scratch past the node";
  ASSERT_NO_FATAL_FAILURE(ExpectCentroidBoxValues(gotRight, wantRight, what + ": the right side's centroids"));
}

TEST(BvhPartition, LargeNodesEndAsTheWalkLeavesThem) {
  // Nodes over sixteen primitives against the walk: every size up to 80 (each length of the four-
  // code steps' tails in front of L and behind it) and a few larger, with sides at random and in
  // the patterns that end the passes at their edges, with the positions found four codes at a time.
  std::mt19937 random(31);
  std::vector<uint32_t> sizes{257, 1000, 4099};
  for (uint32_t n = 17; n <= 80; ++n) sizes.push_back(n);
  for (const uint32_t n : sizes) {
    for (int pattern = 0; pattern < 10; ++pattern) {
      std::vector<uint8_t> goesLeft(n);
      const uint32_t cut = random() % (n + 1);
      for (uint32_t i = 0; i < n; ++i) {
        switch (pattern) {
          case 0: goesLeft[i] = random() % 2; break;
          case 1: goesLeft[i] = random() % 10 == 0; break;  // few lefts: many rights in front of L
          case 2: goesLeft[i] = random() % 10 != 0; break;  // few rights
          case 3: goesLeft[i] = i < cut; break;             // already apart: nothing to swap
          case 4: goesLeft[i] = i >= n - cut; break;        // the rights first: everything swaps
          case 5: goesLeft[i] = 1; break;                   // no right
          case 6: goesLeft[i] = 0; break;                   // no left
          case 7: goesLeft[i] = i % 2; break;
          default: goesLeft[i] = random() % 2; break;
        }
      }
      const uint32_t L = static_cast<uint32_t>(std::count(goesLeft.begin(), goesLeft.end(), 1));
      if (pattern == 8 && L > 0 && L < n && !goesLeft[L]) {
        // The last left from the back is the row at L itself.
        const auto front = std::find(goesLeft.begin(), goesLeft.begin() + L, 1);
        if (front != goesLeft.begin() + L) std::swap(*front, goesLeft[L]);
      }
      if (pattern == 9 && L >= 2 && L < n) {
        // Lefts at L and at the top, the first and the last back left at the range's ends, and
        // the others anywhere.
        std::vector<uint32_t> others;
        for (uint32_t i = 0; i + 1 < n; ++i) {
          if (i != L) others.push_back(i);
        }
        std::shuffle(others.begin(), others.end(), random);
        std::fill(goesLeft.begin(), goesLeft.end(), 0);
        goesLeft[L] = goesLeft[n - 1] = 1;
        for (uint32_t set = L == n - 1 ? 1 : 2, i = 0; set < L; ++set, ++i) goesLeft[others[i]] = 1;
      }
      ASSERT_EQ(std::count(goesLeft.begin(), goesLeft.end(), 1), L);
      ASSERT_NO_FATAL_FAILURE(ExpectPartitionAsTheWalk(goesLeft, random, "pattern " + std::to_string(pattern)));
    }
  }
}

TEST(BvhPartition, EveryCountOfRowsBehindLMovesAsTheWalk) {
  // The rows behind L move down a place, growing the right side's centroid box on the way. Every L
  // of a few sizes (none to three rows behind L, whole fours, one past them), the sides at random,
  // and with the last four rows all going right or all going left.
  std::mt19937 random(37);
  for (const uint32_t n : {17u, 20u, 21u, 24u, 33u, 36u, 37u, 40u, 52u, 53u, 56u}) {
    for (uint32_t L = 0; L <= n; ++L) {
      for (int pattern = 0; pattern < 3; ++pattern) {
        std::vector<uint8_t> goesLeft(n, 0);
        const uint32_t lastLefts = pattern == 2 ? 4 : 0;
        if (pattern > 0 && (L < lastLefts || n - L < 4 - lastLefts)) continue;
        // With pattern 0 every row is shuffled; otherwise only those in front of the last four.
        const uint32_t shuffled = pattern == 0 ? n : n - 4;
        std::fill(goesLeft.begin(), goesLeft.begin() + (L - lastLefts), 1);
        std::shuffle(goesLeft.begin(), goesLeft.begin() + shuffled, random);
        if (pattern == 2) std::fill(goesLeft.end() - 4, goesLeft.end(), 1);
        ASSERT_NO_FATAL_FAILURE(ExpectPartitionAsTheWalk(goesLeft, random, "pattern " + std::to_string(pattern)));
      }
    }
  }
}

}  // namespace
}  // namespace qv
