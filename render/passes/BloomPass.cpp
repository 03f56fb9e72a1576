/*
 * Keeps a chain of ever smaller targets and walks it twice per frame: down, drawing each level
 * from the one before it, then up, adding each level onto the next larger one. Execute takes
 * output_ as the size of the image it is given, so Resize must have run with that size first.
 */
#include "render/passes/BloomPass.h"

#include "render/Gl.h"
#include "render/Shader.h"

namespace qv {

BloomPass::BloomPass() : down_(std::make_unique<Shader>()), up_(std::make_unique<Shader>()) {}
BloomPass::~BloomPass() = default;

bool BloomPass::Init() {
  if (!down_->Link("fullscreen.vert", "bloom_down.frag") || !up_->Link("fullscreen.vert", "bloom_up.frag"))
    return false;
  triangle_.Create();
  return true;
}

void BloomPass::Resize(glm::ivec2 output, glm::ivec2 /*internal*/) {
  DestroyTargets();
  output_ = output;
  glm::ivec2 size = HalfSize(output);
  // An output of 256 x 128 gives 128 x 64, 64 x 32, 32 x 16 and 16 x 8; the next size, 8 x 4,
  // fails the height test, so the chain has four levels.
  while (size.x >= 8 && size.y >= 8 && chain_.size() < kMaxLevels) {
    chain_.emplace_back().Build(GL_R11F_G11F_B10F, size, true);
    size = HalfSize(size);
  }
}

void BloomPass::DestroyTargets() {
  for (ColorTarget& level : chain_) level.Release();
  chain_.clear();
}

void BloomPass::Shutdown() {
  DestroyTargets();
  triangle_.Release();
  down_ = std::make_unique<Shader>();
  up_ = std::make_unique<Shader>();
}

void BloomPass::Execute(uint32_t hdr) {
  // Besides having nothing to draw, an empty chain would make chain_.size() - 1 below wrap around
  // to a huge index.
  if (chain_.empty()) return;
  gl::glDisable(GL_DEPTH_TEST);
  gl::glDisable(GL_CULL_FACE);
  gl::glDisable(GL_BLEND);
  gl::glActiveTexture(GL_TEXTURE0);
  Shader& down = *down_;
  down.Use();
  for (size_t i = 0; i < chain_.size(); ++i) {
    chain_[i].Bind();
    const glm::ivec2 source = i == 0 ? output_ : chain_[i - 1].size;
    down.Set("uTexel", 1.0f / glm::vec2(source));
    down.Set("uFirst", i == 0 ? 1 : 0);
    gl::glBindTexture(GL_TEXTURE_2D, i == 0 ? hdr : chain_[i - 1].texture);
    triangle_.Draw();
  }
  Shader& up = *up_;
  up.Use();
  up.Set("uRadius", 1.0f);
  gl::glEnable(GL_BLEND);
  gl::glBlendFunc(GL_ONE, GL_ONE);
  // Stopping at 1 keeps the unsigned counter from passing below zero. Four levels add 3 onto 2, 2
  // onto 1 and 1 onto 0; a single level skips the loop.
  for (size_t i = chain_.size() - 1; i >= 1; --i) {
    chain_[i - 1].Bind();
    up.Set("uTexel", 1.0f / glm::vec2(chain_[i].size));
    gl::glBindTexture(GL_TEXTURE_2D, chain_[i].texture);
    triangle_.Draw();
  }
  gl::glDisable(GL_BLEND);
}

}  // namespace qv
