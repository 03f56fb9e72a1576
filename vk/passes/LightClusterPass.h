#pragma once
// Clustered lights on Vulkan: the shared cluster build ("cluster_build.comp", the OpenGL
// renderer's source through the dialect rewrite) bins a view's lights into the 16 x 9 x 24 grid
// of render/frame/ClusterGrid.h, and the lit mesh shader walks only its pixel's cluster. One pair
// of list buffers serves every view: the mirror's lists are built before the mirror is drawn and
// the camera's after it, as OpenGL does.
//
// Reads: the frame's light list, the view matrix and the camera's extents.
// Writes: the cluster ranges and light indices (scene bindings 25 and 26); the slot's spheres.
// Owns the build pipeline with its set and pipeline layouts, the list buffers and each slot's
// view-space spheres. Main thread.
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "render/frame/ClusterGrid.h"
#include "render/frame/GpuLight.h"
#include "vk/Context.h"

namespace qv {
class VkRenderer;
}  // namespace qv

namespace qv::vk {

class LightClusterPass {
 public:
  /// Which view's lists a build makes; each has its own spheres in a slot.
  enum View { kCamera = 0, kMirror = 1 };

  /// The list buffers (before the scene sets that name them), the layouts and the pipeline;
  /// false without any of them.
  bool Init(VkRenderer& renderer);
  /// Builds the lists of one view outside any rendering: `view` the view matrix, `tanHalf` a
  /// perspective view's half extent at distance 1, `orthoHalf` an orthographic one's (the other
  /// zero). Waits for the lit draws that read the last lists; the lit draws after it wait for
  /// these. Without a descriptor set the lists are left as they were.
  void Record(VkRenderer& renderer, VkCommandBuffer cmd, const std::vector<GpuLight>& lights, View which,
              const glm::mat4& view, glm::vec2 tanHalf, glm::vec2 orthoHalf, const ClusterDepths& depths);
  void Shutdown(Context& ctx);

  const Buffer& Ranges() const { return ranges_; }
  const Buffer& Indices() const { return indices_; }

 private:
  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  Buffer ranges_, indices_;
  Buffer spheres_[2][2];  // [frame slot][view]
  std::vector<glm::vec4> sphereData_;
};

}  // namespace qv::vk
