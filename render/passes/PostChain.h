#pragma once
// The two output-size colour targets motion blur and the depth-of-field composite write in turn
// (ping-pong): each pass reads the frame's current colour on unit 0 and writes the next target,
// which becomes the current colour. The first target written each frame is post 0.
//
// Owns post 0 and 1 (RGBA16F). Main thread, GL context current.
#include <array>
#include <cstdint>

#include "render/PassTargets.h"

namespace qv {

class Shader;

class PostChain {
 public:
  void Resize(glm::ivec2 output);
  void DestroyTargets();
  /// Post 0 is the next one written.
  void BeginFrame() { next_ = 0; }
  /// Binds the next target (viewport the output size), uses `program`, puts `current` on unit 0
  /// and returns the texture that will hold the result; the next call writes the other target.
  uint32_t Start(Shader& program, uint32_t current);

 private:
  std::array<ColorTarget, 2> post_;
  int next_ = 0;
};

}  // namespace qv
