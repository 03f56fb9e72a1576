#pragma once
// Reaches the OpenGL renderer's private targets so tests can check what it built.
#include "render/Renderer.h"

namespace qv {

struct RendererTestAccess {
  static uint32_t MsaaFramebuffer(const Renderer& r) { return r.targets_.MsaaFramebufferName(); }
  static uint32_t SceneFramebuffer(const Renderer& r) { return r.targets_.SceneFramebufferName(); }
};

}  // namespace qv
