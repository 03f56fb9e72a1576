#pragma once
// The shadow maps: the sun's four cascades (one 2048 x 2048 layer each) and the lamps' 4096 x
// 4096 atlas of 64 tiles. Planning reuses the shared lamp choice and slot cache (ShadowAtlas)
// and the shared split distances; drawing redraws a lamp tile only when its view or its casters
// changed since it was last drawn, so a still scene costs no lamp draws at all. The items are
// drawn through the renderer's draw-item and cluster-run helpers, which the main pass shares.
//
// Reads: this frame's opaque and cluster items, the shared mesh buffers, the camera scene set.
// Writes: the cascade array (cleared every frame) and the lamp atlas (scene bindings 5, 10, 19,
// 20; SHADER_READ_ONLY_OPTIMAL between frames), the lamp tile matrices and clip planes.
// Owns the shadow pipeline, both maps and the cascades' layer views, the lamp slot cache and
// this frame's cascade plan and lamp tiles. Main thread.
#include <array>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "render/frame/ShadowAtlas.h"
#include "vk/Context.h"
#include "vk/ShadowPlan.h"

namespace qv {

class VkRenderer;
struct Camera;
struct FrameLights;
struct FrameSun;
struct RenderSettings;
struct RenderStats;

namespace vk {

class ShadowPass {
 public:
  /// Both maps (readable, before the frame records whose scene sets name them) and the shadow
  /// pipeline; false without the pipeline.
  bool Init(VkRenderer& renderer);
  /// A new level forgets the lamp slots and what their tiles hold.
  void StartLevel() { lampShadows_.Reset(); }
  /// This frame's lamp tiles, each lamp's first tile written into its light; none without shadows.
  void PlanLamps(FrameLights& lights, const RenderSettings& settings, uint64_t frame, RenderStats& stats);
  void PlanCascades(const FrameSun& sun, const RenderSettings& settings, const Camera& camera, float aspect);
  /// The cascades (always cleared) and the lamp tiles whose view or casters changed.
  void Record(VkRenderer& renderer, VkCommandBuffer cmd);
  void Shutdown(Context& ctx);

  VkPipeline Pipeline() const { return pipeline_; }
  const Image& CascadeMaps() const { return cascades_; }
  const Image& LampAtlas() const { return lampAtlas_; }
  /// This frame's sun cascades (not valid without sun shadows) and whether they are sampled.
  const SunCascadePlan& Cascades() const { return cascadePlan_; }
  bool SunShadowsOn() const { return sunShadows_; }
  /// The lamp slot cache and tile records, and this frame's planned tiles with their matrices
  /// and clip planes by tile (zero matrices, planes clipping nothing, where no lamp is).
  const ShadowAtlas& LampShadows() const { return lampShadows_; }
  const std::vector<ShadowTile>& LampTiles() const { return lampTiles_; }
  const std::array<glm::mat4, ShadowAtlas::kTiles>& LampMatrices() const { return lampMatrices_; }
  const std::array<glm::vec4, ShadowAtlas::kTiles>& LampPlanes() const { return lampPlanes_; }

 private:
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  Image cascades_, lampAtlas_;
  std::vector<VkImageView> cascadeLayerViews_;
  ShadowAtlas lampShadows_;
  std::vector<ShadowTile> lampTiles_;
  std::array<glm::mat4, ShadowAtlas::kTiles> lampMatrices_{};
  std::array<glm::vec4, ShadowAtlas::kTiles> lampPlanes_{};
  SunCascadePlan cascadePlan_;
  bool sunShadows_ = false;
};

}  // namespace vk
}  // namespace qv
