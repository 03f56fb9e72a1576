#pragma once
// A flat floor of triangles, as a modeller's subdivided plane exports it, for physics tests and
// benchmarks whose floor must be a triangle mesh.
#include <cstdint>
#include <memory>
#include <vector>

#include "render/core/Mesh.h"

namespace qv::test {

/// A square plane at y = 0 centred on the origin, `size` metres wide, of `squares` x `squares`
/// squares of two triangles each, facing up.
inline std::shared_ptr<Mesh> GridPlane(float size, int squares) {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  const float step = size / static_cast<float>(squares), start = -0.5f * size;
  for (int z = 0; z <= squares; ++z) {
    for (int x = 0; x <= squares; ++x) {
      Vertex v;
      v.position = glm::vec3(start + step * static_cast<float>(x), 0.0f, start + step * static_cast<float>(z));
      v.normal = glm::vec3(0.0f, 1.0f, 0.0f);
      vertices.push_back(v);
    }
  }
  const auto row = static_cast<uint32_t>(squares + 1);
  for (uint32_t z = 0; z < static_cast<uint32_t>(squares); ++z) {
    for (uint32_t x = 0; x < static_cast<uint32_t>(squares); ++x) {
      const uint32_t a = z * row + x, b = a + 1, c = a + row, d = c + 1;
      indices.insert(indices.end(), {a, c, b, b, c, d});
    }
  }
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

}  // namespace qv::test
