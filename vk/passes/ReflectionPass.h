#pragma once
// Screen-space reflections (ssr.frag, as in the OpenGL renderer): rays marched through the depth
// at half the render size, blurred by roughness (ssr_blur.frag) and blended over the lit colour by
// the reflection weight (ssr_composite.frag). The frame runs them only with TAA, which averages
// their per-frame noise.
//
// Reads: the lit colour, the depth, the normal + motion, reflection + roughness and reflection
//        weight targets.
// Writes: the traced and blurred reflections (half the render size) and the composite (render
//         size), which becomes the frame's colour.
// Owns the three pipelines and the three RGBA16F targets. Main thread.
#include <array>
#include <cstdint>

#include "vk/Context.h"

namespace qv {

class VkRenderer;

namespace vk {

struct ReflectionInputs {
  const Image& litColor;
  const Image& depth;
  const Image& normalMotion;
  const Image& reflection;
  const Image& reflectionWeight;
};

class ReflectionPass {
 public:
  bool Init(VkRenderer& renderer);
  void Resize(VkRenderer& renderer, VkExtent2D output, VkExtent2D render);
  /// The composite, or null when a step got no descriptor set (the lit colour stays the frame's).
  /// `frameNumber` (0 to 1023) turns the rays' noise.
  const Image* Record(VkRenderer& renderer, VkCommandBuffer cmd, const ReflectionInputs& in, uint32_t frameNumber);
  void Shutdown(Context& ctx);
  const std::array<VkPipeline, 3>& Pipelines() const { return pipelines_; }

 private:
  enum : int { kTrace, kBlur, kComposite };
  void DestroyTargets(Context& ctx);
  std::array<VkPipeline, 3> pipelines_{};
  Image traced_, blurred_, composite_;
};

}  // namespace vk
}  // namespace qv
