#pragma once
// The virtual-geometry cluster hierarchy of one mesh, built once at import: the mesh is split
// into meshlets, then neighbouring clusters are grouped, each group simplified to half its
// triangles and split again, level by level, until nothing shrinks any more. Every cluster
// records the sphere and error of the group it came from (self) and of the group it went into
// (parent), so the culling pass can pick, per instance, the one cut whose error is about a pixel.
//
//   VirtualGeometry vg = VirtualGeometry::Build(mesh.Vertices(), mesh.Indices());
//   if (!vg.clusters.empty()) mesh.SetClusters(vg.clusters, vg.indices);
//
// Pure CPU work with no shared state: any thread, one build per call.
#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/core/Cluster.h"

namespace qv {

struct Vertex;

struct VirtualGeometry {
  /// Meshes with fewer indices than this get no hierarchy.
  static constexpr size_t kMinIndices = 744;
  static constexpr int kMaxLevels = 24;
  /// Meshlet limits and the meshlet builder's preference for flat clusters (usable cones).
  static constexpr size_t kMaxVertices = 64;
  static constexpr size_t kMaxTriangles = 124;
  static constexpr float kConeWeight = 0.25f;
  /// A simplified group must keep at most this percentage of its indices to count.
  static constexpr size_t kShrinkPercent = 85;
  /// The parent error of a cluster that went into no group (a root).
  static constexpr float kRootError = 1e30f;

  /// A cluster while the hierarchy is built. Spheres are centre xyz and radius; a radius below 0
  /// means "no sphere yet".
  struct WorkCluster {
    std::vector<uint32_t> indices;  // the cluster's triangles as mesh vertex indices
    glm::vec4 bounds{0.0f};
    glm::vec3 coneApex{0.0f};
    glm::vec3 coneAxis{0.0f};
    float coneCutoff = 1.0f;
    glm::vec4 self{0.0f, 0.0f, 0.0f, -1.0f};
    float selfError = 0.0f;
    glm::vec4 parent{0.0f, 0.0f, 0.0f, -1.0f};
    float parentError = kRootError;
  };

  /// In output order: the clusters finished at each level, level by level, then the roots.
  std::vector<Cluster> clusters;
  /// Every cluster's triangles one after another (Cluster::firstIndex points in here).
  std::vector<uint32_t> indices;
  int32_t levels = 0;        // 1 to kMaxLevels; 0 when there are no clusters
  int32_t baseClusters = 0;  // clusters of the first level

  /// The hierarchy of a mesh. Empty when the mesh has fewer than kMinIndices indices, no
  /// vertices, an index count not divisible by 3, an index past the vertex count or a position
  /// that is not finite (such a mesh is drawn whole). Reads only the two arrays.
  static VirtualGeometry Build(const std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices);

  /// Meshlets of at most kMaxVertices vertices and kMaxTriangles triangles over the mesh's
  /// vertices, each with its bounds and back-face cone. `indices` must be valid for `vertices`.
  static std::vector<WorkCluster> SplitMeshlets(const std::vector<uint32_t>& indices,
                                                const std::vector<Vertex>& vertices);

  /// Groups of up to 4 neighbouring clusters (cluster numbers), seeds in Morton order of the
  /// bounds centres, each grown by the candidate among the next 24 that shares most vertices.
  static std::vector<std::vector<uint32_t>> GroupClusters(const std::vector<WorkCluster>& clusters);

  /// The smallest sphere this merge rule gives that holds both: a negative radius is no sphere.
  static glm::vec4 SphereUnion(glm::vec4 a, glm::vec4 b);
};

}  // namespace qv
