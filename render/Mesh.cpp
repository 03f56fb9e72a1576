/*
 * Keeps a triangle mesh on the CPU and, while GL objects are on, a copy in the shared MeshPool.
 * The constructor claims a vertex and an index range, Draw uses their offsets, and the destructor
 * returns them. With GL objects off, morph deltas and cluster indices stay in member lists
 * instead. The switch must therefore have the same value from a mesh's construction to its
 * destruction.
 */
#include "render/Mesh.h"

#include <glm/common.hpp>

#include "render/Gl.h"
#include "render/GlObjects.h"
#include "render/MeshPool.h"
#include "render/frame/OccluderChunks.h"

namespace qv {
namespace {

// Offset and count are in elements and are scaled to bytes by the arena's element size. The early
// return leaves the binding alone when there is nothing to write.
void Upload(const MeshPool::Arena& arena, uint64_t offset, const void* data, uint64_t count) {
  if (count == 0) return;
  gl::glBindBuffer(GL_COPY_WRITE_BUFFER, arena.buffer);
  gl::glBufferSubData(GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(offset * arena.elementSize),
                      static_cast<GLsizeiptr>(count * arena.elementSize), data);
}

}  // namespace

Mesh::Mesh(std::vector<Vertex> vertices, std::vector<uint32_t> indices)
    : vertices_(std::move(vertices)), indices_(std::move(indices)) {
  // Runs before the GL check, so bounds are also available without a GPU. A mesh without vertices
  // keeps the initial bounds.
  for (const Vertex& v : vertices_) {
    boundsMin_ = glm::min(boundsMin_, v.position);
    boundsMax_ = glm::max(boundsMax_, v.position);
  }
  if (!GlObjectsEnabled()) return;

  MeshPool& pool = MeshPool::Instance();
  // Kept apart from grew, which the initial Grow calls do not set; the first mesh needs the vertex
  // array built even when neither Alloc had to grow.
  const bool vertexArrayMissing = pool.vertexArray == 0;
  if (pool.vertices.capacity == 0) pool.vertices.Grow(MeshPool::kInitialVertices);
  if (pool.indices.capacity == 0) pool.indices.Grow(MeshPool::kInitialIndices);
  bool grew = false;
  vertexOffset_ = pool.vertices.Alloc(vertices_.size(), grew);
  indexOffset_ = pool.indices.Alloc(indices_.size(), grew);
  if (vertexArrayMissing || grew) pool.BuildVertexArray();
  Upload(pool.vertices, vertexOffset_, vertices_.data(), vertices_.size());
  Upload(pool.indices, indexOffset_, indices_.data(), indices_.size());
}

Mesh::~Mesh() {
  if (!GlObjectsEnabled()) return;
  MeshPool& pool = MeshPool::Instance();
  // The sizes are read from the CPU lists, so those must not change length after construction or
  // the wrong range would be freed.
  pool.vertices.Free(vertexOffset_, vertices_.size());
  pool.indices.Free(indexOffset_, indices_.size());
  pool.indices.Free(clusterIndexOffset_, clusterIndexCount_);
  if (morphBuffer_ != 0) gl::glDeleteBuffers(1, &morphBuffer_);
}

void Mesh::Draw() const {
  MeshPool::Instance().BindVertexArray();
  // The index offset is passed in bytes, the vertex offset as a base added to each index, so
  // indices can stay relative to this mesh.
  gl::glDrawElementsBaseVertex(GL_TRIANGLES, static_cast<GLsizei>(indices_.size()), GL_UNSIGNED_INT,
                               reinterpret_cast<const void*>(indexOffset_ * sizeof(uint32_t)),
                               static_cast<GLint>(vertexOffset_));
}

void Mesh::BindMorphBuffer(uint32_t binding) const {
  if (morphBuffer_ != 0) gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, morphBuffer_);
}

void Mesh::SetMorphTargets(const std::vector<std::vector<glm::vec3>>& positions,
                           const std::vector<std::vector<glm::vec3>>& normals) {
  morphTargetCount_ = static_cast<int>(positions.size());
  // An empty list just sets the count to 0; a buffer from an earlier call remains until the
  // destructor.
  if (positions.empty()) return;

  const size_t vertexCount = vertices_.size();
  // Two records for each target and vertex, position delta then normal delta. Starting from zero
  // means that short or absent input lists read as no movement.
  std::vector<glm::vec4> records(2 * positions.size() * vertexCount, glm::vec4(0.0f));
  for (size_t t = 0; t < positions.size(); ++t) {
    for (size_t v = 0; v < vertexCount; ++v) {
      // With 100 vertices, target 1 and vertex 5 give 2 * (100 + 5) = 210 for the position and 211
      // for the normal.
      const size_t record = 2 * (t * vertexCount + v);
      if (v < positions[t].size()) records[record] = glm::vec4(positions[t][v], 0.0f);
      if (t < normals.size() && v < normals[t].size()) records[record + 1] = glm::vec4(normals[t][v], 0.0f);
    }
  }
  if (!GlObjectsEnabled()) {
    morphDeltas_ = std::move(records);
    return;
  }
  if (morphBuffer_ == 0) gl::glGenBuffers(1, &morphBuffer_);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, morphBuffer_);
  gl::glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(records.size() * sizeof(glm::vec4)),
                   records.data(), GL_STATIC_DRAW);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
}

void Mesh::SetClusters(std::vector<Cluster> clusters, const std::vector<uint32_t>& clusterIndexList) {
  clusters_ = std::move(clusters);
  if (!GlObjectsEnabled()) {
    clusterIndices_ = clusterIndexList;
    return;
  }
  MeshPool& pool = MeshPool::Instance();
  // Returned before allocating, so the new list may reuse the space. On a first call the count
  // describes the range held so far.
  pool.indices.Free(clusterIndexOffset_, clusterIndexCount_);
  bool grew = false;
  clusterIndexOffset_ = pool.indices.Alloc(clusterIndexList.size(), grew);  // 0 for an empty list
  clusterIndexCount_ = clusterIndexList.size();
  if (grew) pool.BuildVertexArray();
  Upload(pool.indices, clusterIndexOffset_, clusterIndexList.data(), clusterIndexList.size());
}

const OccluderChunks& Mesh::OccluderBoxes() const {
  // Built on first request, and call_once makes concurrent first callers wait for the same result.
  // The input points straight into the mesh's own vectors without copying them. The boxes are not
  // rebuilt afterwards, so they describe the geometry as it was at that first call.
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

}  // namespace qv
