// The binned SAH build of the ray-tracing BVHs.
//
// Every level of a tree reads all its primitives about three times (binning, the partition, which
// also grows the right child's centroid box, and the left child's centroid box), so the
// primitives are kept as 32-byte rows (box minimum and maximum, four floats each, the fourth ones
// carrying the primitive's id) that move with their positions: each pass streams one contiguous
// range. Boxes grow with SSE min and max of whole rows, the three axes are binned in one pass
// (which keeps each primitive's bin indices for the partition), and the partition gives the
// permutation of a swap from both ends without walking it step by step. The sweep keeps its surface areas in double, as
// the cost comparisons need, and costs every split of a node, two at a time, without branches: most nodes are small,
// and for them the sweep, not the primitives, is the work. Where the processor has AVX-512, larger nodes are binned
// four primitives at a time with each bin's box one 32-byte row (BvhBinningWide.cpp) and swept eight splits at a time
// (BvhSplitWide.cpp). Children that will be leaves are stored at once, without a
// task or a centroid pass.
#include "render/core/Bvh.h"

#include <emmintrin.h>  // SSE2, part of every x86-64 CPU

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>

#include "app/core/Simd.h"
#include "app/core/WorkerPool.h"
#include "platform/LargePages.h"
#include "render/core/BvhSplit.h"

namespace qv {
namespace {

using bvh::Bins;
using bvh::Box;
using bvh::kBins;
using bvh::Prim;
using bvh::Split;

__m128 Centroid(__m128 lo, __m128 hi) { return _mm_mul_ps(_mm_add_ps(lo, hi), _mm_set1_ps(0.5f)); }
__m128 Centroid(const Prim& q) { return Centroid(_mm_load_ps(q.lo), _mm_load_ps(q.hi)); }

// The box of the centroids, in two halves whose chains of min and max run side by side. Which
// zero a centroid box keeps never matters: only its values are used.
Box CentroidBox(const Prim* p, uint32_t count) {
  Box even, odd;
  uint32_t i = 0;
  for (; i + 1 < count; i += 2) {
    const __m128 a = Centroid(p[i]), b = Centroid(p[i + 1]);
    even.Grow(a, a);
    odd.Grow(b, b);
  }
  if (i < count) {
    const __m128 a = Centroid(p[i]);
    even.Grow(a, a);
  }
  even.Grow(odd.lo, odd.hi);
  return even;
}

struct BuildTask {
  uint32_t node, first, count;
  int depth;
  Box bounds, centroids;
  bool boundsKnown;
  bool splitKnown = false;  // its split is already in the builder's slot for its place on the stack
};

// A bin code's step: the bytes from one bin's box (or count) to the next's.
constexpr uint32_t kBinStride = sizeof(__m128);
static_assert(kBinStride == 16 && (kBins - 1) * kBinStride <= 255, "binning shifts by 4 and packs codes to bytes");

// Bin index per axis: min(11, trunc((centroid - low) * scale)), the clamp taken in float first,
// which is the same for every index below 2^31 (and puts a NaN into the last bin). An axis with
// scale 0 fills bin 0 only. The three indices of each primitive, times kBinStride, go to `codes`
// (a byte each, x lowest), so the partition reads 4 bytes a primitive instead of its row.
void BinPrimitives(const Prim* p, uint32_t* codes, uint32_t count, __m128 low, __m128 scale, Bins& bins) {
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k < kBins; ++k) {
      bins.lo[a][k] = _mm_set1_ps(std::numeric_limits<float>::infinity());
      bins.hi[a][k] = _mm_set1_ps(-std::numeric_limits<float>::infinity());
      bins.counts[a][k][0] = 0;
    }
  }
  const __m128 half = _mm_set1_ps(0.5f), lastBin = _mm_set1_ps(static_cast<float>(kBins - 1));
  for (uint32_t i = 0; i < count; ++i) {
    const __m128 lo = _mm_load_ps(p[i].lo), hi = _mm_load_ps(p[i].hi);
    const __m128 c = _mm_mul_ps(_mm_add_ps(lo, hi), half);
    const __m128i bin = _mm_cvttps_epi32(_mm_min_ps(_mm_mul_ps(_mm_sub_ps(c, low), scale), lastBin));
    const __m128i offset = _mm_slli_epi32(bin, 4);          // times kBinStride
    const __m128i words = _mm_packs_epi32(offset, offset);  // 0..176 in every lane, so packing keeps them
    const uint32_t code = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
    codes[i] = code;
    // One address for the three entries of a bin: the compiler adds the fields' offsets.
    const auto grow = [&](size_t axis, uint32_t at) {
      std::byte* const bin = reinterpret_cast<std::byte*>(&bins) + at;
      __m128& binLo = *reinterpret_cast<__m128*>(bin + offsetof(Bins, lo) + axis * sizeof(bins.lo[0]));
      __m128& binHi = *reinterpret_cast<__m128*>(bin + offsetof(Bins, hi) + axis * sizeof(bins.hi[0]));
      binLo = _mm_min_ps(lo, binLo);
      binHi = _mm_max_ps(hi, binHi);
      ++*reinterpret_cast<uint32_t*>(bin + offsetof(Bins, counts) + axis * sizeof(bins.counts[0]));
    };
    grow(0, code & 0xff);
    grow(1, (code >> 8) & 0xff);
    grow(2, code >> 16);  // the w lane's bin is 0
  }
}

