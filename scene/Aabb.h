#pragma once
// Axis-aligned box shared by navigation and both renderers.
#include <glm/common.hpp>
#include <glm/vec3.hpp>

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
};

}  // namespace qv
