#pragma once
// Temporal anti-aliasing and upscaling (taa.frag): this frame's jittered colour at the internal
// size resolved into the output-size history that is not the newest, which then becomes the
// newest and the frame's colour. A reset (no valid history) outputs the current frame.
//
// Reads: the current colour, the normal + motion attachment, the scene depth. Writes and owns:
// history 0 and 1 (output size, RGBA16F: colour and luma). Main thread, GL context current.
#include <array>
#include <cstdint>
#include <memory>

#include <glm/mat4x4.hpp>

#include "render/PassTargets.h"

namespace qv {

class Shader;
struct FrameView;

struct TaaInputs {
  const FrameView& view;
  uint32_t color = 0;
  uint32_t normalMotion = 0;
  uint32_t depth = 0;
  /// Last frame's view-projection and the newest history may be used.
  bool historyValid = false;
};

class TaaPass {
 public:
  TaaPass();
  ~TaaPass();
  TaaPass(const TaaPass&) = delete;
  TaaPass& operator=(const TaaPass&) = delete;

  bool Init();
  void Resize(glm::ivec2 output, glm::ivec2 internal);
  void DestroyTargets();
  void Shutdown();
  /// Returns the new history: the frame's colour from here on.
  uint32_t Execute(const TaaInputs& in);

 private:
  std::unique_ptr<Shader> taa_;
  FullscreenTriangle triangle_;
  std::array<ColorTarget, 2> history_;
  int newest_ = 0;
};

}  // namespace qv
