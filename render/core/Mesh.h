#pragma once
// Render geometry both renderers draw: an indexed triangle list of 88-byte vertices with its
// object-space bounds, optional morph-target deltas and an optional virtual-geometry cluster
// hierarchy. Held by shared ownership (std::shared_ptr<Mesh>) between the scene, the renderers'
// caches and the ray-tracing scene, and immutable once built, except that the importer sets the
// morph targets and clusters right after construction.
//
// The CPU arrays are always kept. With an active GpuUpload (render/core/GpuUpload.h: the OpenGL
// renderer's MeshPool while GL objects are on) a mesh also goes to the GPU as it is made; then it
// must be created and destroyed on that upload's thread. Without one it makes no GPU call.
//
//   auto mesh = std::make_shared<qv::Mesh>(std::move(vertices), std::move(indices));
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/core/Cluster.h"
#include "render/core/GpuUpload.h"
#include "render/core/ResourceId.h"

namespace qv {

struct OccluderChunks;

/// The vertex format of both renderers: 88 bytes of 32-bit floats, no padding.
/// OpenGL attribute locations: 0 aPosition, 1 aNormal, 2 aUV, 3 aTangent, 4 aJoints, 5 aWeights,
/// 7 aLightmapUV (6 is the per-instance aInstance, outside the vertex).
struct Vertex {
  glm::vec3 position{0.0f};
  glm::vec3 normal{0.0f};
  glm::vec2 uv{0.0f};
  glm::vec4 tangent{0.0f, 0.0f, 0.0f, 1.0f};  // xyz direction, w handedness +1 or -1
  glm::vec4 joints{0.0f};                     // four joint indices stored as floats
  glm::vec4 weights{0.0f};                    // four skin weights
  glm::vec2 lightmapUv{-1.0f, -1.0f};         // second UV set; a negative u: not lightmapped
};
static_assert(sizeof(Vertex) == 88, "Vertex is a GPU format of 88 bytes");

class Mesh {
 public:
  /// Takes both arrays over (indices: three per triangle, relative to these vertices), computes
  /// the bounds and, with an active GpuUpload, places and uploads them.
  Mesh(std::vector<Vertex> vertices, std::vector<uint32_t> indices);
  /// With an active GpuUpload, frees what it holds on the GPU.
  ~Mesh();
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  /// A box of half extents h centred on the origin: 24 vertices, 36 indices. Each face's UVs span
  /// its size in metres times uvScale (uvScale 1: a texture repeats once per metre).
  static std::shared_ptr<Mesh> MakeBox(glm::vec3 halfExtents, float uvScale);
  /// A UV sphere centred on the origin: (rings + 1) x (segments + 1) vertices (the seam is
  /// doubled), 6 x rings x segments indices; ring 0 is the top pole.
  static std::shared_ptr<Mesh> MakeSphere(float radius, int segments, int rings);
  /// A capsule standing on y = 0 along +Y, its origin at its feet: spans 0..height when
  /// height >= 2 radius, else a sphere centred at height / 2. Odd ring counts are rounded up.
  static std::shared_ptr<Mesh> MakeCapsule(float radius, float height, int segments, int rings);

  /// Morph deltas per target (positions, and optionally normals, one vec3 per vertex; shorter
  /// lists leave the rest zero). GPU layout: target-major records {position delta, 0; normal
  /// delta, 0} of 32 bytes. Kept on the CPU (morphDeltas) without an active GpuUpload.
  void SetMorphTargets(const std::vector<std::vector<glm::vec3>>& positions,
                       const std::vector<std::vector<glm::vec3>>& normals);
  /// Installs a virtual-geometry hierarchy. Cluster first-index values stay relative to the
  /// cluster index list; the list goes to the active GpuUpload or into clusterIndices (CPU).
  void SetClusters(std::vector<Cluster> clusters, const std::vector<uint32_t>& clusterIndexList);

  /// Stable in creation order; the draw order's sort key.
  uint32_t Id() const { return id_.Value(); }
  const std::vector<Vertex>& Vertices() const { return vertices_; }
  const std::vector<uint32_t>& Indices() const { return indices_; }
  /// Object-space box; min (1e30...) and max (-1e30...) without vertices.
  glm::vec3 BoundsMin() const { return boundsMin_; }
  glm::vec3 BoundsMax() const { return boundsMax_; }
  /// First slots in the upload's shared buffers (0 without one).
  uint64_t VertexOffset() const { return placement_.vertexOffset; }
  uint64_t IndexOffset() const { return placement_.indexOffset; }
  /// The upload's buffer of morph records; 0 without one or without morph targets.
  uint32_t MorphBuffer() const { return placement_.morphBuffer; }
  int MorphTargetCount() const { return morphTargetCount_; }
  /// Two vec4 per target and vertex (position delta, normal delta); only without an upload.
  const std::vector<glm::vec4>& MorphDeltas() const { return morphDeltas_; }
  const std::vector<Cluster>& Clusters() const { return clusters_; }
  uint64_t ClusterIndexOffset() const { return placement_.clusterIndexOffset; }
  uint64_t ClusterIndexCount() const { return placement_.clusterIndexCount; }
  /// The cluster index list; only without an upload.
  const std::vector<uint32_t>& ClusterIndices() const { return clusterIndices_; }
  /// Boxes of its runs of triangles for the occlusion raster, built on first use (from any
  /// thread) and kept: the positions and indices never change.
  const OccluderChunks& OccluderBoxes() const;

 private:
  friend class GpuUpload;

  ResourceId<Mesh> id_;
  std::vector<Vertex> vertices_;
  std::vector<uint32_t> indices_;
  glm::vec3 boundsMin_{1e30f};
  glm::vec3 boundsMax_{-1e30f};
  GpuUpload::MeshPlacement placement_;
  int morphTargetCount_ = 0;
  std::vector<glm::vec4> morphDeltas_;
  std::vector<Cluster> clusters_;
  std::vector<uint32_t> clusterIndices_;
  mutable std::once_flag occluderBoxesOnce_;
  mutable std::unique_ptr<OccluderChunks> occluderBoxes_;
};

/// Writes every vertex's tangent from the triangles' UV gradients (Gram-Schmidt against the
/// normal, handedness from the bitangent); positions, normals and UVs are left alone. Vertices
/// without usable UVs get a tangent perpendicular to their normal with handedness +1. A trailing
/// incomplete triangle is ignored.
void ComputeTangents(std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices);

}  // namespace qv
