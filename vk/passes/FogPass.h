#pragma once
// Volumetric fog (vk_volumetric.frag): height fog with lamp in-scatter marched through the depth
// at half the render size, then blended over the frame's colour in place (volumetric_apply.frag:
// colour x transmittance + in-scatter). Never averaged here: TAA averages the march's noise.
//
// Reads: the depth, the frame's colour (blended into).
// Writes: the fog target (half the render size, RGBA16F), the frame's colour.
// Owns the march and blend pipelines and the fog target. Main thread.
#include <array>
#include <cstdint>

#include <glm/vec3.hpp>

#include "vk/Context.h"

namespace qv {

class VkRenderer;
struct WorldSettings;

namespace vk {

struct FogInputs {
  const Image& depth;
  /// The colour the fog is blended over: shader-read-only before and after.
  const Image& color;
  const WorldSettings& world;
  /// The sky's ambient light (its first harmonic x IBL strength).
  glm::vec3 ambient{0.0f};
  uint32_t frameNumber = 0;  // 0 to 1023
};

class FogPass {
 public:
  bool Init(VkRenderer& renderer);
  void Resize(VkRenderer& renderer, VkExtent2D output, VkExtent2D render);
  /// Nothing is blended when the march or the blend got no descriptor set.
  void Record(VkRenderer& renderer, VkCommandBuffer cmd, const FogInputs& in);
  void Shutdown(Context& ctx);
  const std::array<VkPipeline, 2>& Pipelines() const { return pipelines_; }

 private:
  enum : int { kMarch, kApply };
  std::array<VkPipeline, 2> pipelines_{};
  Image fog_;
};

}  // namespace vk
}  // namespace qv
