/*
 * Hides what the camera cannot see behind nearer geometry, working on the CPU before drawing. Each
 * pass scores the candidates in parallel, keeps the highest scores, draws those meshes into the
 * depth buffer on the calling thread, builds its pyramid, then tests the occludees' boxes in
 * parallel and hides the covered ones. Scene access goes through an interface, which an adapter
 * here implements for the gathered frame. The stages share member scratch, so one object can run
 * only one pass at a time.
 */
#include "render/frame/OcclusionCulling.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/trigonometric.hpp>

#include "app/core/Log.h"
#include "app/core/WorkerPool.h"
#include "platform/Environment.h"
#include "render/frame/Culling.h"
#include "render/frame/FrameGather.h"
#include "render/frame/RenderStats.h"
#include "scene/Camera.h"
#include "scene/RenderComponents.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The environment is read on the first call only; setting the variable later has no effect.
bool ProfilingOn() {
  static const bool on = platform::GetEnv("QV_PROFILE_OCCLUSION").has_value();
  return on;
}

// OpenGL's gathered frame: one item per entity is both candidate and occludee, its camera bit
// the visibility the pass reads and clears.
class GatheredOcclusion final : public OcclusionScene {
 public:
  // Keeps references only, so frame and flags must outlive the adapter; flags needs an entry for
  // each item, at the same index.
  GatheredOcclusion(const GatheredFrame& frame, std::vector<uint32_t>& flags) : frame_(frame), flags_(flags) {}
  size_t CandidateCount() const override { return frame_.items.size(); }
  bool CandidateBox(size_t i, glm::vec3& center, glm::vec3& halfExtents) const override {
    const DrawItem& item = frame_.items[i];
    // Items already culled for the camera, or without a valid box, cannot occlude. Neither can
    // transparent or deforming ones, though OccludeeBox still lets those be hidden.
    if (!(flags_[i] & Culling::kCameraBit) || !item.boxValid || item.hasTransparent || item.deforming) return false;
    center = item.boxCenter;
    halfExtents = item.boxHalfExtents;
    return true;
  }
  const MeshRenderer& CandidateRenderer(size_t i) const override { return *frame_.items[i].renderer; }
  const glm::mat4& CandidateWorld(size_t i) const override { return *frame_.items[i].world; }
  size_t OccludeeCount() const override { return frame_.items.size(); }
  bool OccludeeBox(size_t i, glm::vec3& center, glm::vec3& halfExtents) const override {
    const DrawItem& item = frame_.items[i];
    if (!(flags_[i] & Culling::kCameraBit) || !item.boxValid) return false;
    center = item.boxCenter;
    halfExtents = item.boxHalfExtents;
    return true;
  }
  // Clears just the camera bit, leaving the others in the entry. Parallel tests pass distinct
  // indices, so no two threads write the same element.
  void Hide(size_t i) override { flags_[i] &= ~Culling::kCameraBit; }

 private:
  const GatheredFrame& frame_;
  std::vector<uint32_t>& flags_;
};

}  // namespace

void OcclusionCulling::Run(const GatheredFrame& frame, std::vector<uint32_t>& flags, const glm::mat4& viewProj,
                           const Camera& camera, RenderStats& stats) {
  GatheredOcclusion scene(frame, flags);
  Run(scene, viewProj, camera, stats);
}

