#include "render/Renderer.h"

#include "render/Gl.h"
#include "scene/Scene.h"

namespace qv {

bool Renderer::Init() {
  initialised_ = gl::glClear != nullptr;
  return initialised_;
}

void Renderer::Render(const Scene& scene, const Camera&, glm::ivec2 size, float) {
  if (!initialised_ || size.x <= 0 || size.y <= 0) return;
  const glm::vec3 sky = scene.settings.skyHorizon;
  gl::glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl::glViewport(0, 0, size.x, size.y);
  gl::glClearColor(sky.r, sky.g, sky.b, 1.0f);
  gl::glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void Renderer::ResetLevel() {}

void Renderer::Shutdown() { initialised_ = false; }

}  // namespace qv
