#pragma once
// Real-time GI probes: a grid fitted around the level's ray scene, a slice of probes tracing 128
// rays each every frame ("ddgi_trace.comp"), relocation out of walls ("ddgi_relocate.comp"), and
// the irradiance and distance atlases ("ddgi_irradiance.comp", "ddgi_distance.comp") the lit
// passes sample through scene bindings 22 to 24. The probes' moved and switched-off counts come
// back through the frame slot's counts buffer, two frames late.
//
// Reads: the ray-tracing set (the ray scene, its lights and textures, the environment map).
// Writes: the irradiance, distance and offset atlases, the traced rays, the slot's counts.
// Owns the four probe pipelines, the atlases, the ray buffer, the grid and its round-robin.
#include <glm/vec3.hpp>

#include "render/core/GiProbeLayout.h"
#include "vk/Context.h"
#include "vk/RayTracingRules.h"

namespace qv {
class Scene;
class VkRenderer;
}  // namespace qv

namespace qv::vk {

class RayTracingScene;
struct RtInputs;

class GiProbePass {
 public:
  /// Scene bindings 22 to 24 show the placeholder until the probes run. The pipelines are made
  /// by the first Record (few levels turn GI on, and they are slow to make): when one fails, an
  /// error line says so once and GI stays off.
  bool Init(VkRenderer& renderer, RayTracingScene& rays);
  /// A frame starts with the probes not sampled.
  void NewFrame() { active_ = false; }
  /// One frame of probe work; true when the probes were updated (false, nothing recorded beyond
  /// the upload, without the pipelines, without instances or with bounds that are no number).
  bool Record(VkRenderer& renderer, RayTracingScene& rays, VkCommandBuffer cmd, const Scene& scene, const RtInputs& in);
  /// A new level fits its own grid (and logs it); its probes start dark.
  void Reset();
  void Shutdown(Context& ctx);

  /// This frame's probes were updated: the lit passes sample them.
  bool Active() const { return active_; }
  const GiProbeLayout& Layout() const { return layout_; }
  const GiCycle& Progress() const { return cycle_; }
  int ProbesPerFrame() const { return perFrame_; }
  const Image& IrradianceAtlas() const { return irradiance_; }
  const Image& OffsetImage() const { return offsets_; }

 private:
  /// Binds the atlases (or the placeholder) to scene bindings 22 to 24 under the descriptor
  /// rule: the current record now, the other at its next frame.
  void BindImages(VkRenderer& renderer, VkImageView irradiance, VkImageView distance, VkImageView offsets);
  /// Makes the pipelines on the first call; true when all exist.
  bool EnsurePipelines(VkRenderer& renderer, RayTracingScene& rays);

  enum Step : int { kTrace, kRelocate, kIrradiance, kDistance };
  VkPipeline pipelines_[4] = {};
  bool pipelinesTried_ = false;
  GiProbeLayout layout_;
  bool fitted_ = false;
  glm::vec3 min_{0.0f}, max_{0.0f};
  Image irradiance_, distance_, offsets_;
  Buffer rays_;
  int perFrame_ = 0;
  GiCycle cycle_;
  uint32_t frame_ = 0;
  int moved_ = 0, off_ = 0;
  bool countsPending_[2] = {false, false};
  bool boundsWarned_ = false;
  bool active_ = false;
};

}  // namespace qv::vk
