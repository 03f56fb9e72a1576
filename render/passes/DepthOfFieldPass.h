#pragma once
// Depth of field: auto-focus into a 1 x 1 texture (focus.frag, eased like a focus motor, or the
// level's fixed distance at once), a lens blur at half the output size (dof.frag) and the
// composite through the post chain (dof_composite.frag). Runs with the dof setting, the level's
// depth of field and a perspective camera; on any other frame the focus is forgotten and the next
// one snaps to its target.
//
// Owns the two focus textures (R32F, start at 10 m), the half-output target and the programs.
// Main thread, GL context current.
#include <array>
#include <cstdint>
#include <memory>

#include "render/PassTargets.h"

namespace qv {

class PostChain;
class Shader;
struct FrameView;
struct WorldSettings;

struct DepthOfFieldInputs {
  const FrameView& view;
  const WorldSettings& world;
  float verticalFov = 1.2f;  // radians
  uint32_t color = 0;
  uint32_t depth = 0;
  float dt = 0.0f;
};

class DepthOfFieldPass {
 public:
  DepthOfFieldPass();
  ~DepthOfFieldPass();
  DepthOfFieldPass(const DepthOfFieldPass&) = delete;
  DepthOfFieldPass& operator=(const DepthOfFieldPass&) = delete;

  /// Depth of field this frame: the setting, the level's switch and a perspective camera.
  static bool Active(bool setting, const WorldSettings& world, bool orthographic);

  bool Init();
  void Resize(glm::ivec2 output, glm::ivec2 internal);
  void DestroyTargets();
  void Shutdown();
  /// Returns the composite.
  uint32_t Execute(const DepthOfFieldInputs& in, PostChain& post);
  /// The next focus pass snaps to its target (level start, a frame without depth of field).
  void ForgetFocus() { focusValid_ = false; }
  /// The current focus distance read back (waits for the GPU; tests).
  float ReadFocus() const;

 private:
  std::unique_ptr<Shader> focus_, blur_, composite_;
  FullscreenTriangle triangle_;
  std::array<ColorTarget, 2> focusTargets_;
  int currentFocus_ = 0;
  bool focusValid_ = false;
  ColorTarget half_;
};

}  // namespace qv
