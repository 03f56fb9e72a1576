#pragma once
// The shared mesh buffers every cached mesh is placed in (VkSceneBuffers.cpp): one vertex
// buffer of 88-byte vertices, one index buffer (with each virtual-geometry mesh's cluster
// indices after its own) and the shape-key deltas (scene binding 21), each filled from the start
// up to its used count and grown when a mesh does not fit.
#include <cstdint>

#include "vk/Context.h"

namespace qv::vk {

struct MeshBuffers {
  Buffer vertices, indices, morphs;
  uint32_t usedVertices = 0, usedIndices = 0, usedMorphs = 0;  // vertices, indices, vec4s
};

}  // namespace qv::vk