// Half the surface areas of two boxes, a's in the low lane and b's in the high one, each with
// the operations of Box::Area in its order, so the bits are the same. Inlined: the compiler
// would call it, passing the boxes through memory, from the sweep that is most of a small node.
template <typename A, typename B>
inline __attribute__((always_inline)) __m128d Areas(const A& a, const B& b) {
  const __m128d zero = _mm_setzero_pd();
  const __m128d xyA = _mm_sub_pd(_mm_cvtps_pd(a.hi), _mm_cvtps_pd(a.lo));
  const __m128d xyB = _mm_sub_pd(_mm_cvtps_pd(b.hi), _mm_cvtps_pd(b.lo));
  const __m128d zA = _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(a.hi, a.hi)), _mm_cvtps_pd(_mm_movehl_ps(a.lo, a.lo)));
  const __m128d zB = _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(b.hi, b.hi)), _mm_cvtps_pd(_mm_movehl_ps(b.lo, b.lo)));
  const __m128d x = _mm_max_pd(zero, _mm_unpacklo_pd(xyA, xyB));
  const __m128d y = _mm_max_pd(zero, _mm_unpackhi_pd(xyA, xyB));
  const __m128d z = _mm_max_pd(zero, _mm_unpacklo_pd(zA, zB));
  return _mm_add_pd(_mm_add_pd(_mm_mul_pd(x, y), _mm_mul_pd(y, z)), _mm_mul_pd(z, x));
}

}  // namespace

