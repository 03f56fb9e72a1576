/*
 * Builds a mesh's bounds and sends its geometry, morph records and cluster indices to the active
 * GPU upload; without one, the morph records and cluster indices stay in CPU arrays. The upload is
 * a process-wide pointer that is looked up again at each step, so the one that placed a mesh must
 * still be active when the mesh is destroyed for its release to run.
 */
#include "render/core/Mesh.h"

#include <atomic>

#include <glm/common.hpp>

#include "render/frame/OccluderChunks.h"

namespace qv {

Mesh::Mesh(std::vector<Vertex> vertices, std::vector<uint32_t> indices)
    : vertices_(std::move(vertices)), indices_(std::move(indices)) {
  for (const Vertex& v : vertices_) {
    boundsMin_ = glm::min(boundsMin_, v.position);
    boundsMax_ = glm::max(boundsMax_, v.position);
  }
  // Comes last so that the upload receives a mesh with its arrays and bounds filled in.
  if (GpuUpload* upload = ActiveGpuUpload()) upload->PlaceMesh(*this);
}

Mesh::~Mesh() {
  if (GpuUpload* upload = ActiveGpuUpload()) upload->ReleaseMesh(*this);
}

void Mesh::SetMorphTargets(const std::vector<std::vector<glm::vec3>>& positions,
                           const std::vector<std::vector<glm::vec3>>& normals) {
  morphTargetCount_ = static_cast<int>(positions.size());
  if (positions.empty()) return;

  const size_t vertexCount = vertices_.size();
  std::vector<glm::vec4> records(2 * positions.size() * vertexCount, glm::vec4(0.0f));
  for (size_t t = 0; t < positions.size(); ++t) {
    for (size_t v = 0; v < vertexCount; ++v) {
      // With 100 vertices, target 1 of vertex 5 has its position delta at 2 * (100 + 5) = 210 and
      // its normal delta at 211.
      const size_t record = 2 * (t * vertexCount + v);
      if (v < positions[t].size()) records[record] = glm::vec4(positions[t][v], 0.0f);
      if (t < normals.size() && v < normals[t].size()) records[record + 1] = glm::vec4(normals[t][v], 0.0f);
    }
  }
  if (GpuUpload* upload = ActiveGpuUpload()) {
    upload->PlaceMorphTargets(*this, records);
    return;
  }
  morphDeltas_ = std::move(records);
}

void Mesh::SetClusters(std::vector<Cluster> clusters, const std::vector<uint32_t>& clusterIndexList) {
  clusters_ = std::move(clusters);
  if (GpuUpload* upload = ActiveGpuUpload()) {
    upload->PlaceClusterIndices(*this, clusterIndexList);
    return;
  }
  clusterIndices_ = clusterIndexList;
}

const OccluderChunks& Mesh::OccluderBoxes() const {
  // Threads arriving during the first build wait for it. If the build throws, the flag stays unset
  // and the next call tries again.
  std::call_once(occluderBoxesOnce_, [this] {
    OccluderMesh mesh;
    mesh.positions = vertices_.data();
    mesh.stride = sizeof(Vertex);
    mesh.vertexCount = vertices_.size();
    mesh.indices = indices_.data();
    mesh.indexCount = indices_.size();
    occluderBoxes_ = std::make_unique<OccluderChunks>(BuildOccluderChunks(mesh));
  });
  return *occluderBoxes_;
}

// Mesh befriends GpuUpload only, and friendship is not inherited, so derived uploads reach the
// private placement through here.
GpuUpload::MeshPlacement& GpuUpload::PlacementOf(Mesh& mesh) { return mesh.placement_; }

namespace {

// Atomic only so that a read from a level-preparation thread is well defined; it is set once,
// before any mesh or texture exists.
std::atomic<GpuUpload*> gUpload{nullptr};

}  // namespace

void InstallGpuUpload(GpuUpload* upload) { gUpload.store(upload, std::memory_order_relaxed); }

GpuUpload* ActiveGpuUpload() {
  GpuUpload* upload = gUpload.load(std::memory_order_relaxed);
  return upload && upload->Active() ? upload : nullptr;
}

}  // namespace qv
