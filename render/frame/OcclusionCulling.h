#pragma once
// Software occlusion culling of a gathered frame: after frustum culling, the few visible items that
// cover the most of the view (at most 48, each above 0.15 of the view height) are rasterised at
// their coarsest level of detail into an `OcclusionBuffer`, and every visible item whose box lies
// behind them loses its camera bit. Items without a valid box (skinned) are never occluders and
// never culled; transparent and deforming items never occlude.
//
// Main thread; scoring and testing fan out to the worker pool. GPU-free, shared by both
// renderers: a renderer hands over its mesh parts' geometry through the `DescribeOccluder` it
// constructs this with, and its frame either as a `GatheredFrame` (OpenGL) or through an
// `OcclusionScene` of its own (Vulkan, whose draw lists hold one entry per mesh part).
//
// With the environment variable QV_PROFILE_OCCLUSION set (any value), the phase averages are
// logged every 240 frames.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "render/frame/OcclusionBuffer.h"

namespace qv {

struct Camera;
struct GatheredFrame;
struct MeshPart;
struct MeshRenderer;
struct RenderStats;

/// Fills `mesh` with a part's triangle list and returns true when the part may hide what is behind
/// it: it has a mesh and a material, and the material is fully opaque (not blended, not masked).
using DescribeOccluder = bool (*)(const MeshPart& part, OccluderMesh& mesh);

/// A renderer's frame as the pass sees it: candidates that may hide (one per object) and occludees
/// that may be hidden (anything with a world box). The pass reads both from worker threads; each
/// occludee index is hidden from one thread only.
class OcclusionScene {
 public:
  virtual ~OcclusionScene() = default;
  virtual size_t CandidateCount() const = 0;
  /// Candidate i's world box; false when it may not occlude this frame (not in view, see-through,
  /// deforming, no box).
  virtual bool CandidateBox(size_t i, glm::vec3& center, glm::vec3& halfExtents) const = 0;
  /// What candidate i is rasterised with: its renderer (the coarsest level's parts are used) and
  /// world matrix.
  virtual const MeshRenderer& CandidateRenderer(size_t i) const = 0;
  virtual const glm::mat4& CandidateWorld(size_t i) const = 0;
  virtual size_t OccludeeCount() const = 0;
  /// Occludee i's world box; false when it is not tested (already out of view, no valid box).
  virtual bool OccludeeBox(size_t i, glm::vec3& center, glm::vec3& halfExtents) const = 0;
  virtual void Hide(size_t i) = 0;
};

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
  /// The same pass over any renderer's frame: hidden occludees get `Hide`.
  void Run(OcclusionScene& scene, const glm::mat4& viewProj, const Camera& camera, RenderStats& stats);

  /// The view height a candidate's size is compared with: the orthographic size, or 2 tan(fov / 2).
  static float ViewHeight(const Camera& camera);
  /// A candidate's score: the share of the view height its box's bounding sphere covers, 0 at or
  /// below kScoreThreshold. A renderer may leave out candidates scoring 0: they never occlude.
  static float Score(glm::vec3 center, glm::vec3 halfExtents, glm::vec3 cameraPosition, bool orthographic,
                     float viewHeight) {
    const float r = glm::length(halfExtents);
    const float d = glm::distance(cameraPosition, center);
    const float score = 2.0f * r / (orthographic ? viewHeight : std::max(0.1f, d - r) * viewHeight);
    return score > kScoreThreshold ? score : 0.0f;
  }

  /// The scoring job over candidates [begin, end) of the running pass.
  void ScoreOccluders(size_t begin, size_t end);
  /// The test job over occludees [begin, end) of the running pass; adds its count to the total.
  void TestOccludees(size_t begin, size_t end);

  /// This frame's buffer and the candidates rasterised into it, in falling score order.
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
  // The running pass's input, for the jobs.
  OcclusionScene* scene_ = nullptr;
  glm::vec3 cameraPosition_{0.0f};
  bool orthographic_ = false;
  float viewHeight_ = 1.0f;  // orthographic size, or 2 tan(fov / 2)
  std::atomic<uint32_t> occluded_{0};
  // Profiling: phase sums in seconds and the frames they hold (main thread only).
  double pickSum_ = 0.0, rasterSum_ = 0.0, levelsSum_ = 0.0, testSum_ = 0.0;
  int profiledFrames_ = 0;
};

}  // namespace qv