// Only the splits at a non-empty bin are costed, two at a time and without branches on the costs
// (a random pattern would mispredict them): a split just above an empty bin has the same sides,
// counts and so the same cost as the split below it, which comes first, or no primitive on its
// left. A split with an empty side costs infinity; a NaN cost never wins. Small nodes, most of a
// tree, have few non-empty bins.
Split bvh::FindSplit(const Bins& bins, int usableAxes) {
  constexpr int kSplits = kBins;  // the last one (nothing on the right) pads the pairs
  // A side's box per split; left unset, as only the splits the sweep reaches are read.
  struct Side {
    __m128 lo, hi;
  };
  Side lefts[3][kSplits], rights[3][kSplits];
  double leftCount[3][kSplits], rightCount[kSplits];  // the primitives on each side
  alignas(16) double costs[3 * kSplits];
  int binOf[3 * kSplits];  // the bin of each cost
  const __m128d inf = _mm_set1_pd(std::numeric_limits<double>::infinity()), zero = _mm_setzero_pd();
  for (int i = 0; i < 3 * kSplits; i += 2) _mm_store_pd(costs + i, inf);
  __m128d least = inf;
  for (int a = 0; a < 3; ++a) {
    if (!(usableAxes & (1 << a))) continue;
    // Only the non-empty bins, in order: an empty bin's box grows nothing (and keeps every zero).
    int used[kBins];
    int m = 0;
    for (int k = 0; k < kBins; ++k) {
      used[m] = k;
      m += bins.Count(a, k) != 0;
    }
    if (m == 0) continue;  // no primitive binned on this axis: nothing to split
    // Split j: the non-empty bins up to used[j] on the left, the rest on the right. The last
    // (nothing on the right) pads the pairs.
    Box rb;
    uint32_t rn = 0;
    rights[a][m - 1] = {rb.lo, rb.hi};
    rightCount[m - 1] = 0;
    for (int j = m - 1; j > 0; --j) {
      rb.Grow(bins.lo[a][used[j]], bins.hi[a][used[j]]);
      rn += bins.Count(a, used[j]);
      rights[a][j - 1] = {rb.lo, rb.hi};
      rightCount[j - 1] = rn;
    }
    Box lb;
    uint32_t ln = 0;
    for (int j = 0; j < m; ++j) {
      lb.Grow(bins.lo[a][used[j]], bins.hi[a][used[j]]);
      ln += bins.Count(a, used[j]);
      lefts[a][j] = {lb.lo, lb.hi};
      leftCount[a][j] = ln;
    }
    for (int j = 0; j + 1 < m; j += 2) {
      const int j1 = j + 1;
      const __m128d ln2 = _mm_set_pd(leftCount[a][j1], leftCount[a][j]),
                    rn2 = _mm_set_pd(rightCount[j1], rightCount[j]);
      const __m128d cost = _mm_add_pd(_mm_mul_pd(ln2, Areas(lefts[a][j], lefts[a][j1])),
                                      _mm_mul_pd(rn2, Areas(rights[a][j], rights[a][j1])));
      const __m128d both = _mm_and_pd(_mm_cmpgt_pd(ln2, zero), _mm_cmpgt_pd(rn2, zero));
      const __m128d c = _mm_or_pd(_mm_and_pd(both, cost), _mm_andnot_pd(both, inf));
      _mm_store_pd(costs + a * kSplits + j, c);
      binOf[a * kSplits + j] = used[j];
      binOf[a * kSplits + j1] = used[j1];
      least = _mm_min_pd(c, least);  // a NaN cost leaves `least` as it was
    }
  }
  least = _mm_min_pd(_mm_unpackhi_pd(least, least), least);
  Split best;
  const double lowest = _mm_cvtsd_f64(least);
  if (!(lowest < std::numeric_limits<double>::infinity())) return best;
  int i = 0;
  while (costs[i] != lowest) ++i;  // the first split of the lowest cost
  best.cost = costs[i];
  best.axis = i / kSplits;
  best.bin = binOf[i];
  best.leftCount = static_cast<uint32_t>(leftCount[best.axis][i % kSplits]);
  const Side &left = lefts[best.axis][i % kSplits], &right = rights[best.axis][i % kSplits];
  best.left.lo = left.lo;
  best.left.hi = left.hi;
  best.right.lo = right.lo;
  best.right.hi = right.hi;
  return best;
}

namespace {

// For each set of four primitives (bit j for the j-th), the lanes of the set bits upwards and
// downwards, and how many there are: the partition writes four positions at once and keeps as
// many as it found.
struct Lanes {
  alignas(16) uint32_t up[16][4];
  alignas(16) uint32_t down[16][4];
  uint32_t count[16];
};

constexpr Lanes MakeLanes() {
  Lanes lanes{};
  for (uint32_t bits = 0; bits < 16; ++bits) {
    uint32_t n = 0;
    for (uint32_t j = 0; j < 4; ++j) {
      if (bits & (1u << j)) lanes.up[bits][n++] = j;
    }
    lanes.count[bits] = n;
    n = 0;
    for (uint32_t j = 4; j-- > 0;) {
      if (bits & (1u << j)) lanes.down[bits][n++] = j;
    }
  }
  return lanes;
}

constexpr Lanes kLanes = MakeLanes();

// Only the rights in front of L and the lefts behind it change sides, as many of one as of the
// other: their positions go to `at`, the rights upwards from at[0], then the lefts from the back.
// Returns how many pairs. Four codes at a time, each four written whole through a table of their
// sides.
uint32_t SwapPositions(const uint32_t* codes, uint32_t* at, uint32_t count, uint32_t L, int axis, uint32_t bestBin) {
  const uint32_t shift = 8 * static_cast<uint32_t>(axis);
  const uint32_t lastLeft = bestBin * kBinStride;
  const auto isLeft = [&](uint32_t i) { return static_cast<uint32_t>(((codes[i] >> shift) & 0xff) <= lastLeft); };
  const __m128i by = _mm_cvtsi32_si128(static_cast<int>(shift)), byte = _mm_set1_epi32(0xff),
                limit = _mm_set1_epi32(static_cast<int>(lastLeft) + 1);
  const auto leftBits = [&](uint32_t i) {  // bit j: the primitive at i + j goes left
    const __m128i bins =
        _mm_and_si128(_mm_srl_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i)), by), byte);
    return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(limit, bins))));
  };
  uint32_t pairs = 0, i = 0;
  for (; i + 4 <= L; i += 4) {  // the four rows end in front of L, so at most i + 3 slots are used
    const uint32_t rights = leftBits(i) ^ 15u;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + pairs),
                     _mm_add_epi32(_mm_set1_epi32(static_cast<int>(i)),
                                   _mm_load_si128(reinterpret_cast<const __m128i*>(kLanes.up[rights]))));
    pairs += kLanes.count[rights];
  }
  for (; i < L; ++i) {
    at[pairs] = i;
    pairs += isLeft(i) ^ 1u;
  }
  uint32_t* const backs = at + pairs;
  uint32_t k = 0, top = count;      // positions below `top` are still to be looked at
  for (; top >= L + 4; top -= 4) {  // k + 3 < count - top + 3 <= count - L - 1 slots past the fronts
    const uint32_t lefts = leftBits(top - 4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(backs + k),
                     _mm_add_epi32(_mm_set1_epi32(static_cast<int>(top - 4)),
                                   _mm_load_si128(reinterpret_cast<const __m128i*>(kLanes.down[lefts]))));
    k += kLanes.count[lefts];
  }
  while (top-- > L) {
    backs[k] = top;
    k += isLeft(top);
  }
  return pairs;
}

}  // namespace

