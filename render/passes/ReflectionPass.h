#pragma once
// Screen-space reflections: a half-size trace (ssr.frag), a half-size denoise (ssr_blur.frag) and a
// composite at the internal size (ssr_composite.frag) that replaces the environment reflection
// where the trace found the scene. Runs only with TAA (the non-MSAA scene target with its four
// outputs) and the ssr setting on.
//
// Reads: the scene target's four outputs and depth. Writes and owns: half-size A and B, the
// internal-size composite. Main thread, GL context current.
#include <cstdint>
#include <memory>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "render/PassTargets.h"

namespace qv {

class SceneTargets;
class Shader;
struct FrameView;

class ReflectionPass {
 public:
  ReflectionPass();
  ~ReflectionPass();
  ReflectionPass(const ReflectionPass&) = delete;
  ReflectionPass& operator=(const ReflectionPass&) = delete;

  bool Init();
  void Resize(glm::ivec2 output, glm::ivec2 internal);
  void DestroyTargets();
  void Shutdown();
  /// Returns the composite: the frame's colour from here on.
  uint32_t Execute(const FrameView& view, const SceneTargets& scene, uint64_t frameCounter);
  uint32_t CompositeFramebuffer() const { return composite_.framebuffer; }

 private:
  std::unique_ptr<Shader> trace_, denoise_, compositeProgram_;
  FullscreenTriangle triangle_;
  ColorTarget a_, b_, composite_;
};

}  // namespace qv
