/*
 * Maps between cluster numbers, view-space boxes and view positions. Slice bounds grow by a
 * constant ratio, and the scale from MakeClusterDepths inverts that spacing, so the box and lookup
 * functions must be given the same depths to agree. Light lists come from testing each sphere
 * against one cluster's box.
 */
#include "render/frame/ClusterGrid.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace qv {

ClusterDepths MakeClusterDepths(float nearPlane, float farPlane) {
  ClusterDepths d;
  d.nearPlane = std::max(0.05f, nearPlane);
  d.farPlane = std::max(2.0f * d.nearPlane, farPlane);
  d.scale = static_cast<float>(ClusterGrid::kSlices) / std::log(d.farPlane / d.nearPlane);
  return d;
}

ClusterBox ClusterBoxOf(uint32_t c, const ClusterDepths& depths, glm::vec2 tanHalf, glm::vec2 orthoHalf) {
  const uint32_t x = c % ClusterGrid::kColumns;
  const uint32_t y = (c / ClusterGrid::kColumns) % ClusterGrid::kRows;
  const uint32_t k = c / (ClusterGrid::kColumns * ClusterGrid::kRows);
  const float ratio = depths.farPlane / depths.nearPlane;
  const float slices = static_cast<float>(ClusterGrid::kSlices);
  // Slice 0 starts at the near plane and slice 23 ends at the far plane; with 0.1 and 300, slice
  // 12 starts at about 5.48.
  const float zn = depths.nearPlane * std::pow(ratio, static_cast<float>(k) / slices);
  const float zf = depths.nearPlane * std::pow(ratio, static_cast<float>(k + 1) / slices);
  const glm::vec2 dims(ClusterGrid::kColumns, ClusterGrid::kRows);
  const glm::vec2 a0 = -1.0f + 2.0f * glm::vec2(x, y) / dims;
  const glm::vec2 a1 = -1.0f + 2.0f * glm::vec2(x + 1, y + 1) / dims;
  ClusterBox box;
  // Perspective tiles widen with depth, so a left edge reaches furthest out at the far side when
  // negative but at the near side when positive. Taking both depths covers either case.
  box.min = glm::vec3(glm::min(a0 * (zn * tanHalf + orthoHalf), a0 * (zf * tanHalf + orthoHalf)), -zf);
  box.max = glm::vec3(glm::max(a1 * (zn * tanHalf + orthoHalf), a1 * (zf * tanHalf + orthoHalf)), -zn);
  return box;
}

bool SphereTouchesBox(glm::vec4 sphere, const ClusterBox& box) {
  const glm::vec3 centre(sphere);
  const glm::vec3 d = glm::clamp(centre, box.min, box.max) - centre;
  return glm::dot(d, d) <= sphere.w * sphere.w;
}

std::vector<uint32_t> ClusterLights(uint32_t cluster, const std::vector<glm::vec4>& spheres,
                                    const ClusterDepths& depths, glm::vec2 tanHalf, glm::vec2 orthoHalf) {
  const ClusterBox box = ClusterBoxOf(cluster, depths, tanHalf, orthoHalf);
  std::vector<uint32_t> out;
  // Once the list is full, later lights are dropped whatever their distance.
  for (uint32_t i = 0; i < spheres.size() && out.size() < ClusterGrid::kMaxLightsPerCluster; ++i) {
    if (SphereTouchesBox(spheres[i], box)) out.push_back(i);
  }
  return out;
}

uint32_t ClusterAt(glm::vec2 screen, float viewDepth, const ClusterDepths& depths) {
  // The limit just below 1 keeps the right edge in column 15 (15.9984) instead of a 17th column.
  const glm::vec2 cell = glm::clamp(screen, 0.0f, 0.9999f) * glm::vec2(ClusterGrid::kColumns, ClusterGrid::kRows);
  const float slice = std::clamp(std::log(std::max(viewDepth, depths.nearPlane) / depths.nearPlane) * depths.scale,
                                 0.0f, static_cast<float>(ClusterGrid::kSlices - 1));
  const uint32_t column = static_cast<uint32_t>(cell.x), row = static_cast<uint32_t>(cell.y);
  // The inverse of the split in ClusterBoxOf: slice 1, row 2, column 3 give 179.
  return (static_cast<uint32_t>(slice) * ClusterGrid::kRows + row) * ClusterGrid::kColumns + column;
}

}  // namespace qv