// Moves the primitives going left to the front, in the order a swap from both ends gives: while
// `lo` finds them on the left it moves on, else the primitive there swaps with the one at hi - 1,
// which is looked at next. That walk is serial (each step needs the side of the primitive the
// last one brought in), so its outcome is built from the sides at once instead. With L the number
// going left: the lefts in front of L stay; the k-th right in front of L swaps with the k-th left
// from the back (at or behind L); then every right behind L moves down one place, except that the
// right a swap brought to a back left's place moves to just below the back left before it (the
// first to the top). The right at L, if any, goes just below the last of them. Returns L, which
// the bins' counts give. `codes` are the primitives' bin indices from binning, `at` scratch for
// `count` positions.
//
// Every right passes through a register on the way (the rows behind L, the row at L and the
// fronts of the pairs), so the right child's centroid box is grown here from the sums lo + hi
// and halved at the end (HalvedSums), rather than in another pass over its rows, which
// on a node larger than the caches comes from memory once more.
uint32_t bvh::Partition(Prim* p, const uint32_t* codes, uint32_t* at, uint32_t count, uint32_t L, int axis,
                        uint32_t bestBin, Box& rightCentroids) {
  rightCentroids = Box{};
  if (L == count) return L;
  const uint32_t pairs = SwapPositions(codes, at, count, L, axis, bestBin);
  const uint32_t* const backs = at + pairs;
  const uint32_t shift = 8 * static_cast<uint32_t>(axis), lastLeft = bestBin * kBinStride;
  const auto goesRight = [&](uint32_t i) { return ((codes[i] >> shift) & 0xff) > lastLeft; };
  // Everything behind L moves down one place first; the row at L, which would leave the range,
  // is kept. Then each pair moves its rows once: the back left, now one below its place, goes to
  // the front right's place, and the front right to one below the previous back left's (the
  // first to the top). Swapping first and moving the swapped-in rights again afterwards would
  // copy every right of a pair twice.
  const Prim kept = p[L];
  Box sums;
  const __m128 none = _mm_set1_ps(std::numeric_limits<float>::infinity());
  for (uint32_t i = L + 1; i < count; ++i) {
    const __m128 lo = _mm_load_ps(p[i].lo), hi = _mm_load_ps(p[i].hi);
    _mm_store_ps(p[i - 1].lo, lo);
    _mm_store_ps(p[i - 1].hi, hi);
    // A left's sum is replaced by infinities, which grow nothing.
    const __m128 right = _mm_castsi128_ps(_mm_set1_epi32(-static_cast<int>(goesRight(i))));
    const __m128 sum = _mm_add_ps(lo, hi);
    sums.Grow(_mm_or_ps(_mm_and_ps(right, sum), _mm_andnot_ps(right, none)),
              _mm_or_ps(_mm_and_ps(right, sum), _mm_andnot_ps(right, _mm_sub_ps(_mm_setzero_ps(), none))));
  }
  if (goesRight(L)) {
    const __m128 sum = _mm_add_ps(_mm_load_ps(kept.lo), _mm_load_ps(kept.hi));
    sums.Grow(sum, sum);
  }
  uint32_t to = count - 1;
  const auto pair = [&](uint32_t front, uint32_t left, uint32_t right) {
    const __m128 lo = _mm_load_ps(p[front].lo), hi = _mm_load_ps(p[front].hi);
    p[front] = p[left];
    _mm_store_ps(p[right].lo, lo);
    _mm_store_ps(p[right].hi, hi);
    const __m128 sum = _mm_add_ps(lo, hi);
    sums.Grow(sum, sum);
  };
  if (pairs == 0) {
    p[to] = kept;
  } else {
    for (uint32_t k = 0; k + 1 < pairs; ++k) {  // every back left but the last is behind L
      const uint32_t back = backs[k];
      pair(at[k], back - 1, to);
      to = back - 1;
    }
    // The last back left may be the row at L itself, which is the kept row: then the front takes
    // it, and nothing below L changes. Else the kept row (the right at L) goes below it.
    const uint32_t front = at[pairs - 1], back = backs[pairs - 1];
    const uint32_t keptTo = back == L ? front : back - 1;
    pair(front, keptTo, to);
    p[keptTo] = kept;
  }
  rightCentroids = bvh::HalvedSums(sums);
  return L;
}

