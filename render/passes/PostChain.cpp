/*
 * Alternates two colour targets, so a pass can sample the last result while it draws into the
 * other texture.
 */
#include "render/passes/PostChain.h"

#include "render/Gl.h"
#include "render/Shader.h"

namespace qv {

void PostChain::Resize(glm::ivec2 output) {
  for (ColorTarget& post : post_) post.Build(GL_RGBA16F, output, true);
  next_ = 0;
}

void PostChain::DestroyTargets() {
  for (ColorTarget& post : post_) post.Release();
}

uint32_t PostChain::Start(Shader& program, uint32_t current) {
  const ColorTarget& target = post_[static_cast<size_t>(next_)];
  // Flipped before the draw; `target` already refers to the old index, so this call is unaffected.
  next_ = 1 - next_;
  target.Bind();
  program.Use();
  BindTexture2D(0, current);
  return target.texture;
}

}  // namespace qv
