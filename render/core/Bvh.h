#pragma once
// The bounding volume hierarchy the ray-tracing shaders walk (raytrace.glsl): its node record and
// the binned surface-area-heuristic build that makes both the mesh trees and the top level.
//
//   std::vector<BvhNode> nodes;
//   std::vector<uint32_t> order;
//   const uint32_t root = BuildBvh(nodes, order, mins, maxs, 4, 0);
#include <cstdint>
#include <span>
#include <vector>

#include <glm/vec3.hpp>

namespace qv {

class WorkerPool;

/// GPU record (std430, 32 bytes); the shaders declare it under this name.
/// Inner node: leftFirst is the left child, the right child is leftFirst + 1, count 0. Leaf:
/// leftFirst is the first primitive, count how many.
struct BvhNode {
  glm::vec3 bmin{0.0f};
  uint32_t leftFirst = 0;
  glm::vec3 bmax{0.0f};
  uint32_t count = 0;
};
static_assert(sizeof(BvhNode) == 32);

/// Deepest node level of a BVH: a node this deep becomes a leaf whatever its count, so the
/// shaders' 32-entry traversal stacks (one push per level on the way down, plus the sibling)
/// never overflow.
inline constexpr int kMaxBvhDepth = 30;

/// How many split costs the build's split search takes at once: two needs SSE2 alone, eight
/// AVX-512F, with which the build also bins its larger nodes. Every width builds the same trees
/// to the bit.
enum class BvhSplitLanes { kTwo, kEight };

/// The widest the processor runs (checked once).
BvhSplitLanes WidestBvhSplitLanes();
/// The lanes BuildBvh uses: the widest by default. Tests pin the narrower path to compare the two;
/// a request the processor cannot run falls back to two lanes.
BvhSplitLanes ActiveBvhSplitLanes();
void SetBvhSplitLanes(BvhSplitLanes lanes);

/// Builds a BVH over boxes with the binned surface-area heuristic (12 bins per axis), appending
/// its nodes to `nodes`. `order` becomes the primitive held at each leaf position; leaves store
/// firstOffset + their first position. Leaves hold at most maxLeaf primitives unless splitting
/// does not pay (then up to 4 maxLeaf), all centroids coincide, or the depth limit is reached.
/// Returns the root's index. Boxes must be finite. With a pool, a tree of 50,000 or more boxes
/// has its subtrees built on the pool's threads (call from the thread that runs the pool's
/// loops, never from inside one); nodes and order are the same as without.
uint32_t BuildBvh(std::vector<BvhNode>& nodes, std::vector<uint32_t>& order, std::span<const glm::vec3> mins,
                  std::span<const glm::vec3> maxs, uint32_t maxLeaf, uint32_t firstOffset, WorkerPool* pool = nullptr);

}  // namespace qv
