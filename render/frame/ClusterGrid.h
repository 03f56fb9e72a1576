#pragma once
// The clustered light grid: the view split into 16 x 9 screen tiles and 24 logarithmic depth
// slices, 3456 clusters, each listing up to 256 lights whose bounding sphere touches its
// view-space box. These are the formulas the cluster build shader evaluates per cluster, kept on
// the CPU for the renderers' arguments and to check the GPU's lists against.
//
// Pure functions, any thread. GPU-free, shared by both renderers.
#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qv {

struct GpuLight;

struct ClusterGrid {
  static constexpr uint32_t kColumns = 16, kRows = 9, kSlices = 24;
  static constexpr uint32_t kClusters = kColumns * kRows * kSlices;  // 3456
  static constexpr uint32_t kMaxLightsPerCluster = 256;
  static constexpr uint32_t kGroupSize = 64;  // invocations per workgroup of the build
  static constexpr uint32_t kGroups = (kClusters + kGroupSize - 1) / kGroupSize;  // 54
};

/// The depth range the slices divide: near at least 0.05, far at least twice near, and the
/// scale that turns ln(depth / near) into a slice.
struct ClusterDepths {
  float nearPlane = 0.1f;
  float farPlane = 300.0f;
  float scale = 0.0f;  // 24 / ln(far / near)
};
ClusterDepths MakeClusterDepths(float nearPlane, float farPlane);

/// The view-space box of cluster c (the camera looks down -Z). tanHalf is the view's half extent
/// at distance 1 (perspective), orthoHalf at distance 0 (orthographic); the other is zero.
struct ClusterBox {
  glm::vec3 min{0.0f}, max{0.0f};
};
ClusterBox ClusterBoxOf(uint32_t cluster, const ClusterDepths& depths, glm::vec2 tanHalf, glm::vec2 orthoHalf);

/// Whether a sphere (centre xyz, radius w) touches the box: its distance to the box's nearest
/// point is at most its radius.
bool SphereTouchesBox(glm::vec4 sphere, const ClusterBox& box);

/// The light indices of one cluster in list order, at most kMaxLightsPerCluster: what the GPU
/// build writes. `spheres` are the lights' view-space bounding spheres.
std::vector<uint32_t> ClusterLights(uint32_t cluster, const std::vector<glm::vec4>& spheres,
                                    const ClusterDepths& depths, glm::vec2 tanHalf, glm::vec2 orthoHalf);

/// The cluster a point at that view depth and normalised screen position (0..1, origin at the
/// bottom left) is lit from: slices clamped to 0..23, columns and rows to the grid.
uint32_t ClusterAt(glm::vec2 screen, float viewDepth, const ClusterDepths& depths);

}  // namespace qv
