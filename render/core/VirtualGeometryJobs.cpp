/*
 * Turns a frame's instances into culling jobs in three passes: every mesh is registered once,
 * instance numbers are sorted so that equal (material, mesh) pairs lie side by side, and each such
 * run becomes a group whose jobs are emitted set by set. One running slot counter lays out the
 * command ranges, so a group's slots for one set are contiguous. Registered clusters persist from
 * frame to frame until Reset, while jobs, groups and counters start afresh in each Build. The
 * overload for a gathered frame only prepares visibility words and callbacks for the general one.
 */
#include "render/core/VirtualGeometryJobs.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/trigonometric.hpp>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/frame/Culling.h"
#include "render/frame/DrawLists.h"
#include "render/frame/FrameGather.h"
#include "render/frame/FrameView.h"
#include "scene/Camera.h"

namespace qv {
namespace {

// Integers give a total order for sorting, which `<` on unrelated pointers does not promise.
uint64_t Address(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// 70000 jobs give rows of 65535 and 4465; no jobs give an empty list, so nothing is dispatched.
std::vector<uint32_t> VgDispatchRows(size_t jobs) {
  std::vector<uint32_t> rows;
  for (size_t offset = 0; offset < jobs; offset += kVgMaxRowsPerDispatch) {
    rows.push_back(static_cast<uint32_t>(std::min<size_t>(jobs - offset, kVgMaxRowsPerDispatch)));
  }
  return rows;
}

float VgThreshold(float vgError) {
  // NaN compares false and falls to the minimum too.
  return vgError > kVgMinThreshold ? vgError : kVgMinThreshold;
}

VgCullParameters MakeVgCullParameters(const Camera& camera, const glm::mat4& viewProj,
                                      const std::array<glm::mat4, 4>& cascades, float renderHeight, float vgError,
                                      bool compact, bool count) {
  VgCullParameters p{};
  for (int set = 0; set < 5; ++set) {
    const FrustumPlaneSet planes = FrustumPlanes(set == 0 ? viewProj : cascades[static_cast<size_t>(set - 1)]);
    // Six planes per set in one flat array: plane 3 of cascade 1 (set 2) lands at 15.
    for (int i = 0; i < 6; ++i) p.planes[set * 6 + i] = planes[static_cast<size_t>(i)];
  }
  p.cameraNear = glm::vec4(camera.position, camera.nearPlane);
  // Half the view's height at distance 1, or at any distance when orthographic. With a 90 degree
  // fov t is 1, so 1080 rows give 540 pixels per unit.
  const float t = camera.orthographic ? camera.orthoSize * 0.5f : std::tan(glm::radians(camera.fov) * 0.5f);
  p.viewScale = glm::vec4(camera.Forward(), renderHeight / std::max(1e-6f, 2.0f * t));
  p.misc = {camera.orthographic ? 1.0f : 0.0f, VgThreshold(vgError), compact ? 1.0f : 0.0f, count ? 1.0f : 0.0f};
  return p;
}

size_t VirtualGeometryJobs::AddressHash::operator()(const Mesh* mesh) const {
  // FNV-1a over the address's eight bytes.
  uint64_t h = 0xcbf29ce484222325ull;
  const uint64_t address = Address(mesh);
  for (int i = 0; i < 8; ++i) h = (h ^ ((address >> (8 * i)) & 0xffu)) * 0x100000001b3ull;
  return static_cast<size_t>(h);
}

// The list and the cache must go together, because cached first clusters are positions in the
// list. Dropping the cache also releases this object's hold on the meshes.
void VirtualGeometryJobs::Reset() {
  clusters_.clear();
  clustersDirty_ = true;
  cache_.clear();
  jobs_.clear();
  groups_.clear();
  commandSlots_ = 0;
  largestClusterCount_ = 0;
}

// Appends the mesh's clusters on first sight only; a later call returns the stored position and
// ignores `clusterIndexBase`, so the base must not move while the mesh is registered.
uint32_t VirtualGeometryJobs::Register(const std::shared_ptr<Mesh>& mesh, uint32_t clusterIndexBase) {
  auto [it, added] = cache_.try_emplace(mesh.get());
  if (!added) return it->second.firstCluster;
  it->second = {static_cast<uint32_t>(clusters_.size()), mesh};
  for (Cluster cluster : mesh->Clusters()) {
    // `cluster` is a copy, so the mesh keeps its own relative first indices.
    cluster.firstIndex += clusterIndexBase;
    clusters_.push_back(cluster);
  }
  clustersDirty_ = true;
  return it->second.firstCluster;
}

uint32_t VirtualGeometryJobs::Build(const GatheredFrame& frame, const std::vector<uint32_t>& flags, int cascadeSets,
                                    bool localTiles, bool indirectCount, DrawLists& lists) {
  visibility_.clear();
  for (const VgInstance& instance : frame.vgInstances) {
    const uint32_t bits = instance.item < flags.size() ? flags[instance.item] : ~0u;
    // The caster bit is always replaced: an all-ones word from culling has bit 31 set even for an
    // item that casts no shadow.
    visibility_.push_back((bits & ~kCasterBit) | (frame.items[instance.item].castsShadows ? kCasterBit : 0u));
  }
  const PlaceMesh place = [](const Mesh& mesh) {
    return MeshPlace{static_cast<uint32_t>(mesh.ClusterIndexOffset()), static_cast<uint32_t>(mesh.VertexOffset())};
  };
  return Build(frame.vgInstances, visibility_, place, cascadeSets, localTiles, indirectCount,
               [&lists](uint32_t item) { return lists.AddInstance(item); });
}

uint32_t VirtualGeometryJobs::Build(const std::vector<VgInstance>& instances, const std::vector<uint32_t>& visibility,
                                    const PlaceMesh& place, int cascadeSets, bool localTiles, bool indirectCount,
                                    const AddInstance& addInstance) {
  jobs_.clear();
  groups_.clear();
  commandSlots_ = 0;
  largestClusterCount_ = 0;
  uint32_t cameraInstances = 0;
  // Registration comes first because the group loop looks each mesh up with `at`, which throws on
  // a missing one.
  for (const VgInstance& instance : instances) Register(instance.mesh, place(*instance.mesh).clusterIndexBase);

  order_.resize(instances.size());
  for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::sort(order_.begin(), order_.end(), [&instances](uint32_t a, uint32_t b) {
    const VgInstance& x = instances[a];
    const VgInstance& y = instances[b];
    if (x.material != y.material) return Address(x.material) < Address(y.material);
    if (x.mesh != y.mesh) return Address(x.mesh.get()) < Address(y.mesh.get());
    // Equal pairs fall back to instance order, so the result does not depend on the sort being
    // stable.
    return a < b;
  });

  for (size_t begin = 0; begin < order_.size();) {
    const VgInstance& head = instances[order_[begin]];
    size_t end = begin + 1;
    while (end < order_.size() && instances[order_[end]].mesh == head.mesh &&
           instances[order_[end]].material == head.material) {
      ++end;
    }
    const uint32_t group = static_cast<uint32_t>(groups_.size());
    VgGroup& g = groups_.emplace_back();
    g.material = head.material;
    // An instance without a material gets back-face culling like a single-sided one.
    const uint32_t cull = head.material && head.material->doubleSided ? 0u : kCullBackFaces;
    const Mesh& mesh = *head.mesh;
    const uint32_t baseVertex = place(mesh).baseVertex;
    const uint32_t firstCluster = cache_.at(&mesh).firstCluster;
    const uint32_t clusterCount = static_cast<uint32_t>(mesh.Clusters().size());
    for (int set = 0; set < kSets; ++set) {
      // Set before the skips below, so a set that is not drawn still has a valid start and keeps a
      // count of 0.
      g.firstCommand[set] = static_cast<uint32_t>(commandSlots_);
      if (set >= 1 && set <= 4 && set > cascadeSets) continue;
      if (set == kLocalTileSet && !localTiles) continue;
      for (size_t k = begin; k < end; ++k) {
        const uint32_t item = instances[order_[k]].item;
        const uint32_t bits = visibility[order_[k]];
        const bool caster = (bits & kCasterBit) != 0;
        // The local tiles need only the caster bit; a cascade needs that and its own bit, which
        // keeps non-casters with all-ones flags out.
        const bool taken = set == 0               ? (bits & Culling::kCameraBit) != 0
                           : set == kLocalTileSet ? caster
                                                  : caster && (bits & Culling::CascadeBit(set - 1)) != 0;
        if (!taken) continue;
        const uint32_t slot = addInstance(item);
        VgJob job;
        job.a = {firstCluster, clusterCount, item, baseVertex};
        // Two jobs of 100 clusters in a group starting at slot 0 both get 0 when the GPU writes
        // the count, otherwise 0 and 100. The last field packs group and set: group 2, set 5 gives
        // 17.
        job.b = {indirectCount ? g.firstCommand[set] : static_cast<uint32_t>(commandSlots_), slot, cull,
                 static_cast<uint32_t>(set) + 6 * group};
        jobs_.push_back(job);
        // Room for every cluster is reserved in both modes, so the range holds the case where
        // nothing is culled.
        commandSlots_ += clusterCount;
        largestClusterCount_ = std::max(largestClusterCount_, clusterCount);
        if (set == 0) ++cameraInstances;
      }
      g.commandCount[set] = static_cast<uint32_t>(commandSlots_ - g.firstCommand[set]);
    }
    begin = end;
  }
  return cameraInstances;
}

}  // namespace qv