namespace {

// The buffers of a big tree are written once, front to back: large pages spare a page fault per
// 4 KiB, which on a busy machine cost more than building the tree.
void AdviseLargePages(void* data, size_t bytes) {
  if (bytes >= (size_t{4} << 20)) platform::AdviseLargePages(data, bytes);
}

void StoreNode(BvhNode& node, const Box& box, uint32_t leftFirst, uint32_t count) {
  alignas(16) float lo[4], hi[4];
  _mm_store_ps(lo, box.lo);
  _mm_store_ps(hi, box.hi);
  node = {{lo[0], lo[1], lo[2]}, leftFirst, {hi[0], hi[1], hi[2]}, count};
}

// A subtree left for another thread: its task, and how many nodes the list held when a single
// pass would have built it (its nodes come right after those).
struct Deferred {
  BuildTask task;
  size_t nodesBefore;
};

// A node list in memory the caller provides, with room for every node it will hold.
struct NodeSlice {
  BvhNode* data;
  size_t count;
  size_t size() const { return count; }
  BvhNode& operator[](size_t i) { return data[i]; }
  void push_back(const BvhNode& node) { data[count++] = node; }
};

// Nodes of this many primitives or fewer are searched two costs at a time even where eight are
// available: the two-lane search skips empty bins, and their few primitives leave most bins
// empty. Measured in a build, the eight-lane search is slower below about this size. They are
// binned without AVX-512 as well, which needs no conversion of its bins for a few primitives.
constexpr uint32_t kWideSplitsAbove = 16;
// Nodes of this many primitives or fewer, where the processor has AVX-512, are split with a lane
// per primitive and no bins (BvhSmallWide.cpp): every side of an axis comes from running unions
// of the lanes sorted by bin. Their rows are partitioned there as well, each moved once.
constexpr uint32_t kSmallSplitsUpTo = 16;

// Axes whose centroids spread less than 1e-6 get scale 0 and are not swept. The fourth lane,
// the rows' ids, always gets 0, so its bin is 0.
struct SplitScales {
  __m128 scale;
  int usableAxes;
};
inline SplitScales ScalesOf(const Box& centroids) {
  const __m128 extent = _mm_sub_ps(centroids.hi, centroids.lo);
  const __m128 usable =
      _mm_and_ps(_mm_cmpge_ps(extent, _mm_set1_ps(1e-6f)), _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0)));
  return {_mm_and_ps(usable, _mm_div_ps(_mm_set1_ps(static_cast<float>(kBins)), extent)), _mm_movemask_ps(usable)};
}

// One tree's build. A task's rows, codes and order stay within its own range, so tasks of disjoint
// ranges may run on different threads.
struct Builder {
  Prim* prims;
  // Written a leaf at a time, from the ids in the leaf's rows. Until then a node's range of it is
  // free, and its partition keeps the positions it exchanges there.
  uint32_t* order;
  uint32_t* codes;  // bin indices, a slot per primitive
  uint32_t maxLeaf, firstOffset;
  bool wideSplits;  // the AVX-512 paths: the binning and FindSplitWide where it is faster, small splits

