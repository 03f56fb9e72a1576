#pragma once
// The shadow maps: the sun's four cascades (one 2048 x 2048 layer each) and the lamps' 4096 x
// 4096 atlas of 64 tiles. Planning reuses the shared lamp choice and slot cache (ShadowAtlas)
// and the shared split distances; drawing redraws a lamp tile only when its view or its casters
// changed since it was last drawn, and keeps each sun cascade while its box and casters stand
// still (the shared cascade cache), so a still scene costs no shadow draws at all. The casters are
// the shared draw lists (render/frame), drawn through the renderer's list and cluster-run
// helpers, which the scene passes share.
//
// Reads: this frame's cascade and lamp-tile draw lists and cluster runs, the shared mesh
// buffers, the camera scene set.
// Writes: the cascade array (each cascade cleared when drawn; all four every frame without sun
// shadows) and the lamp atlas (scene bindings 5, 10, 19,
// 20; SHADER_READ_ONLY_OPTIMAL between frames), the lamp tile matrices and clip planes.
// Owns the shadow pipelines (the plain and the cut-out one, with a depth bias), both maps and
// the cascades' layer views, the lamp slot cache and this frame's cascade plan and lamp tiles.
// Main thread.
#include <array>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "render/frame/DrawLists.h"
#include "render/frame/ShadowAtlas.h"
#include "render/frame/SunCascadeCache.h"
#include "render/frame/SunCascades.h"
#include "vk/Context.h"
#include "vk/ShadowPlan.h"
#include "vk/passes/DepthPipelines.h"

namespace qv {

class FrameGather;
class VkRenderer;
struct Camera;
struct GatheredFrame;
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
  void StartLevel() {
    lampShadows_.Reset();
    cascadeCache_.Reset();
  }
  /// This frame's lamp tiles, each lamp's first tile written into its light; none without shadows.
  void PlanLamps(FrameLights& lights, const RenderSettings& settings, uint64_t frame, RenderStats& stats);
  /// This frame's cascades; a cascade whose box the cache keeps takes the matrix its map was
  /// drawn with.
  void PlanCascades(const FrameSun& sun, const RenderSettings& settings, const Camera& camera, float aspect);
  /// Which cascades must be drawn again: their casters by the culling `flags` (the shared rule).
  /// `clusterView` stands for the virtual-geometry clusters' choice (FindCascadeCasters).
  void FindCascadeCasters(const GatheredFrame& frame, const FrameGather& gather, const std::vector<uint32_t>& flags,
                          uint64_t clusterView);
  /// The casters of each planned lamp tile (the shared rule) and, for the tiles whose view or
  /// casters changed, their draw lists, appended to `lists`.
  void FindLampCasters(const GatheredFrame& frame, const FrameGather& gather, DrawLists& lists, bool shadowCache);
  /// The cascades found to need it (cleared and drawn from `cascadeLists`; all four cleared
  /// once when sun shadows go off) and the lamp tiles found to need it.
  void Record(VkRenderer& renderer, VkCommandBuffer cmd, const std::array<DrawList, 4>& cascadeLists);
  void Shutdown(Context& ctx);

  const DepthPipelines& Pipelines() const { return pipelines_; }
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
  DepthPipelines pipelines_;
  Image cascades_, lampAtlas_;
  std::vector<VkImageView> cascadeLayerViews_;
  ShadowAtlas lampShadows_;
  std::vector<ShadowTile> lampTiles_;
  std::array<glm::mat4, ShadowAtlas::kTiles> lampMatrices_{};
  std::array<glm::vec4, ShadowAtlas::kTiles> lampPlanes_{};
  SunCascadePlan cascadePlan_;
  bool sunShadows_ = false;
  /// The kept cascades: this frame's set as the cache judges it, each cascade's casters and
  /// whether it is drawn this frame.
  SunCascadeCache cascadeCache_;
  CascadeSet cascadeSet_;
  std::array<CascadeCasters, 4> cascadeCasters_{};
  std::array<bool, 4> redrawCascades_{};
  /// All four cascades hold only the cleared depth (never sampled since, as nothing is drawn
  /// into them without sun shadows); false until the first clear, the images start undefined.
  bool cascadesCleared_ = false;
  /// The lamp tiles to draw this frame: each one's casters as a list, whether cluster instances
  /// cast into it, and what the reuse rule stores once it is drawn.
  struct LampJob {
    const ShadowTile* tile = nullptr;
    DrawList list;
    bool clusters = false;
    TileCasters casters;
  };
  std::vector<LampJob> lampJobs_;
  TileCasters scratch_;
};

}  // namespace vk
}  // namespace qv
