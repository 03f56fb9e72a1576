// The binned SAH build of the ray-tracing BVHs.
#include "render/Bvh.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/common.hpp>

namespace qv {
namespace {

constexpr int kBins = 12;
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Box {
  glm::vec3 lo{kInf};
  glm::vec3 hi{-kInf};
  void Grow(glm::vec3 a, glm::vec3 b) {
    lo = glm::min(lo, a);
    hi = glm::max(hi, b);
  }
  void Grow(const Box& o) { Grow(o.lo, o.hi); }
  // Half the surface area: xy + yz + zx of the extents, an empty box 0. In double: a level
  // 1e19 m wide would overflow a float's products and leave no split to choose.
  double Area() const {
    const glm::dvec3 e = glm::max(glm::dvec3(hi) - glm::dvec3(lo), glm::dvec3(0.0));
    return e.x * e.y + e.y * e.z + e.z * e.x;
  }
};

struct Bin {
  Box bounds;     // of the primitive boxes
  Box centroids;  // of their centroids, so children need no pass of their own
  uint32_t count = 0;
};

// A primitive while its tree is built.
struct BuildPrim {
  glm::vec3 lo, hi, centroid;
  uint32_t index;  // into the caller's boxes
};

struct BuildTask {
  uint32_t node, first, count;
  int depth;
  Box bounds, centroids;
  bool boundsKnown;
};

int BinOf(float centroid, float lo, float scale) {
  return std::min(kBins - 1, static_cast<int>((centroid - lo) * scale));
}

}  // namespace

uint32_t BuildBvh(std::vector<BvhNode>& nodes, std::vector<uint32_t>& order, std::span<const glm::vec3> mins,
                  std::span<const glm::vec3> maxs, uint32_t maxLeaf, uint32_t firstOffset) {
  const uint32_t n = static_cast<uint32_t>(mins.size());
  // The primitives move with their positions, so every pass below reads them front to back
  // instead of through `order` (a miss per primitive and pass once they are shuffled).
  std::vector<BuildPrim> prims(n);
  for (uint32_t i = 0; i < n; ++i) prims[i] = {mins[i], maxs[i], (mins[i] + maxs[i]) * 0.5f, i};
  const uint32_t root = static_cast<uint32_t>(nodes.size());
  nodes.push_back(BvhNode{});
  std::vector<BuildTask> stack;
  stack.push_back({root, 0, n, 0, {}, {}, false});

  while (!stack.empty()) {
    BuildTask task = stack.back();
    stack.pop_back();
    const uint32_t first = task.first, count = task.count;
    BuildPrim* const p = prims.data() + first;
    if (!task.boundsKnown) {
      for (uint32_t i = 0; i < count; ++i) {
        task.bounds.Grow(p[i].lo, p[i].hi);
        task.centroids.Grow(p[i].centroid, p[i].centroid);
      }
    }
    const Box& bounds = task.bounds;
    auto makeLeaf = [&] { nodes[task.node] = {bounds.lo, firstOffset + first, bounds.hi, count}; };
    if (count <= maxLeaf || task.depth >= kMaxBvhDepth) {
      makeLeaf();
      continue;
    }

    // All three axes binned in one pass over the primitives.
    Bin bins[3][kBins];
    float scale[3] = {0.0f, 0.0f, 0.0f};
    bool usable[3];
    for (int a = 0; a < 3; ++a) {
      const float extent = task.centroids.hi[a] - task.centroids.lo[a];
      usable[a] = extent >= 1e-6f;
      if (usable[a]) scale[a] = kBins / extent;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const BuildPrim& q = p[i];
      for (int a = 0; a < 3; ++a) {
        if (!usable[a]) continue;
        Bin& bin = bins[a][BinOf(q.centroid[a], task.centroids.lo[a], scale[a])];
        bin.bounds.Grow(q.lo, q.hi);
        bin.centroids.Grow(q.centroid, q.centroid);
        ++bin.count;
      }
    }
    double bestCost = std::numeric_limits<double>::infinity();
    int bestAxis = -1, bestBin = 0;
    Box bestLeft, bestRight;
    for (int a = 0; a < 3; ++a) {
      if (!usable[a]) continue;
      // Right-side sums from the top, then one sweep from the bottom.
      Box rightBounds[kBins];
      uint32_t rightCount[kBins];
      Box rb;
      uint32_t rn = 0;
      for (int k = kBins - 1; k > 0; --k) {
        rb.Grow(bins[a][k].bounds);
        rn += bins[a][k].count;
        rightBounds[k - 1] = rb;
        rightCount[k - 1] = rn;
      }
      Box lb;
      uint32_t ln = 0;
      for (int k = 0; k < kBins - 1; ++k) {
        lb.Grow(bins[a][k].bounds);
        ln += bins[a][k].count;
        if (ln == 0 || rightCount[k] == 0) continue;
        const double cost = ln * lb.Area() + rightCount[k] * rightBounds[k].Area();
        if (cost < bestCost) {
          bestCost = cost;
          bestAxis = a;
          bestBin = k;
          bestLeft = lb;
          bestRight = rightBounds[k];
        }
      }
    }
    if (bestAxis < 0) {  // every centroid in one point
      makeLeaf();
      continue;
    }
    if (bestCost >= count * bounds.Area() && count <= 4 * maxLeaf) {
      makeLeaf();
      continue;
    }

    // Partition: the primitives of bins up to the best one to the front, swapping from both ends.
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
      if (BinOf(p[lo].centroid[bestAxis], task.centroids.lo[bestAxis], scale[bestAxis]) <= bestBin) {
        ++lo;
      } else {
        std::swap(p[lo], p[--hi]);
      }
    }
    uint32_t leftCount = lo;
    bool known = true;
    if (leftCount == 0 || leftCount == count) {
      leftCount = count / 2;
      known = false;
    }
    // The children's centroid boxes, for the chosen split only (the sweeps above need none).
    Box leftCentroids, rightCentroids;
    for (int k = 0; k <= bestBin; ++k) leftCentroids.Grow(bins[bestAxis][k].centroids);
    for (int k = kBins - 1; k > bestBin; --k) rightCentroids.Grow(bins[bestAxis][k].centroids);
    const uint32_t left = static_cast<uint32_t>(nodes.size());
    nodes.push_back(BvhNode{});
    nodes.push_back(BvhNode{});
    nodes[task.node] = {bounds.lo, left, bounds.hi, 0};
    stack.push_back({left, first, leftCount, task.depth + 1, bestLeft, leftCentroids, known});
    stack.push_back({left + 1, first + leftCount, count - leftCount, task.depth + 1, bestRight, rightCentroids, known});
  }
  order.resize(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = prims[i].index;
  return root;
}

}  // namespace qv
