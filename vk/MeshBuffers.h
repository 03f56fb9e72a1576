#pragma once
// The shared mesh buffers every cached mesh is placed in (VkSceneBuffers.cpp): one vertex
// buffer of 88-byte vertices, one index buffer (with each virtual-geometry mesh's cluster
// indices after its own) and the shape-key deltas (scene binding 21), each filled from the start
// up to its used count and grown when a mesh does not fit; where each mesh placed this level
// lies in them, the meshes refused and the names warnings give them.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "render/core/Mesh.h"
#include "vk/Context.h"
#include "vk/FrameRules.h"

namespace qv::vk {

/// Where a cached mesh lies in the shared buffers.
struct GpuMesh {
  uint32_t firstIndex = 0;  // in indices of the shared index buffer
  uint32_t indexCount = 0;
  int32_t baseVertex = 0;      // in vertices of the shared vertex buffer
  std::shared_ptr<Mesh> mesh;  // keeps the address from being reused while cached
  uint32_t clusterCount = 0;   // clusters whose index data follows the mesh's indices (0: none)
  uint32_t morphBase = 0;      // first vec4 of its deltas in the shared morph buffer
  int32_t morphTargets = 0;    // shape keys the buffer holds for it (0: none)
};

struct MeshBuffers {
  Buffer vertices, indices, morphs;
  uint32_t usedVertices = 0, usedIndices = 0, usedMorphs = 0;  // vertices, indices, vec4s
  std::unordered_map<const Mesh*, GpuMesh, AddressHash> cache;
  /// Meshes whose indices reach past their vertices: refused once, warned once.
  std::unordered_map<const Mesh*, bool, AddressHash> refused;
  /// Meshes whose clusters were refused (they draw whole), sorted by address with std::less:
  /// the frame gather's `GatherOptions::wholeMeshes`.
  std::vector<const Mesh*> clustersRefused;
  /// The entity names meshes were drawn under, for warnings about them.
  std::unordered_map<const Mesh*, std::string, AddressHash> names;
};

}  // namespace qv::vk
