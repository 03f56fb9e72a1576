#pragma once
// Depth of field: the focus distance (focus.frag: the level's fixed distance, or the centre's
// depth eased in at 1 - exp(-6 dt) and snapped to on the first frame), the circle-of-confusion
// blur from a thin-lens model of a 24 mm-high sensor (dof.frag, half the output size) and its
// blend with the sharp picture (dof_composite.frag). Orthographic cameras have none.
//
// Reads: the frame's colour, the depth, last frame's focus.
// Writes: the other focus image (which becomes the current one), the blur and the composite,
//         which becomes the frame's colour.
// Owns the three pipelines, focus 0 and 1 (1 x 1 R32F, copied out by tests and tools), the blur
// (half the output size) and the composite (output size), both RGBA16F. Main thread.
#include <array>
#include <cstdint>

#include "vk/Context.h"

namespace qv {

class VkRenderer;
struct Camera;
struct WorldSettings;

namespace vk {

struct DepthOfFieldInputs {
  const Image& color;
  const Image& depth;
  const Camera& camera;
  const WorldSettings& world;
  float dt = 0.0f;  // seconds since the last frame; clamped to 0 to 0.1, 0 when not finite
  VkExtent2D output{0, 0};
};

class DepthOfFieldPass {
 public:
  bool Init(VkRenderer& renderer);
  void Resize(VkRenderer& renderer, VkExtent2D output, VkExtent2D render);
  /// The composite, or null when a step got no descriptor set.
  const Image* Record(VkRenderer& renderer, VkCommandBuffer cmd, const DepthOfFieldInputs& in);
  /// A frame without the pass: the next one snaps to its focus.
  void Invalidate() { focusValid_ = false; }
  void Shutdown(Context& ctx);

  const std::array<VkPipeline, 3>& Pipelines() const { return pipelines_; }
  bool FocusValid() const { return focusValid_; }
  const Image& FocusImage() const { return focus_[current_]; }

 private:
  enum : int { kFocus, kBlur, kComposite };
  void DestroyTargets(Context& ctx);
  std::array<VkPipeline, 3> pipelines_{};
  Image focus_[2], blur_, composite_;
  int current_ = 0;  // the current focus image
  bool focusValid_ = false;
};

}  // namespace vk
}  // namespace qv
