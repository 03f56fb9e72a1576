#pragma once
// Axis-aligned box shared by navigation and both renderers.
#include <glm/common.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qv {

struct Aabb {
  /// The empty box: growing it by any point gives exactly that point.
  glm::vec3 min{1e30f};
  glm::vec3 max{-1e30f};

  glm::vec3 Center() const { return (min + max) * 0.5f; }
  glm::vec3 HalfExtents() const { return (max - min) * 0.5f; }
  void Grow(const glm::vec3& point) {
    min = glm::min(min, point);
    max = glm::max(max, point);
  }
  /// True while nothing has been grown into the box.
  bool Empty() const { return min.x > max.x; }
  /// The eight corners through a matrix, enclosed in an axis-aligned box.
  Aabb Transformed(const glm::mat4& m) const {
    Aabb out;
    for (int i = 0; i < 8; ++i) {
      const glm::vec3 corner((i & 1) ? max.x : min.x, (i & 2) ? max.y : min.y, (i & 4) ? max.z : min.z);
      out.Grow(glm::vec3(m * glm::vec4(corner, 1.0f)));
    }
    return out;
  }
};

}  // namespace qv
