#pragma once
// A bumpy height field with its virtual-geometry hierarchy, for the renderers' picture tests.
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/geometric.hpp>

#include "render/core/Mesh.h"
#include "render/core/VirtualGeometry.h"

namespace qv::test {

/// A 24 x 24 m field around the origin of 2 x columns x rows triangles, facing +Y, with clusters.
inline std::shared_ptr<Mesh> ClusteredField(int columns, int rows) {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  for (int z = 0; z <= rows; ++z) {
    for (int x = 0; x <= columns; ++x) {
      const float px = -12.0f + 24.0f * x / columns, pz = -12.0f + 24.0f * z / rows;
      Vertex v;
      v.position = {px, 0.6f * std::sin(px * 0.8f) * std::cos(pz * 0.6f), pz};
      const glm::vec3 n(-0.48f * std::cos(px * 0.8f) * std::cos(pz * 0.6f), 1.0f,
                        0.36f * std::sin(px * 0.8f) * std::sin(pz * 0.6f));
      v.normal = glm::normalize(n);
      vertices.push_back(v);
    }
  }
  const uint32_t stride = static_cast<uint32_t>(columns + 1);
  for (uint32_t z = 0; z < static_cast<uint32_t>(rows); ++z) {
    for (uint32_t x = 0; x < static_cast<uint32_t>(columns); ++x) {
      const uint32_t a = z * stride + x, b = a + 1, c = a + stride, d = c + 1;
      indices.insert(indices.end(), {a, c, b, b, c, d});
    }
  }
  VirtualGeometry vg = VirtualGeometry::Build(vertices, indices);
  auto mesh = std::make_shared<Mesh>(std::move(vertices), std::move(indices));
  mesh->SetClusters(std::move(vg.clusters), vg.indices);
  return mesh;
}

}  // namespace qv::test
