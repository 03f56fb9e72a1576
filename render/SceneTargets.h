#pragma once
// The size-dependent targets passes share: the scene target the opaque pass draws into (or its
// multisampled form and the texture it resolves to) and the screen depth texture. A pass's own
// targets belong to the pass. Built for the internal size, rebuilt when the size or the
// anti-aliasing mode changes (the renderer decides); an incomplete framebuffer is logged and the frame drawn anyway.
//
// Main thread, GL context current.
#include <array>
#include <cstdint>

#include <glm/vec2.hpp>

namespace qv {

class SceneTargets {
 public:
  /// Builds the targets for the internal size, deleting those built before.
  void Build(glm::ivec2 internal, bool msaa, int msaaSamples);
  /// Safe to call twice.
  void Destroy();

  /// The framebuffer the scene is drawn into: the MSAA one with MSAA, else the scene target
  /// (colour attachments 0-3: lit colour and the three other surface outputs; depth).
  uint32_t SceneFramebuffer() const { return msaa_ ? msaaFbo_ : sceneFbo_; }
  bool Multisampled() const { return msaa_; }
  /// The lit colour as a texture: after MSAA resolved into its own texture (which this does),
  /// else attachment 0 of the scene target.
  uint32_t ResolveColor();
  /// The depth pre-pass target's depth: contact shadows and ambient occlusion read it, and under
  /// MSAA the post passes read it as the scene depth (the resolve blits into it).
  uint32_t ScreenDepth() const { return screenDepth_; }
  /// Depth only (draw and read buffers none).
  uint32_t DepthPrepassFramebuffer() const { return depthFbo_; }
  /// Without MSAA: colour attachment i (0 lit colour, 1 specular + roughness, 2 reflection weight
  /// + metallic, 3 normal + motion) and the scene depth; 0 with MSAA.
  uint32_t SceneColor(int i) const { return sceneColor_[static_cast<size_t>(i)]; }
  uint32_t SceneDepth() const { return sceneDepth_; }
  /// Copies the multisampled colour into the resolve texture, and the depth into the depth
  /// pre-pass target when `depthToo`; does nothing without MSAA.
  void Resolve(bool depthToo);
  /// The resolve texture's framebuffer (MSAA only).
  uint32_t ResolveFramebuffer() const { return resolveFbo_; }
  uint32_t ResolveTexture() const { return resolveColor_; }
  glm::ivec2 Size() const { return size_; }

  /// 0 in the mode that does not use it.
  uint32_t MsaaFramebufferName() const { return msaaFbo_; }
  uint32_t SceneFramebufferName() const { return sceneFbo_; }

 private:
  glm::ivec2 size_{0};
  bool built_ = false;
  bool msaa_ = false;
  uint32_t msaaFbo_ = 0, msaaColor_ = 0, msaaDepth_ = 0, resolveFbo_ = 0, resolveColor_ = 0;
  uint32_t sceneFbo_ = 0, sceneDepth_ = 0;
  std::array<uint32_t, 4> sceneColor_{};
  uint32_t screenDepth_ = 0, depthFbo_ = 0;
};

}  // namespace qv