  // Builds the subtree of `root`, whose node is already in `nodes`, appending the nodes in the
  // order a single pass takes them: a node's two children side by side, then the right child's
  // subtree, then the left's. A task of fewer than `deferBelow` primitives is not built but
  // added to `deferred`, in the order it would have been.
  template <typename Nodes>
  void Run(Nodes& nodes, const BuildTask& root, uint32_t deferBelow, std::vector<Deferred>* deferred) const {
    std::vector<BuildTask> stack;
    stack.reserve(kMaxBvhDepth + 2);  // a pending sibling a level
    // Splits found ahead of their tasks' turn, a slot per place on the stack.
    std::array<Split, kMaxBvhDepth + 2> splits;
    stack.push_back(root);
    while (!stack.empty()) {
      BuildTask task = stack.back();
      stack.pop_back();
      if (task.count < deferBelow) {
        task.splitKnown = false;  // its slot is not carried along
        deferred->push_back({task, nodes.size()});
        continue;
      }
      Step(nodes, task, stack, splits.data());
    }
  }

  // A leaf's primitives are in their final places: their ids go to the order (`idsFromRows`: from
  // its rows; else they are there already).
  void StoreLeaf(BvhNode& node, const Box& box, uint32_t first, uint32_t count, bool idsFromRows = true) const {
    StoreNode(node, box, firstOffset + first, count);
    if (!idsFromRows) return;
    for (uint32_t i = first; i < first + count; ++i) order[i] = bvh::IdOf(prims[i]);
  }

  template <typename Nodes>
  void Step(Nodes& nodes, BuildTask& task, std::vector<BuildTask>& stack, Split* splits) const {
    const uint32_t first = task.first, count = task.count;
    Prim* const p = prims + first;
    if (!task.boundsKnown) {
      for (uint32_t i = 0; i < count; ++i) {
        task.bounds.Grow(_mm_load_ps(p[i].lo), _mm_load_ps(p[i].hi));
        const __m128 c = Centroid(p[i]);
        task.centroids.Grow(c, c);
      }
    }
    const Box& bounds = task.bounds;
    if (count <= maxLeaf || task.depth >= kMaxBvhDepth) {
      StoreLeaf(nodes[task.node], bounds, first, count);
      return;
    }

    Split split;
    if (task.splitKnown) {
      split = splits[stack.size()];
    } else {
      const auto [scale, usableAxes] = ScalesOf(task.centroids);
      if (wideSplits && count > kWideSplitsAbove) {
        bvh::WideBins bins;
        bvh::BinPrimitivesWide(p, codes + first, count, task.centroids.lo, scale, bins);
        split = bvh::FindSplitWide(bins, usableAxes);
      } else if (wideSplits && count <= kSmallSplitsUpTo) {
        split = bvh::SplitSmallNode(p, codes + first, count, task.centroids.lo, scale, usableAxes);
      } else {
        Bins bins;
        BinPrimitives(p, codes + first, count, task.centroids.lo, scale, bins);
        split = bvh::FindSplit(bins, usableAxes);
      }
    }
    if (split.axis < 0 || (count <= 4 * maxLeaf && split.cost >= count * bounds.Area())) {
      StoreLeaf(nodes[task.node], bounds, first, count);  // no split, or none that pays
      return;
    }

    uint32_t leftCount = split.leftCount;
    const bool smallNode = wideSplits && count <= kSmallSplitsUpTo;
    // A small node whose children are both leaves writes its ids to the order in the partition's
    // order at once, and leaves its rows, never read again, where they are.
    const bool leafChildren = smallNode && leftCount > 0 && leftCount < count &&
                              (task.depth + 1 >= kMaxBvhDepth || std::max(leftCount, count - leftCount) <= maxLeaf);
    const auto bestBin = static_cast<uint32_t>(split.bin);
    // The right child's centroid box, where the partition grows it.
    std::optional<Box> rightCentroids;
    if (leafChildren) {
      bvh::OrderSmallNode(p, codes + first, count, leftCount, split.axis, bestBin, order + first);
    } else if (smallNode) {
      bvh::PartitionSmallNode(p, codes + first, count, leftCount, split.axis, bestBin);
    } else {
      bvh::Partition(p, codes + first, order + first, count, leftCount, split.axis, bestBin, rightCentroids.emplace());
    }
    bool known = true;
    if (leftCount == 0 || leftCount == count) {
      leftCount = count / 2;
      known = false;
    }
    const uint32_t left = static_cast<uint32_t>(nodes.size());
    nodes.push_back(BvhNode{});
    nodes.push_back(BvhNode{});
    StoreNode(nodes[task.node], bounds, left, 0);
    // A child that will be a leaf is stored at once; the others get their centroid boxes here,
    // so they need no pass of their own before binning. Leaves allocate no nodes, so the inner
    // nodes are still taken in the same order.
    const uint32_t childFirst[2] = {first, first + leftCount}, childCount[2] = {leftCount, count - leftCount};
    const Box* childBounds[2] = {&split.left, &split.right};
    for (int c = 0; c < 2; ++c) {
      if (known && (childCount[c] <= maxLeaf || task.depth + 1 >= kMaxBvhDepth)) {
        StoreLeaf(nodes[left + c], *childBounds[c], childFirst[c], childCount[c], !leafChildren);
      } else {
        const Box centroids = !known                     ? Box{}
                              : c == 1 && rightCentroids ? *rightCentroids
                                                         : CentroidBox(prims + childFirst[c], childCount[c]);
        BuildTask child{left + uint32_t(c), childFirst[c], childCount[c], task.depth + 1,
                        *childBounds[c],    centroids,     known};
        // A small child is split now rather than when its turn comes: the split is one long chain
        // of dependent steps, and on its own rows it can overlap the sibling's work that follows
        // (for a left child, the right child's whole subtree) instead of stalling its own turn.
        if (wideSplits && known && childCount[c] <= kSmallSplitsUpTo) {
          const SplitScales childScales = ScalesOf(centroids);
          splits[stack.size()] = bvh::SplitSmallNode(prims + childFirst[c], codes + childFirst[c], childCount[c],
                                                     centroids.lo, childScales.scale, childScales.usableAxes);
          child.splitKnown = true;
        }
        stack.push_back(child);
      }
    }
  }
};

