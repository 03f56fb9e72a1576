#pragma once
// Temporal anti-aliasing and upscaling (taa.frag, shared with OpenGL): this frame's jittered
// colour at the render size resolved into the output-size history that is not the newest, which
// then becomes the newest and the frame's colour. Without a valid history (the first frame, after
// a resize, a frame without TAA or a pass left out) the pass outputs the current frame.
//
// Reads: the frame's colour, the normal + motion target, the depth, the newest history.
// Writes: the other history, which becomes the newest.
// Owns the pipeline and histories 0 and 1 (output size, RGBA16F). Main thread.
#include <cstdint>

#include <glm/vec2.hpp>

#include "vk/Context.h"

namespace qv {

class VkRenderer;

namespace vk {

struct TaaInputs {
  const Image& color;
  const Image& normalMotion;
  const Image& depth;
  VkExtent2D renderSize{0, 0};
  /// The render size differs from the output: the pass upscales, undoing this jitter (UV, v down).
  bool scaled = false;
  glm::vec2 jitterUV{0.0f};
};

class TaaPass {
 public:
  bool Init(VkRenderer& renderer);
  void Resize(VkRenderer& renderer, VkExtent2D output, VkExtent2D render);
  /// The new history, or null when the pass got no descriptor set (the history restarts).
  const Image* Record(VkRenderer& renderer, VkCommandBuffer cmd, const TaaInputs& in);
  /// A frame without the pass: the next one starts without history.
  void Invalidate() { historyValid_ = false; }
  void Shutdown(Context& ctx);

  VkPipeline Pipeline() const { return pipeline_; }
  bool HistoryValid() const { return historyValid_; }
  /// The newest history (valid or not); its size is the output size the targets were made for.
  const Image& History() const { return history_[newest_]; }

 private:
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  Image history_[2];
  int newest_ = 0;
  bool historyValid_ = false;
};

}  // namespace vk
}  // namespace qv
