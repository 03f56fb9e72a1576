#pragma once
// Motion blur (motion_blur.frag) along the motion vectors, the shutter fraction of a frame long;
// runs with TAA, the motion_blur setting on and a shutter above 0. Writes through the post chain.
// Owns its program. Main thread, GL context current.
#include <cstdint>
#include <memory>

#include "render/PassTargets.h"

namespace qv {

class PostChain;
class Shader;
struct FrameView;

struct MotionBlurInputs {
  const FrameView& view;
  uint32_t color = 0;
  uint32_t normalMotion = 0;
  uint32_t depth = 0;
  float shutter = 0.5f;
  uint64_t frameCounter = 0;
};

class MotionBlurPass {
 public:
  MotionBlurPass();
  ~MotionBlurPass();
  MotionBlurPass(const MotionBlurPass&) = delete;
  MotionBlurPass& operator=(const MotionBlurPass&) = delete;

  bool Init();
  void Shutdown();
  /// Returns the blurred colour.
  uint32_t Execute(const MotionBlurInputs& in, PostChain& post);

 private:
  std::unique_ptr<Shader> blur_;
  FullscreenTriangle triangle_;
};

}  // namespace qv
