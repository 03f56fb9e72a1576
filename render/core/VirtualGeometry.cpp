/*
 * Builds a level-of-detail hierarchy of small triangle clusters from a mesh. The mesh is split
 * into clusters; then, round after round, neighbouring clusters are grouped, each group is merged
 * and simplified to about half its triangles, and the result is split into the clusters of the
 * next round. A group's old clusters get as parent the very sphere and error that its new clusters
 * get as their own, so comparing errors switches a whole group at once. Clusters of all levels end
 * up in one list, with their indices in one array that refers to the original vertices.
 */
#include "render/core/VirtualGeometry.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

#include <glm/geometric.hpp>

#include "render/core/Mesh.h"

namespace qv {
namespace {

// Each free place in a group is filled from at most 24 ungrouped candidates, which keeps grouping
// from comparing every pair of clusters.
constexpr size_t kGroupSize = 4;
constexpr size_t kGroupLookahead = 24;

// Needs at least one vertex. The pointer is to be stepped by sizeof(Vertex), not by three floats.
const float* Positions(const std::vector<Vertex>& vertices) { return &vertices[0].position.x; }

// Exact positions as a hash key; -0 and +0 are one position (adding +0 turns -0 into +0).
struct PositionKey {
  uint32_t x, y, z;
  explicit PositionKey(glm::vec3 p)
      : x(std::bit_cast<uint32_t>(p.x + 0.0f)),
        y(std::bit_cast<uint32_t>(p.y + 0.0f)),
        z(std::bit_cast<uint32_t>(p.z + 0.0f)) {}
  bool operator==(const PositionKey&) const = default;
};
struct PositionKeyHash {
  size_t operator()(const PositionKey& k) const {
    uint64_t h = 0xcbf29ce484222325ull;
    // Each coordinate is mixed in by xor and multiplication, so the order of x, y and z matters.
    // The final shift brings high bits down to the low ones.
    for (uint32_t v : {k.x, k.y, k.z}) h = (h ^ v) * 0x100000001b3ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// For every vertex the first vertex at exactly its position, so that clusters meeting at a seam
// (split normals or UVs) share border vertices and lock them alike.
std::vector<uint32_t> WeldByPosition(const std::vector<Vertex>& vertices) {
  std::vector<uint32_t> remap(vertices.size());
  std::unordered_map<PositionKey, uint32_t, PositionKeyHash> first;
  first.reserve(vertices.size());
  for (uint32_t v = 0; v < vertices.size(); ++v) {
    // try_emplace leaves an existing entry alone, so the lowest index wins: if vertices 0 and 2
    // coincide, three vertices give 0, 1, 0.
    remap[v] = first.try_emplace(PositionKey(vertices[v].position), v).first->second;
  }
  return remap;
}

bool Buildable(const std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices) {
  if (indices.size() < VirtualGeometry::kMinIndices || vertices.empty() || indices.size() % 3 != 0) return false;
  const size_t count = vertices.size();
  // Every index is checked here because the later steps use them to address vertices and tables
  // without testing again.
  if (std::any_of(indices.begin(), indices.end(), [count](uint32_t i) { return i >= count; })) return false;
  return std::all_of(vertices.begin(), vertices.end(), [](const Vertex& v) {
    return std::isfinite(v.position.x) && std::isfinite(v.position.y) && std::isfinite(v.position.z);
  });
}

// An index list over the vertices it uses, when those are few beside the mesh's: the positions
// packed in ascending vertex order (so the order of any two vertices is kept) and the list
// renumbered onto them. Otherwise a view of the mesh itself.
struct LocalVertices {
  // Points either into the caller's list or into renumbered below, as positions does for the
  // vertices or packed. The caller's vectors must outlive this object, and a copy of it would
  // still point into the original's storage.
  const uint32_t* indices = nullptr;
  std::vector<uint32_t> renumbered;
  std::vector<uint32_t> globals;  // local vertex -> mesh vertex; empty when not packed
  std::vector<glm::vec3> packed;
  const float* positions = nullptr;
  size_t vertexCount = 0;
  size_t stride = sizeof(Vertex);

  LocalVertices(const std::vector<uint32_t>& list, const std::vector<Vertex>& vertices) {
    // Packs only when the mesh has more than four times as many vertices as the list has indices:
    // 300 indices are packed for 1201 vertices but not for 1200. An empty list must not get past
    // this test, since packed[0] is read below.
    if (list.size() * 4 >= vertices.size()) {
      indices = list.data();
      positions = Positions(vertices);
      vertexCount = vertices.size();
      return;
    }
    globals = list;
    std::sort(globals.begin(), globals.end());
    globals.erase(std::unique(globals.begin(), globals.end()), globals.end());
    renumbered.resize(list.size());
    for (size_t k = 0; k < list.size(); ++k) {
      // Every entry is present in globals, so the search finds it exactly: the list 90, 7, 40
      // gives globals 7, 40, 90 and becomes 2, 0, 1.
      renumbered[k] =
          static_cast<uint32_t>(std::lower_bound(globals.begin(), globals.end(), list[k]) - globals.begin());
    }
    indices = renumbered.data();
    packed.resize(globals.size());
    for (size_t v = 0; v < globals.size(); ++v) packed[v] = vertices[globals[v]].position;
    positions = &packed[0].x;
    vertexCount = packed.size();
    stride = sizeof(glm::vec3);
  }
  uint32_t Global(uint32_t local) const { return globals.empty() ? local : globals[local]; }
};

// Bit i of a 10-bit value goes to bit 3i.
uint32_t SpreadBits(uint32_t v) {
  // Each step moves the upper half of every remaining run of bits further left and masks off the
  // leftovers. For example 5, bits 0 and 2, becomes 65, bits 0 and 6, leaving two gaps for the
  // other axes.
  v &= 0x3ffu;
  v = (v | (v << 16)) & 0x030000ffu;
  v = (v | (v << 8)) & 0x0300f00fu;
  v = (v | (v << 4)) & 0x030c30c3u;
  v = (v | (v << 2)) & 0x09249249u;
  return v;
}

Cluster ToRecord(const VirtualGeometry::WorkCluster& c, uint32_t firstIndex) {
  Cluster r{};
  r.bounds = c.bounds;
  // The w component flags a usable normal cone; meshoptimizer reports a cutoff of 1 when the
  // triangles face too many ways for cone culling.
  r.coneApex = glm::vec4(c.coneApex, c.coneCutoff < 1.0f ? 1.0f : 0.0f);
  r.coneAxis = glm::vec4(c.coneAxis, c.coneCutoff);
  r.self = glm::vec4(glm::vec3(c.self), std::max(c.self.w, 0.0f));
  // A cluster without a coarser replacement has no parent sphere, so its own stands in. A negative
  // radius, which marks an empty sphere, is raised to 0.
  r.parent =
      c.parentError < VirtualGeometry::kRootError ? glm::vec4(glm::vec3(c.parent), std::max(c.parent.w, 0.0f)) : r.self;
  r.firstIndex = firstIndex;
  r.indexCount = static_cast<uint32_t>(c.indices.size());
  // The record stores errors as the raw bits of the float, so a reader has to cast them back, not
  // convert them.
  r.selfError = std::bit_cast<uint32_t>(c.selfError);
  r.parentError = std::bit_cast<uint32_t>(c.parentError);
  return r;
}

}  // namespace

glm::vec4 VirtualGeometry::SphereUnion(glm::vec4 a, glm::vec4 b) {
  // A negative radius means an empty sphere, which lets a union start from nothing.
  if (b.w < 0.0f) return a;
  if (a.w < 0.0f) return b;
  const float d = glm::length(glm::vec3(b) - glm::vec3(a));
  // If one sphere already contains the other it is returned unchanged, so the result does not grow
  // needlessly.
  if (a.w >= b.w + d) return a;
  if (b.w >= a.w + d) return b;
  // Spans both far ends: radius 1 at x = 0 and radius 1 at x = 4 give radius 3, and the centre
  // moves by 3 - 1 = 2, covering -1 to 5.
  const float radius = (a.w + d + b.w) * 0.5f;
  const glm::vec3 centre = glm::vec3(a) + (glm::vec3(b) - glm::vec3(a)) * ((radius - a.w) / std::max(d, 1e-12f));
  return glm::vec4(centre, radius);
}

std::vector<VirtualGeometry::WorkCluster> VirtualGeometry::SplitMeshlets(const std::vector<uint32_t>& indices,
                                                                         const std::vector<Vertex>& vertices) {
  std::vector<WorkCluster> out;
  if (indices.empty() || vertices.empty()) return out;
  // The meshlet builder keeps tables over the whole vertex range, so a few hundred triangles of a
  // big mesh (a simplified group) would pay for every vertex of it, group after group. Such a
  // list is split over its own vertices, renumbered in ascending order: the builder then makes
  // the very same meshlets.
  const LocalVertices local(indices, vertices);
  // The worst case for this many indices; the builder writes into the three arrays without growing
  // them, so they are sized from it.
  const size_t bound = meshopt_buildMeshletsBound(indices.size(), kMaxVertices, kMaxTriangles);
  std::vector<meshopt_Meshlet> meshlets(bound);
  std::vector<unsigned int> meshletVertices(bound * kMaxVertices);
  std::vector<unsigned char> meshletTriangles(bound * kMaxTriangles * 3);
  const size_t count = meshopt_buildMeshlets(meshlets.data(), meshletVertices.data(), meshletTriangles.data(),
                                             local.indices, indices.size(), local.positions, local.vertexCount,
                                             local.stride, kMaxVertices, kMaxTriangles, kConeWeight);
  out.reserve(count);
  std::vector<uint32_t> localIndices;
  for (size_t m = 0; m < count; ++m) {
    const meshopt_Meshlet& meshlet = meshlets[m];
    WorkCluster c;
    c.indices.resize(size_t{meshlet.triangle_count} * 3);
    localIndices.resize(c.indices.size());
    for (size_t k = 0; k < c.indices.size(); ++k) {
      // Two lookups: the triangle byte is a position in the meshlet's own vertex list, and that
      // list gives the vertex in the local numbering. Bounds need this local index, the stored
      // cluster the mesh's.
      localIndices[k] = meshletVertices[meshlet.vertex_offset + meshletTriangles[meshlet.triangle_offset + k]];
      c.indices[k] = local.Global(localIndices[k]);
    }
    // Indices and positions must use the same numbering, hence localIndices and not c.indices. The
    // hierarchy's own fields, self and parent, are left for Build to fill.
    const meshopt_Bounds b = meshopt_computeClusterBounds(localIndices.data(), localIndices.size(), local.positions,
                                                          local.vertexCount, local.stride);
    c.bounds = glm::vec4(b.center[0], b.center[1], b.center[2], b.radius);
    c.coneApex = glm::vec3(b.cone_apex[0], b.cone_apex[1], b.cone_apex[2]);
    c.coneAxis = glm::vec3(b.cone_axis[0], b.cone_axis[1], b.cone_axis[2]);
    c.coneCutoff = b.cone_cutoff;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::vector<uint32_t>> VirtualGeometry::GroupClusters(const std::vector<WorkCluster>& clusters) {
  std::vector<std::vector<uint32_t>> groups;
  const uint32_t n = static_cast<uint32_t>(clusters.size());
  // Too few clusters to choose among: they form one group, or none if the list is empty.
  if (n <= kGroupSize) {
    std::vector<uint32_t> all(n);
    for (uint32_t i = 0; i < n; ++i) all[i] = i;
    if (n > 0) groups.push_back(std::move(all));
    return groups;
  }

  glm::vec3 lo(1e30f), hi(-1e30f);
  for (const WorkCluster& c : clusters) {
    lo = glm::min(lo, glm::vec3(c.bounds));
    hi = glm::max(hi, glm::vec3(c.bounds));
  }
  // A flat or single-point set has zero extent on some axis; the minimum avoids dividing by it.
  const glm::vec3 extent = glm::max(hi - lo, glm::vec3(1e-6f));
  std::vector<std::pair<uint32_t, uint32_t>> sorted(n);
  for (uint32_t i = 0; i < n; ++i) {
    // Scales the centre to 0..1023, ten bits an axis. Interleaving them gives a 30-bit Morton key,
    // so clusters close in the sorted order tend to be close in space.
    const glm::vec3 t = glm::clamp((glm::vec3(clusters[i].bounds) - lo) / extent, 0.0f, 1.0f) * 1023.0f;
    const uint32_t key = SpreadBits(static_cast<uint32_t>(t.x)) | (SpreadBits(static_cast<uint32_t>(t.y)) << 1) |
                         (SpreadBits(static_cast<uint32_t>(t.z)) << 2);
    sorted[i] = {key, i};
  }
  // Equal keys fall back to the cluster index, so the order, and with it the grouping, is the same
  // on each run.
  std::sort(sorted.begin(), sorted.end());

  // The group's vertex set as a mark per vertex: the group's number + 1.
  uint32_t vertexCount = 0;
  for (const WorkCluster& c : clusters) {
    for (uint32_t v : c.indices) vertexCount = std::max(vertexCount, v + 1);
  }
  // Marks from finished groups need no clearing, as their numbers differ from the current stamp.
  // Stamps start at 1 because 0 means unmarked.
  std::vector<uint32_t> mark(vertexCount, 0);
  auto addToSet = [&](uint32_t c, uint32_t stamp) {
    for (uint32_t v : clusters[c].indices) mark[v] = stamp;
  };

  std::vector<uint8_t> grouped(n, 0);
  for (size_t seedPos = 0; seedPos < n; ++seedPos) {
    const uint32_t seed = sorted[seedPos].second;
    if (grouped[seed]) continue;
    std::vector<uint32_t> group{seed};
    grouped[seed] = 1;
    const uint32_t stamp = static_cast<uint32_t>(groups.size()) + 1;
    addToSet(seed, stamp);
    while (group.size() < kGroupSize) {
      int64_t best = -1;
      size_t bestCount = 0;
      size_t looked = 0;
      for (size_t pos = seedPos + 1; pos < n && looked < kGroupLookahead; ++pos) {
        const uint32_t candidate = sorted[pos].second;
        if (grouped[candidate]) continue;
        // Clusters already grouped do not use up the lookahead.
        ++looked;
        size_t shared = 0;
        // Counts uses, not distinct vertices: a marked vertex in three of the candidate's
        // triangles adds three.
        for (uint32_t v : clusters[candidate].indices) shared += mark[v] == stamp ? 1 : 0;
        // The first candidate is taken even with nothing shared, so groups fill up where clusters
        // do not touch. On a tie the one earlier in the sorted order stays.
        if (best < 0 || shared > bestCount) {
          best = candidate;
          bestCount = shared;
        }
      }
      // No ungrouped cluster is left after the seed, so this group stays smaller.
      if (best < 0) break;
      const uint32_t chosen = static_cast<uint32_t>(best);
      group.push_back(chosen);
      grouped[chosen] = 1;
      addToSet(chosen, stamp);
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

VirtualGeometry VirtualGeometry::Build(const std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices) {
  VirtualGeometry result;
  if (!Buildable(vertices, indices)) return result;

  const float* positions = Positions(vertices);
  // The factor between relative and absolute error. Passed as the absolute limit below, it allows
  // an error as large as the mesh's extent, so in practice the triangle target decides when
  // simplification stops.
  const float scale = meshopt_simplifyScale(positions, vertices.size(), sizeof(Vertex));
  const std::vector<uint32_t> remap = WeldByPosition(vertices);

  std::vector<WorkCluster> working = SplitMeshlets(indices, vertices);
  for (WorkCluster& c : working) {
    // The finest level is the mesh itself, hence error 0 and the cluster's own bounds.
    c.self = c.bounds;
    c.selfError = 0.0f;
  }
  result.levels = 1;
  result.baseClusters = static_cast<int32_t>(working.size());

  std::vector<WorkCluster> finished;
  std::vector<uint32_t> merged, simplified;
  // A lone cluster has nothing to merge with, and the level cap bounds the number of rounds.
  while (working.size() >= 2 && result.levels < kMaxLevels) {
    const std::vector<std::vector<uint32_t>> groups = GroupClusters(working);
    std::vector<uint8_t> succeeded(working.size(), 0);
    std::vector<WorkCluster> made;
    for (const std::vector<uint32_t>& group : groups) {
      merged.clear();
      glm::vec4 sphere(0.0f, 0.0f, 0.0f, -1.0f);
      float childError = 0.0f;
      for (uint32_t c : group) {
        // Welding turns a seam inside the group from two open borders into one connected edge,
        // which can then be simplified. Coarser clusters thus use the first vertex at each
        // position.
        for (uint32_t v : working[c].indices) merged.push_back(remap[v]);
        sphere = SphereUnion(sphere, working[c].self);
        childError = std::max(childError, working[c].selfError);
      }
      // Half the triangles, rounded down to whole ones: 129 indices are 43 triangles, and 129 / 6
      // * 3 gives 63 indices, or 21 triangles.
      const size_t target = merged.size() / 6 * 3;
      // The simplifier needs room for as many indices as it is given; the second resize trims to
      // the count it returns.
      simplified.resize(merged.size());
      float error = 0.0f;
      // Locking the border keeps the group's outline, so it still meets neighbours drawn at
      // another level without cracks. Sparse suits a list that uses few of the mesh's vertices,
      // and absolute errors can be compared between groups and levels.
      simplified.resize(meshopt_simplify(
          simplified.data(), merged.data(), merged.size(), positions, vertices.size(), sizeof(Vertex), target, scale,
          meshopt_SimplifyLockBorder | meshopt_SimplifySparse | meshopt_SimplifyErrorAbsolute, &error));
      // A group that barely shrank is not worth a level. Its clusters stay unmarked and go into
      // the next round, where they may get other neighbours.
      if (simplified.empty() || simplified.size() > merged.size() * kShrinkPercent / 100) continue;

      // Errors must not fall towards coarser levels: children at 0.02 and a step of 0.01 give
      // 0.02. Otherwise a cluster and its replacement could both qualify, or neither.
      error = std::max(error, childError);
      for (uint32_t c : group) {
        working[c].parent = sphere;
        working[c].parentError = error;
        succeeded[c] = 1;
      }
      for (WorkCluster& c : SplitMeshlets(simplified, vertices)) {
        // The whole group's sphere, not the new cluster's tighter bounds: it has to equal the
        // parent just given to the old clusters.
        c.self = sphere;
        c.selfError = error;
        made.push_back(std::move(c));
      }
    }
    // Without one success the next round would form the same groups and fail again.
    if (std::find(succeeded.begin(), succeeded.end(), 1) == succeeded.end()) break;

    for (size_t c = 0; c < working.size(); ++c) {
      // Replaced clusters are complete, since their parent is now known. The others join the new
      // ones and can still be merged.
      if (succeeded[c]) {
        finished.push_back(std::move(working[c]));
      } else {
        made.push_back(std::move(working[c]));
      }
    }
    working = std::move(made);
    ++result.levels;
  }
  // What remains was not replaced by anything coarser and forms the roots.
  for (WorkCluster& c : working) finished.push_back(std::move(c));

  result.clusters.reserve(finished.size());
  for (const WorkCluster& c : finished) {
    // The start is the array's size before this cluster's indices are appended, so the ranges lie
    // end to end in record order.
    result.clusters.push_back(ToRecord(c, static_cast<uint32_t>(result.indices.size())));
    result.indices.insert(result.indices.end(), c.indices.begin(), c.indices.end());
  }
  return result;
}

}  // namespace qv
