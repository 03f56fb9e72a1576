#pragma once
// Virtual geometry on Vulkan: the shared job lists (`VirtualGeometryJobs`) built from this
// frame's cluster items, the shared culling shader "vg_cull.comp" run over them, and the
// indirect draws with count of each view set's culled clusters, which the depth pre-pass, the
// main pass and the shadow maps make through `DrawRuns`. The drawn-cluster and triangle counters
// of a slot's culling arrive when the slot comes round again.
//
// Reads: the frame's cluster items and instances, the camera and the sun cascades, the object
// matrices (scene binding 1's buffer), the slot's read-back of its last culling.
// Writes: the slot's cluster list, jobs, parameters, indirect commands, per-run counts, counters
// and read-back; the instance ids of the jobs' objects.
// Owns the culling pipeline with its set and pipeline layouts, the job lists with the cluster
// cache, and the buffers of both frame slots. Main thread.
#include <cstdint>
#include <vector>

#include "render/core/VirtualGeometryJobs.h"
#include "vk/Context.h"
#include "vk/passes/DepthPipelines.h"

namespace qv {
class VkRenderer;
struct Camera;
}  // namespace qv

namespace qv::vk {

class VirtualGeometryPass {
 public:
  /// The layouts, the pipeline and each slot's parameter, counter and read-back buffers; false
  /// without the pipeline.
  bool Init(VkRenderer& renderer);
  /// A new level forgets every mesh's clusters.
  void StartLevel();
  /// This frame's jobs, their upload and the culling dispatches; nothing culled (and nothing for
  /// `DrawRuns` to draw) without jobs, room or a descriptor set.
  void Record(VkRenderer& renderer, VkCommandBuffer cmd, const Camera& camera);
  /// The culled clusters of view set `set` (0 camera, 1-4 cascades, 5 lamp tiles), one indirect
  /// draw with count per (mesh, material) group, drawn with view number `view`; into the
  /// rendering open on `cmd` with the mesh pipeline bound, or, given a depth-only pass's
  /// `depth` pipelines, binding the one each group's material needs.
  void DrawRuns(VkRenderer& renderer, VkCommandBuffer cmd, int set, uint32_t view, bool shadow,
                const DepthPipelines* depth = nullptr) const;
  void Shutdown(Context& ctx);

  /// This frame's commands were written.
  bool Culled() const { return culled_; }
  const VirtualGeometryJobs& Jobs() const { return jobs_; }
  /// Compute dispatches of this frame's culling.
  uint32_t Dispatches() const { return dispatches_; }
  VkPipeline Pipeline() const { return pipeline_; }

 private:
  /// One frame slot's buffers: the cluster list as of `clusterVersion`, this frame's jobs, the
  /// commands the culling writes and the per-run counts it compacts them with, the parameters,
  /// the counters and their read-back.
  struct Slot {
    Buffer clusters, jobs, commands, counts;
    Buffer parameters, counters, readback;
    uint64_t clusterVersion = 0;
    bool readbackPending = false;  // `readback` holds the counters of this slot's last culling
  };

  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  Slot slots_[2];
  /// The cluster cache and job lists, shared with the OpenGL renderer; `clusterVersion_` counts
  /// the cluster list's changes for the per-slot copies.
  VirtualGeometryJobs jobs_;
  uint64_t clusterVersion_ = 1;
  std::vector<uint32_t> visibility_;  // per instance: the view sets that may see it
  uint32_t dispatches_ = 0;
  bool culled_ = false;
};

}  // namespace qv::vk