void OcclusionCulling::Run(OcclusionScene& scene, const glm::mat4& viewProj, const Camera& camera, RenderStats& stats) {
  const Clock::time_point t0 = Clock::now();
  const bool profiling = ProfilingOn();
  const size_t candidateCount = scene.CandidateCount();
  const size_t occludeeCount = scene.OccludeeCount();
  // The time and the profiling sums are kept however the pass is left.
  struct Timing {
    OcclusionCulling& pass;
    RenderStats& stats;
    bool profiling;
    size_t items;
    Clock::time_point t0, t1, t2, t3;
    ~Timing() {
      const Clock::time_point t4 = Clock::now();
      stats.occlusion_ms = static_cast<float>(Seconds(t0, t4) * 1000.0);
      if (profiling) pass.Profile(Seconds(t0, t1), Seconds(t1, t2), Seconds(t2, t3), Seconds(t3, t4), items);
    }
  } timing{*this, stats, profiling, occludeeCount, t0, t0, t0, t0};

  // Workers reach the scene through this pointer. It is good only during the pass, as the other
  // overload hands in a local adapter.
  scene_ = &scene;
  // Sized before the workers start, so each writes its own elements and nothing reallocates under
  // them.
  scores_.resize(candidateCount);
  cameraPosition_ = camera.position;
  orthographic_ = camera.orthographic;
  viewHeight_ = ViewHeight(camera);
  WorkerPool::Instance().ParallelFor(candidateCount, kScoreGrain, [this](size_t b, size_t e) { ScoreOccluders(b, e); });

  candidates_.clear();
  for (size_t i = 0; i < candidateCount; ++i) {
    // Zero marks a rejected candidate. A NaN score fails this comparison as well, which keeps the
    // sort's ordering valid.
    if (scores_[i] > 0.0f) candidates_.emplace_back(scores_[i], static_cast<uint32_t>(i));
  }
  const auto higher = [](const std::pair<float, uint32_t>& a, const std::pair<float, uint32_t>& b) {
    return a.first > b.first;
  };
  const size_t kept = std::min(candidates_.size(), kMaxOccluders);
  // Only the kept front needs ordering; the rest is cut off next.
  std::partial_sort(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(kept), candidates_.end(),
                    higher);
  candidates_.resize(kept);
  // Later marks start equal, so a stage that is never reached counts as zero time.
  timing.t1 = timing.t2 = timing.t3 = Clock::now();

  buffer_.Begin(viewProj);
  occluders_.clear();
  for (const auto& [score, index] : candidates_) {
    const MeshRenderer& renderer = scene.CandidateRenderer(index);
    const glm::mat4& world = scene.CandidateWorld(index);
    // The coarsest level of detail: only its outline matters here.
    const std::vector<MeshPart>& parts = renderer.lods.empty() ? renderer.parts : renderer.lods.back().parts;
    bool drawn = false;
    for (const MeshPart& part : parts) {
      OccluderMesh mesh;
      // A part that cannot be described or has too many indices is skipped alone; the renderer's
      // other parts still occlude.
      if (!describe_(part, mesh) || mesh.indexCount > kMaxOccluderIndices) continue;
      buffer_.RasterizeMesh(mesh, world);
      drawn = true;
    }
    if (drawn) occluders_.push_back(index);
  }
  stats.occluders = static_cast<uint32_t>(occluders_.size());
  timing.t2 = timing.t3 = Clock::now();

  // With nothing drawn the depth is far everywhere and could hide nothing, so levels and tests are
  // skipped.
  if (occluders_.empty()) return;
  buffer_.BuildLevels();
  timing.t3 = Clock::now();
  occluded_.store(0, std::memory_order_relaxed);
  WorkerPool::Instance().ParallelFor(occludeeCount, kTestGrain, [this](size_t b, size_t e) { TestOccludees(b, e); });
  stats.occluded = occluded_.load();
}

void OcclusionCulling::ScoreOccluders(size_t begin, size_t end) {
  const OcclusionScene& scene = *scene_;
  for (size_t i = begin; i < end; ++i) {
    glm::vec3 center, halfExtents;
    scores_[i] = scene.CandidateBox(i, center, halfExtents)
                     ? Score(center, halfExtents, cameraPosition_, orthographic_, viewHeight_)
                     : 0.0f;
  }
}

float OcclusionCulling::ViewHeight(const Camera& camera) {
  // Perspective gives the view's height at distance one: a fov of 90 degrees yields 2 * tan(45) =
  // 2. Orthographic size does not depend on distance.
  return camera.orthographic ? camera.orthoSize : 2.0f * std::tan(glm::radians(camera.fov) * 0.5f);
}

void OcclusionCulling::TestOccludees(size_t begin, size_t end) {
  OcclusionScene& scene = *scene_;
  uint32_t count = 0;
  for (size_t i = begin; i < end; ++i) {
    glm::vec3 center, halfExtents;
    if (!scene.OccludeeBox(i, center, halfExtents)) continue;
    if (!buffer_.TestBox(center, halfExtents)) {
      scene.Hide(i);
      ++count;
    }
  }
  // Added once per range rather than per hidden item, to spare the shared counter. Relaxed order
  // suffices because the total is read after the parallel loop.
  occluded_.fetch_add(count, std::memory_order_relaxed);
}

void OcclusionCulling::Profile(double pick, double raster, double levels, double test, size_t items) {
  pickSum_ += pick;
  rasterSum_ += raster;
  levelsSum_ += levels;
  testSum_ += test;
  if (++profiledFrames_ < kProfilePeriod) return;
  // Turns a sum of seconds into mean milliseconds per frame: over 100 frames, a sum of 0.05 s
  // would give 0.05 * 10 = 0.5 ms. The item count logged is the last frame's, not a mean.
  const double toMs = 1000.0 / kProfilePeriod;
  const double p = pickSum_ * toMs, r = rasterSum_ * toMs, l = levelsSum_ * toMs, t = testSum_ * toMs;
  Log(kLogInfo, "occlusion: %.3f ms (pick %.3f, raster %.3f, levels %.3f, test %.3f), %d items", p + r + l + t, p, r, l,
      t, static_cast<int>(items));
  pickSum_ = rasterSum_ = levelsSum_ = testSum_ = 0.0;
  profiledFrames_ = 0;
}

}  // namespace qv
