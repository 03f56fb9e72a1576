#pragma once
// Software occlusion culling of a gathered frame: after frustum culling, the few visible items that
// cover the most of the view (at most 48, each above 0.15 of the view height) are rasterised at
// their coarsest level of detail into an `OcclusionBuffer`, and every visible item whose box lies
// behind them loses its camera bit. Items without a valid box (skinned) are never occluders and
// never culled; transparent and deforming items never occlude.
//
// Main thread; scoring and testing fan out to the worker pool. GPU-free, shared by both
// renderers: a renderer hands over its mesh parts' geometry through the `DescribeOccluder` it
// constructs this with.
//
// With the environment variable QV_PROFILE_OCCLUSION set (any value), the phase averages are
// logged every 240 frames.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "render/frame/OcclusionBuffer.h"

namespace qv {

struct Camera;
struct GatheredFrame;
struct MeshPart;
struct RenderStats;

/// Fills `mesh` with a part's triangle list and returns true when the part may hide what is behind
/// it: it has a mesh and a material, and the material is fully opaque (not blended, not masked).
using DescribeOccluder = bool (*)(const MeshPart& part, OccluderMesh& mesh);

class OcclusionCulling {
 public:
  /// Scores at or below this share of the view height make no occluder.
  static constexpr float kScoreThreshold = 0.15f;
  static constexpr size_t kMaxOccluders = 48;
  /// Larger parts are not rasterised: occluders must stay cheap.
  static constexpr size_t kMaxOccluderIndices = 12288;
  static constexpr size_t kScoreGrain = 1024;
  static constexpr size_t kTestGrain = 256;
  /// Frames averaged by one profiling line.
  static constexpr int kProfilePeriod = 240;

  explicit OcclusionCulling(DescribeOccluder describe) : describe_(describe) {}
  OcclusionCulling(const OcclusionCulling&) = delete;
  OcclusionCulling& operator=(const OcclusionCulling&) = delete;

  /// The whole pass over `frame`, whose camera bits (bit 0 of `flags`, parallel to the items) it
  /// clears for hidden items. `viewProj` is the frame's unjittered view-projection. Sets the
  /// statistics occluded, occluders and occlusion_ms; the time also when an exception leaves.
  void Run(const GatheredFrame& frame, std::vector<uint32_t>& flags, const glm::mat4& viewProj, const Camera& camera,
           RenderStats& stats);

  /// The scoring job over items [begin, end) of the running pass.
  void ScoreOccluders(size_t begin, size_t end);
  /// The test job over items [begin, end) of the running pass; adds its count to the total.
  void TestOccludees(size_t begin, size_t end);

  /// This frame's buffer and the items rasterised into it, in falling score order.
  const OcclusionBuffer& Buffer() const { return buffer_; }
  const std::vector<uint32_t>& Occluders() const { return occluders_; }

 private:
  // Adds one frame's phase times (seconds) and logs the averages every kProfilePeriod frames.
  void Profile(double pick, double raster, double levels, double test, size_t items);

  DescribeOccluder describe_;
  OcclusionBuffer buffer_;
  std::vector<float> scores_;
  std::vector<std::pair<float, uint32_t>> candidates_;
  std::vector<uint32_t> occluders_;
  // The running pass's inputs, for the jobs.
  const GatheredFrame* frame_ = nullptr;
  std::vector<uint32_t>* flags_ = nullptr;
  glm::vec3 cameraPosition_{0.0f};
  bool orthographic_ = false;
  float viewHeight_ = 1.0f;  // orthographic size, or 2 tan(fov / 2)
  std::atomic<uint32_t> occluded_{0};
  // Profiling: phase sums in seconds and the frames they hold (main thread only).
  double pickSum_ = 0.0, rasterSum_ = 0.0, levelsSum_ = 0.0, testSum_ = 0.0;
  int profiledFrames_ = 0;
};

}  // namespace qv
