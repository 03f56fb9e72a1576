// The cluster hierarchy build: which meshes get one, the first grouping, roots, the shrink rule,
// the invariants the culling pass relies on (one cut: parent error >= self error, parent spheres
// holding their children), the weld and the grouping's neighbour choice.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include <glm/geometric.hpp>

#include "render/core/Mesh.h"
#include "render/core/VirtualGeometry.h"

namespace qv {
namespace {

struct Geometry {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
};

// A (columns x rows)-quad height field starting at x0, two triangles per quad, with bumps so the
// simplifier has something to measure.
Geometry Grid(int columns, int rows, float x0 = 0.0f) {
  Geometry g;
  for (int z = 0; z <= rows; ++z) {
    for (int x = 0; x <= columns; ++x) {
      Vertex v;
      const float px = x0 + static_cast<float>(x);
      v.position = {px, 0.3f * std::sin(0.7f * px) * std::cos(0.5f * z), static_cast<float>(z)};
      v.normal = {0.0f, 1.0f, 0.0f};
      g.vertices.push_back(v);
    }
  }
  const uint32_t stride = static_cast<uint32_t>(columns + 1);
  for (uint32_t z = 0; z < static_cast<uint32_t>(rows); ++z) {
    for (uint32_t x = 0; x < static_cast<uint32_t>(columns); ++x) {
      const uint32_t a = z * stride + x, b = a + 1, c = a + stride, d = c + 1;
      g.indices.insert(g.indices.end(), {a, c, b, b, c, d});
    }
  }
  return g;
}

float ErrorOf(uint32_t bits) { return std::bit_cast<float>(bits); }

bool Contains(glm::vec4 outer, glm::vec4 inner) {
  const float d = glm::length(glm::vec3(outer) - glm::vec3(inner));
  return d + inner.w <= outer.w * 1.0001f + 1e-4f;
}

TEST(VirtualGeometryBuild, SmallOrBrokenMeshesGetNoHierarchy) {
  const Geometry base = Grid(4, 31);  // 248 triangles: exactly 744 indices
  ASSERT_EQ(base.indices.size(), 744u);
  EXPECT_FALSE(VirtualGeometry::Build(base.vertices, base.indices).clusters.empty());

  struct Case {
    const char* name;
    void (*spoil)(Geometry&);
  };
  const Case cases[] = {
      {"743 indices", [](Geometry& g) { g.indices.pop_back(); }},
      {"index count not divisible by 3", [](Geometry& g) { g.indices.push_back(0); }},
      {"index past the vertex count", [](Geometry& g) { g.indices[500] = static_cast<uint32_t>(g.vertices.size()); }},
      {"NaN position", [](Geometry& g) { g.vertices[7].position.y = std::numeric_limits<float>::quiet_NaN(); }},
      {"infinite position", [](Geometry& g) { g.vertices[0].position.x = std::numeric_limits<float>::infinity(); }},
      {"no vertices", [](Geometry& g) { g.vertices.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Geometry g = base;
    c.spoil(g);
    const VirtualGeometry vg = VirtualGeometry::Build(g.vertices, g.indices);
    EXPECT_TRUE(vg.clusters.empty());
    EXPECT_TRUE(vg.indices.empty());
    EXPECT_EQ(vg.levels, 0);
  }
}

TEST(VirtualGeometryBuild, DegenerateTrianglesDoNotBreakTheBuild) {
  Geometry g = Grid(4, 31);
  std::fill(g.indices.begin(), g.indices.end(), 0u);  // 744 indices, all vertex 0
  const VirtualGeometry vg = VirtualGeometry::Build(g.vertices, g.indices);
  for (uint32_t i : vg.indices) EXPECT_EQ(i, 0u);
  EXPECT_LE(vg.levels, VirtualGeometry::kMaxLevels);
}

TEST(VirtualGeometryBuild, TwoToFourFirstClustersFormOneGroupAndItsClustersAreTheNextLevel) {
  const Geometry g = Grid(8, 16);  // 256 triangles: two to four meshlets
  const VirtualGeometry vg = VirtualGeometry::Build(g.vertices, g.indices);
  ASSERT_GE(vg.baseClusters, 2);
  ASSERT_LE(vg.baseClusters, 4);
  ASSERT_GE(vg.levels, 2);
  const size_t base = static_cast<size_t>(vg.baseClusters);

  // The first clusters are finished first and all went into the same group; the next level
  // starts with that group's clusters, whose self sphere is the group's.
  const Cluster& first = vg.clusters[0];
  for (size_t i = 0; i < base; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ErrorOf(vg.clusters[i].selfError), 0.0f);
    EXPECT_LT(ErrorOf(vg.clusters[i].parentError), VirtualGeometry::kRootError);
    EXPECT_EQ(vg.clusters[i].parent, first.parent);
    EXPECT_EQ(vg.clusters[i].parentError, first.parentError);
  }
  ASSERT_GT(vg.clusters.size(), base);
  EXPECT_EQ(vg.clusters[base].self, first.parent);
  EXPECT_EQ(vg.clusters[base].selfError, first.parentError);
}

TEST(VirtualGeometryBuild, HierarchyHoldsOneCutEverywhere) {
  const Geometry g = Grid(96, 64);  // 12288 triangles
  const VirtualGeometry vg = VirtualGeometry::Build(g.vertices, g.indices);
  ASSERT_GT(vg.baseClusters, 4);
  EXPECT_GT(vg.levels, 2);
  EXPECT_LE(vg.levels, VirtualGeometry::kMaxLevels);

  uint32_t next = 0;
  size_t roots = 0;
  for (size_t i = 0; i < vg.clusters.size(); ++i) {
    SCOPED_TRACE(i);
    const Cluster& c = vg.clusters[i];
    // Index ranges follow each other in output order and stay inside the mesh.
    EXPECT_EQ(c.firstIndex, next);
    EXPECT_EQ(c.indexCount % 3, 0u);
    EXPECT_LE(c.indexCount, VirtualGeometry::kMaxTriangles * 3);
    next += c.indexCount;
    EXPECT_GE(ErrorOf(c.parentError), ErrorOf(c.selfError));
    EXPECT_GE(c.self.w, 0.0f);
    EXPECT_TRUE(Contains(c.parent, c.self));
    EXPECT_TRUE(c.coneApex.w == 0.0f || c.coneApex.w == 1.0f);
    EXPECT_EQ(c.coneApex.w == 1.0f, c.coneAxis.w < 1.0f);
    if (ErrorOf(c.parentError) >= VirtualGeometry::kRootError) {
      ++roots;
      EXPECT_EQ(c.parent, c.self);
    }
  }
  EXPECT_EQ(next, vg.indices.size());
  EXPECT_GE(roots, 1u);
  // Roots come last: nothing after the first root went into a group.
  size_t firstRoot = vg.clusters.size() - roots;
  for (size_t i = firstRoot; i < vg.clusters.size(); ++i) {
    EXPECT_GE(ErrorOf(vg.clusters[i].parentError), VirtualGeometry::kRootError) << i;
  }
  for (uint32_t i : vg.indices) ASSERT_LT(i, g.vertices.size());
}

TEST(VirtualGeometryBuild, NothingShrinkingEndsTheBuildWithTheFirstClustersAsRoots) {
  // Separate triangles: every vertex is on a locked border, so no group can shrink.
  Geometry g;
  for (int t = 0; t < 600; ++t) {
    const float x = static_cast<float>(t % 30) * 2.0f, z = static_cast<float>(t / 30) * 2.0f;
    for (glm::vec3 p : {glm::vec3(x, 0, z), glm::vec3(x, 0, z + 1), glm::vec3(x + 1, 0, z)}) {
      Vertex v;
      v.position = p;
      g.indices.push_back(static_cast<uint32_t>(g.vertices.size()));
      g.vertices.push_back(v);
    }
  }
  const VirtualGeometry vg = VirtualGeometry::Build(g.vertices, g.indices);
  EXPECT_EQ(vg.levels, 1);
  ASSERT_EQ(vg.clusters.size(), static_cast<size_t>(vg.baseClusters));
  for (const Cluster& c : vg.clusters) {
    EXPECT_EQ(ErrorOf(c.parentError), VirtualGeometry::kRootError);
    EXPECT_EQ(c.parent, c.self);
    EXPECT_EQ(c.self, c.bounds);
  }
}

TEST(VirtualGeometryBuild, WeldJoinsSeamCopiesWithSignedZeroes) {
  // Two halves with their own vertices meeting at x = 0: the left half's seam says -0, the
  // right half's +0. Welded, coarser levels use the left copy only.
  Geometry left = Grid(24, 24, -24.0f);
  for (Vertex& v : left.vertices) {
    if (v.position.x == 0.0f) v.position.x = -0.0f;
  }
  const Geometry right = Grid(24, 24, 0.0f);
  Geometry g = left;
  const uint32_t offset = static_cast<uint32_t>(g.vertices.size());
  g.vertices.insert(g.vertices.end(), right.vertices.begin(), right.vertices.end());
  for (uint32_t i : right.indices) g.indices.push_back(i + offset);
  std::set<uint32_t> rightSeam;
  for (uint32_t v = 0; v < right.vertices.size(); ++v) {
    if (right.vertices[v].position.x == 0.0f) rightSeam.insert(v + offset);
  }

  const VirtualGeometry vg = VirtualGeometry::Build(g.vertices, g.indices);
  ASSERT_GE(vg.levels, 2);
  size_t coarse = 0;
  for (const Cluster& c : vg.clusters) {
    if (ErrorOf(c.selfError) == 0.0f && c.self == c.bounds) continue;  // a first-level cluster
    ++coarse;
    for (uint32_t k = 0; k < c.indexCount; ++k) EXPECT_EQ(rightSeam.count(vg.indices[c.firstIndex + k]), 0u);
  }
  EXPECT_GT(coarse, 0u);
}

TEST(VirtualGeometryGroups, FewClustersAreOneGroupAndNeighboursGroupBySharedVertices) {
  auto cluster = [](glm::vec3 centre, std::vector<uint32_t> indices) {
    VirtualGeometry::WorkCluster c;
    c.bounds = glm::vec4(centre, 1.0f);
    c.indices = std::move(indices);
    return c;
  };
  std::vector<VirtualGeometry::WorkCluster> three = {cluster({0, 0, 0}, {0, 1, 2}), cluster({9, 0, 0}, {3, 4, 5}),
                                                     cluster({0, 9, 0}, {6, 7, 8})};
  EXPECT_EQ(VirtualGeometry::GroupClusters(three), (std::vector<std::vector<uint32_t>>{{0, 1, 2}}));

  // Two clumps far apart; inside the far clump cluster 7 shares two vertices with the seed 4,
  // cluster 6 one, cluster 5 none.
  std::vector<VirtualGeometry::WorkCluster> eight = {
      cluster({0.0f, 0, 0}, {0, 1, 2}),      cluster({0.1f, 0, 0}, {3, 4, 5}),
      cluster({0.2f, 0, 0}, {6, 7, 8}),      cluster({0.3f, 0, 0}, {9, 10, 11}),
      cluster({100.0f, 0, 0}, {20, 21, 22}), cluster({100.1f, 0, 0}, {30, 31, 32}),
      cluster({100.2f, 0, 0}, {20, 33, 34}), cluster({100.3f, 0, 0}, {21, 22, 35}),
  };
  EXPECT_EQ(VirtualGeometry::GroupClusters(eight), (std::vector<std::vector<uint32_t>>{{0, 1, 2, 3}, {4, 7, 6, 5}}));
}

TEST(VirtualGeometryGroups, SphereUnionHoldsBothSpheres) {
  const glm::vec4 none(0.0f, 0.0f, 0.0f, -1.0f);
  const glm::vec4 a(0.0f, 0.0f, 0.0f, 1.0f);
  EXPECT_EQ(VirtualGeometry::SphereUnion(a, none), a);
  EXPECT_EQ(VirtualGeometry::SphereUnion(none, a), a);
  EXPECT_EQ(VirtualGeometry::SphereUnion(glm::vec4(0, 0, 0, 5), glm::vec4(1, 0, 0, 1)), glm::vec4(0, 0, 0, 5));
  EXPECT_EQ(VirtualGeometry::SphereUnion(glm::vec4(1, 0, 0, 1), glm::vec4(0, 0, 0, 5)), glm::vec4(0, 0, 0, 5));
  const glm::vec4 merged = VirtualGeometry::SphereUnion(a, glm::vec4(4, 0, 0, 1));
  EXPECT_EQ(merged, glm::vec4(2, 0, 0, 3));
}

}  // namespace
}  // namespace qv
