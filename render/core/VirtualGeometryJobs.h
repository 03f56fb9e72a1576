#pragma once
// The CPU side of virtual-geometry culling: the cluster list of every mesh drawn as virtual
// geometry since the last reset (each mesh once, its first indices moved into the shared index
// pool), and each frame's culling jobs, one per (instance, view set), grouped by material and
// mesh so that each group's drawn clusters become one multi-draw per set.
//
// View sets: 0 the camera, 1 to 4 the sun's cascades 0 to 3, 5 the local shadow tiles.
//
// No GL call, shared by both renderers (the GL side is VirtualGeometryPass, the Vulkan side
// VkRenderer's culling step); main thread. The culling shader "vg_cull.comp" is shared too: its
// view parameters are the `VgCullParameters` record below.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "render/core/Cluster.h"

namespace qv {

class DrawLists;
class Material;
class Mesh;
struct Camera;
struct GatheredFrame;
struct VgInstance;

/// Invocations of one culling work group: one per cluster of a job.
inline constexpr uint32_t kVgGroupSize = 64;
/// Work-group rows (jobs) of one dispatch.
inline constexpr uint32_t kVgMaxRowsPerDispatch = 65535;
/// The smallest error threshold in pixels the culling uses (vg_error 0 would draw the finest
/// clusters at any distance).
inline constexpr float kVgMinThreshold = 0.05f;

/// The rows of each dispatch for that many jobs: at most kVgMaxRowsPerDispatch each.
std::vector<uint32_t> VgDispatchRows(size_t jobs);
/// The pixel threshold the culling uses for a vg_error setting (NaN gives the minimum).
float VgThreshold(float vgError);

/// The culling shader's view parameters (its `Parameters` buffer, 528 bytes).
struct VgCullParameters {
  glm::vec4 planes[30];  // the camera's six (left, right, bottom, top, near, far), then each cascade's
  glm::vec4 cameraNear;  // camera position, near plane
  glm::vec4 viewScale;   // camera forward, pixels per unit of error at distance 1
  glm::vec4 misc;        // 1 orthographic, error threshold in pixels, 1 compact into counted runs, 1 count
};
static_assert(sizeof(VgCullParameters) == 528);

/// The parameters of one frame: `viewProj` the unjittered camera view-projection, `renderHeight`
/// the rendered height in pixels.
VgCullParameters MakeVgCullParameters(const Camera& camera, const glm::mat4& viewProj,
                                      const std::array<glm::mat4, 4>& cascades, float renderHeight, float vgError,
                                      bool compact, bool count);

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
  /// Besides the culling's camera and cascade bits, the visibility of an instance that casts
  /// shadows (it is then in the local tiles' set).
  static constexpr uint32_t kCasterBit = 1u << 31;

  /// Where a mesh lies in the renderer's shared buffers: the first index of its cluster index
  /// data and its base vertex.
  struct MeshPlace {
    uint32_t clusterIndexBase = 0;
    uint32_t baseVertex = 0;
  };
  using PlaceMesh = std::function<MeshPlace(const Mesh& mesh)>;
  /// Stores an instance's item in the renderer's instance list; returns its slot there.
  using AddInstance = std::function<uint32_t(uint32_t item)>;

  /// Forgets every registered mesh and this frame's jobs (level start, mesh cache reset).
  void Reset();

  /// This frame's jobs from Gather's instances. `flags` are the items' visibility bits (camera,
  /// cascades); `cascadeSets` the cascades drawn (4 or 0); `localTiles` whether a local shadow
  /// tile is drawn; `indirectCount` whether the GPU draws a count it wrote (jobs of a group then
  /// share its command range). Instance slots are appended to `lists`. Returns the camera's
  /// instance count.
  uint32_t Build(const GatheredFrame& frame, const std::vector<uint32_t>& flags, int cascadeSets, bool localTiles,
                 bool indirectCount, DrawLists& lists);
  /// The same from any renderer's instances: `visibility` runs parallel to them (camera and
  /// cascade bits as `Culling` sets them, plus kCasterBit); `item` of an instance is its row of
  /// the renderer's object matrices.
  uint32_t Build(const std::vector<VgInstance>& instances, const std::vector<uint32_t>& visibility,
                 const PlaceMesh& place, int cascadeSets, bool localTiles, bool indirectCount,
                 const AddInstance& addInstance);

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

  uint32_t Register(const std::shared_ptr<Mesh>& mesh, uint32_t clusterIndexBase);

  std::vector<Cluster> clusters_;
  bool clustersDirty_ = true;
  std::unordered_map<const Mesh*, CacheEntry, AddressHash> cache_;
  std::vector<VgJob> jobs_;
  std::vector<VgGroup> groups_;
  std::vector<uint32_t> order_;       // scratch: instances sorted by material, then mesh
  std::vector<uint32_t> visibility_;  // scratch: the gathered frame's bits per instance
  uint64_t commandSlots_ = 0;
  uint32_t largestClusterCount_ = 0;
};

}  // namespace qv
