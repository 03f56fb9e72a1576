#pragma once
// One virtual-geometry cluster as the culling shaders read it: six 16-byte rows, a std430 array
// element of 96 bytes. Built by the cluster hierarchy build and stored in its `Mesh`.
#include <cstdint>

#include <glm/vec4.hpp>

namespace qv {

struct Cluster {
  glm::vec4 bounds;      // culling sphere in object space: centre xyz, radius
  glm::vec4 coneApex;    // back-face cone apex xyz; w 1 when the cone is usable, else 0
  glm::vec4 coneAxis;    // cone axis xyz; w the cone cutoff
  glm::vec4 self;        // sphere of the group the cluster came from
  glm::vec4 parent;      // sphere of the group it went into (self when none)
  uint32_t firstIndex;   // offset of its indices in the hierarchy's index list
  uint32_t indexCount;   // three per triangle
  uint32_t selfError;    // bits of a float; 0 for the finest clusters
  uint32_t parentError;  // bits of a float; 1e30 when the cluster went into no group
};
static_assert(sizeof(Cluster) == 96, "Cluster is a GPU format of 96 bytes");

}  // namespace qv