// Trees of fewer primitives are built on the calling thread alone; larger ones hand subtrees of
// about 1/64 of their primitives, but at least this many, to the pool.
constexpr uint32_t kParallelBelow = 50'000;
constexpr uint32_t kSmallestSubtree = 4'096;

// Builds the top of the tree on this thread, the subtrees below `deferBelow` on the pool, each
// into a list of its own, and splices them into `nodes` where a single pass would have put
// them: a subtree's nodes follow the nodes taken before it, and every later node moves up by
// the subtree's size.
void RunParallel(const Builder& builder, std::vector<BvhNode>& nodes, const BuildTask& root, uint32_t deferBelow,
                 WorkerPool& pool) {
  std::vector<Deferred> deferred;
  builder.Run(nodes, root, deferBelow, &deferred);
  // A subtree of c primitives has at most 2c - 1 nodes, so the subtree of primitives [f, f + c)
  // builds into [2f, 2f + 2c) of one scratch list: no thread allocates, and only the pages
  // written are ever touched.
  const size_t scratchSize = 2 * size_t(root.count);
  const platform::LargePageMemory scratchBytes = platform::AllocateLargePages(scratchSize * sizeof(BvhNode));
  BvhNode* const scratch = reinterpret_cast<BvhNode*>(scratchBytes.get());
  std::vector<size_t> sizes(deferred.size());
  pool.ParallelFor(deferred.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      BuildTask task = deferred[i].task;
      NodeSlice slice{scratch + 2 * size_t(task.first), 1};
      slice[0] = BvhNode{};
      task.node = 0;
      builder.Run(slice, task, 0, nullptr);
      sizes[i] = slice.size();
    }
  });
  // added[i]: nodes of the subtrees before subtree i (a subtree's root is already counted).
  std::vector<size_t> added(deferred.size() + 1, 0);
  for (size_t i = 0; i < deferred.size(); ++i) added[i + 1] = added[i] + sizes[i] - 1;
  const auto moved = [&](size_t node) {
    // The subtrees taken at or before this node was: a binary search of nodesBefore.
    size_t i = 0, count = deferred.size();
    while (count > 0) {
      const size_t half = count / 2;
      if (deferred[i + half].nodesBefore <= node) {
        i += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    return node + added[i];
  };
  const size_t top = nodes.size();
  nodes.resize(top + added.back());
  // Each node moves up by at least as much as every node before it, so from the end down no
  // node is overwritten before it has moved. A subtree's root slot moves too; it is filled below.
  for (size_t t = top; t-- > root.node;) {
    BvhNode node = nodes[t];
    if (node.count == 0) node.leftFirst = static_cast<uint32_t>(moved(node.leftFirst));
    nodes[moved(t)] = node;
  }
  pool.ParallelFor(deferred.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const size_t start = deferred[i].nodesBefore + added[i];
      const BvhNode* const sub = scratch + 2 * size_t(deferred[i].task.first);
      for (size_t c = 0; c < sizes[i]; ++c) {
        BvhNode node = sub[c];
        if (node.count == 0) node.leftFirst = static_cast<uint32_t>(start + node.leftFirst - 1);
        nodes[c == 0 ? moved(deferred[i].task.node) : start + c - 1] = node;
      }
    }
  });
}

