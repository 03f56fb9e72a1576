#pragma once
// Virtual geometry on the GPU: one compute pass ("vg_cull.comp") per frame picks, for every
// culling job, the cut through its mesh's cluster hierarchy whose error is about a pixel,
// rejects clusters outside the job's view (and, for the camera, clusters facing away) and writes
// one indirect draw command per cluster; the scene passes then draw each group's commands of
// their view set with one multi-draw.
//
// Storage bindings of the culling pass: 5 model matrices (bound by SceneDraw), 6 clusters,
// 7 jobs, 8 commands, 10 the camera's drawn-cluster and triangle counters, 11 per-run counts,
// 16 the view parameters.
//
// Main thread, GL context current from Init to Shutdown; nothing waits for the GPU: the
// statistics arrive through a three-copy read-back a frame or more later.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include <glm/mat4x4.hpp>

#include "render/core/VirtualGeometryJobs.h"
#include "render/frame/RenderStats.h"

namespace qv {

class Material;
struct GpuReadback;
class Shader;
struct Camera;

class VirtualGeometryPass {
 public:
  static constexpr uint32_t kGroupSize = kVgGroupSize;
  static constexpr uint32_t kMaxRowsPerDispatch = kVgMaxRowsPerDispatch;
  static constexpr float kMinThreshold = kVgMinThreshold;

  VirtualGeometryPass();
  ~VirtualGeometryPass();
  VirtualGeometryPass(const VirtualGeometryPass&) = delete;
  VirtualGeometryPass& operator=(const VirtualGeometryPass&) = delete;

  bool Init();
  void Shutdown();
  /// Forgets every mesh's clusters and pending statistics (level start, mesh cache reset).
  void Reset();

  VirtualGeometryJobs& Jobs() { return jobs_; }
  const VirtualGeometryJobs& Jobs() const { return jobs_; }

  /// The rows of each dispatch for that many jobs: at most kMaxRowsPerDispatch each.
  static std::vector<uint32_t> DispatchRows(size_t jobs) { return VgDispatchRows(jobs); }
  /// The pixel threshold the culling uses for a vg_error setting.
  static float Threshold(float vgError) { return VgThreshold(vgError); }

  /// Culls this frame's jobs: `viewProj` the unjittered camera view-projection, `internalHeight`
  /// the internal resolution's height in pixels, `cascades` the sun cascades' view-projections.
  /// Sets vg_clusters and vg_triangles of `stats` from the newest statistics that arrived.
  void Cull(const Camera& camera, const glm::mat4& viewProj, float internalHeight,
            const std::array<glm::mat4, 4>& cascades, float vgError, RenderStats& stats);

  /// Which groups a draw takes by their material's alpha mode: all, all but the alpha-masked
  /// ones (a program that cannot cut them out), or those alone (one that can).
  enum class Masked { kDraw, kSkip, kOnly };

  /// Draws the culled clusters of view set `set` (0..5) with the program in use, one
  /// multi-draw per group; `perMaterial` runs before each group's draw (it applies the material
  /// and face culling). Leaves the draw-indirect binding to the caller.
  void Draw(int set, Masked masked, const std::function<void(const Material*)>& perMaterial, RenderStats& stats) const;

  /// The number of compute dispatches of the last `Cull`.
  uint32_t LastDispatches() const { return lastDispatches_; }

 private:
  void PollStatistics(RenderStats& stats);

  VirtualGeometryJobs jobs_;
  std::unique_ptr<Shader> program_;
  uint32_t clusterBuffer_ = 0, jobBuffer_ = 0, commandBuffer_ = 0, countBuffer_ = 0, scratchBuffer_ = 0;
  uint32_t parameterBuffer_ = 0;
  size_t commandCapacity_ = 0;  // bytes
  std::unique_ptr<GpuReadback> statistics_;
  int32_t lastClusters_ = 0;
  uint32_t lastTriangles_ = 0;
  uint32_t lastDispatches_ = 0;
  bool culled_ = false;  // the command buffer holds this frame's commands
};

}  // namespace qv
