#pragma once
// Bloom: the HDR image downsampled through a chain of up to six half-size levels (13-tap filter,
// firefly weights on the first), then upsampled back with a tent filter added onto each larger
// level. The result is the first level (half the output size); the tonemap pass mixes it in.
//
// Owns the chain (R11F_G11F_B10F; levels only while both sides are at least 8, so an output under
// 16 x 16 has none) and its programs (bloom_down.frag, bloom_up.frag). Main thread, GL context
// current.
#include <cstdint>
#include <memory>
#include <vector>

#include "render/PassTargets.h"

namespace qv {

class Shader;

class BloomPass {
 public:
  static constexpr int kMaxLevels = 6;

  BloomPass();
  ~BloomPass();
  BloomPass(const BloomPass&) = delete;
  BloomPass& operator=(const BloomPass&) = delete;

  bool Init();
  void Resize(glm::ivec2 output, glm::ivec2 internal);
  void DestroyTargets();
  void Shutdown();
  size_t Levels() const { return chain_.size(); }
  /// Builds the bloom of `hdr` (output size) in the first level; leaves blending off.
  void Execute(uint32_t hdr);
  uint32_t Result() const { return chain_.empty() ? 0 : chain_.front().texture; }

 private:
  std::unique_ptr<Shader> down_, up_;
  FullscreenTriangle triangle_;
  glm::ivec2 output_{1};
  std::vector<ColorTarget> chain_;
};

}  // namespace qv