WidePathChoice<BvhSplitLanes>& SplitLanes() {
  static WidePathChoice<BvhSplitLanes> lanes{BvhSplitLanes::kTwo, BvhSplitLanes::kEight};
  return lanes;
}

}  // namespace

BvhSplitLanes WidestBvhSplitLanes() { return SplitLanes().Widest(); }
BvhSplitLanes ActiveBvhSplitLanes() { return SplitLanes().Active(); }
void SetBvhSplitLanes(BvhSplitLanes lanes) { SplitLanes().Set(lanes); }

uint32_t BuildBvh(std::vector<BvhNode>& nodes, std::vector<uint32_t>& order, std::span<const glm::vec3> mins,
                  std::span<const glm::vec3> maxs, uint32_t maxLeaf, uint32_t firstOffset, WorkerPool* pool) {
  const uint32_t n = static_cast<uint32_t>(mins.size());
  // The rows, then the bin codes, in one block of large pages.
  const size_t rowBytes = size_t(n) * sizeof(Prim), scratchBytes = rowBytes + size_t(n) * sizeof(uint32_t);
  const platform::LargePageMemory scratch = platform::AllocateLargePages(scratchBytes);
  Prim* const prims = reinterpret_cast<Prim*>(scratch.get());
  uint32_t* const codes = reinterpret_cast<uint32_t*>(reinterpret_cast<std::byte*>(prims) + rowBytes);
  order.clear();
  order.reserve(n);
  AdviseLargePages(order.data(), order.capacity() * sizeof(uint32_t));
  order.resize(n);
  // The root's box and centroid box grow as the rows are made, from the values in registers,
  // rather than in a pass of their own over the rows. The box grows row by row, which keeps its
  // zeros; the centroid box, of which only the values are used, in two chains side by side.
  Box bounds, centroids, oddCentroids;
  const auto makeRow = [&](uint32_t i, Box& rowCentroids) {
    const __m128 lo = _mm_setr_ps(mins[i].x, mins[i].y, mins[i].z, bvh::IdLow(i));
    const __m128 hi = _mm_setr_ps(maxs[i].x, maxs[i].y, maxs[i].z, bvh::IdHigh(i));
    _mm_store_ps(prims[i].lo, lo);
    _mm_store_ps(prims[i].hi, hi);
    bounds.Grow(lo, hi);
    const __m128 c = Centroid(lo, hi);
    rowCentroids.Grow(c, c);
  };
  uint32_t i = 0;
  for (; i + 1 < n; i += 2) {
    makeRow(i, centroids);
    makeRow(i + 1, oddCentroids);
  }
  if (i < n) makeRow(i, centroids);
  centroids.Grow(oddCentroids.lo, oddCentroids.hi);
  const uint32_t root = static_cast<uint32_t>(nodes.size());
  // Trees whose leaves hold two or more primitives have fewer nodes than primitives: room for
  // them up front spares copying a growing list (one tree after another still doubles it).
  const size_t room = nodes.size() + n + 1;
  if (nodes.capacity() < room) {
    nodes.reserve(std::max(room, 2 * nodes.capacity()));
    AdviseLargePages(nodes.data() + nodes.size(), (nodes.capacity() - nodes.size()) * sizeof(BvhNode));
  }
  nodes.push_back(BvhNode{});
  const Builder builder{prims,   order.data(), codes,
                        maxLeaf, firstOffset,  ActiveBvhSplitLanes() == BvhSplitLanes::kEight};
  const BuildTask task{root, 0, n, 0, bounds, centroids, true};
  if (pool && pool->Enabled() && pool->WorkerCount() > 0 && n >= kParallelBelow) {
    RunParallel(builder, nodes, task, std::max(n / 64, kSmallestSubtree), *pool);
  } else {
    builder.Run(nodes, task, 0, nullptr);
  }
  return root;
}

}  // namespace qv
