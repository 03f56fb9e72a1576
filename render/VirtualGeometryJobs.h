#pragma once
// The CPU side of virtual-geometry culling: the cluster list of every mesh drawn as virtual
// geometry since the last reset (each mesh once, its first indices moved into the shared index
// pool), and each frame's culling jobs, one per (instance, view set), grouped by material and
// mesh so that each group's drawn clusters become one multi-draw per set.
//
// View sets: 0 the camera, 1 to 4 the sun's cascades 0 to 3, 5 the local shadow tiles.
//
// No GL call (the GL side is VirtualGeometryPass); main thread.
#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <glm/vec4.hpp>

#include "render/Cluster.h"

namespace qv {

class DrawLists;
class Material;
class Mesh;
struct GatheredFrame;

/// One culling job: two uvec4 rows as the culling shader reads them (32 bytes).
struct VgJob {
  glm::uvec4 a{0u};  // first cluster, cluster count, item (model matrix), base vertex
  glm::uvec4 b{0u};  // first command, instance slot, flags (bit 0 cull back faces), group x 6 + set
};
static_assert(sizeof(VgJob) == 32);

/// The instances of one (mesh, material) pair: per view set, its range of command slots.
struct VgGroup {
  const Material* material = nullptr;  // null: the default material
  std::array<uint32_t, 6> firstCommand{};
  std::array<uint32_t, 6> commandCount{};
};

class VirtualGeometryJobs {
 public:
  static constexpr int kSets = 6;
  static constexpr int kLocalTileSet = 5;
  static constexpr uint32_t kCullBackFaces = 1u;

  /// Forgets every registered mesh and this frame's jobs (level start, mesh cache reset).
  void Reset();

  /// This frame's jobs from Gather's instances. `flags` are the items' visibility bits (camera,
  /// cascades); `cascadeSets` the cascades drawn (4 or 0); `localTiles` whether a local shadow
  /// tile is drawn; `indirectCount` whether the GPU draws a count it wrote (jobs of a group then
  /// share its command range). Instance slots are appended to `lists`. Returns the camera's
  /// instance count.
  uint32_t Build(const GatheredFrame& frame, const std::vector<uint32_t>& flags, int cascadeSets, bool localTiles,
                 bool indirectCount, DrawLists& lists);

  const std::vector<Cluster>& Clusters() const { return clusters_; }
  /// True when the cluster list changed since the last `MarkUploaded`.
  bool ClustersDirty() const { return clustersDirty_; }
  void MarkUploaded() { clustersDirty_ = false; }
  const std::vector<VgJob>& Jobs() const { return jobs_; }
  const std::vector<VgGroup>& Groups() const { return groups_; }
  /// Command slots of this frame, and the most clusters one job has.
  uint64_t CommandSlots() const { return commandSlots_; }
  uint32_t LargestClusterCount() const { return largestClusterCount_; }
  /// The registered meshes (each held until the next reset).
  size_t MeshCount() const { return cache_.size(); }

 private:
  struct CacheEntry {
    uint32_t firstCluster = 0;
    std::shared_ptr<Mesh> mesh;  // keeps the mesh, and so its pool ranges, alive
  };
  struct AddressHash {
    size_t operator()(const Mesh* mesh) const;
  };

  uint32_t Register(const std::shared_ptr<Mesh>& mesh);

  std::vector<Cluster> clusters_;
  bool clustersDirty_ = true;
  std::unordered_map<const Mesh*, CacheEntry, AddressHash> cache_;
  std::vector<VgJob> jobs_;
  std::vector<VgGroup> groups_;
  std::vector<uint32_t> order_;  // scratch: instances sorted by material, then mesh
  uint64_t commandSlots_ = 0;
  uint32_t largestClusterCount_ = 0;
};

}  // namespace qv
