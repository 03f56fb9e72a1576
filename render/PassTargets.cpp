/*
 * Creates, binds and deletes the GL objects that fullscreen passes draw with. A ColorTarget is
 * built, bound as the render target, filled with FullscreenTriangle and then sampled through
 * BindTexture2D. Releasing sets the names back to 0, so a second release does nothing and the
 * objects can be created again.
 */
#include "render/PassTargets.h"

#include "app/core/Log.h"
#include "render/Gl.h"

namespace qv {

void ColorTarget::Build(uint32_t format, glm::ivec2 targetSize, bool linear, int levels) {
  // Dropping the old objects first lets a target be rebuilt at a new size; storage from
  // glTexStorage2D is immutable, so the texture can't be resized in place.
  Release();
  size = glm::max(targetSize, glm::ivec2(1));
  gl::glGenTextures(1, &texture);
  gl::glBindTexture(GL_TEXTURE_2D, texture);
  gl::glTexStorage2D(GL_TEXTURE_2D, levels, format, size.x, size.y);
  const GLint mag = linear ? GL_LINEAR : GL_NEAREST;
  // Mipmap filtering is chosen just when there are lower levels to read; linear then affects the
  // magnification filter alone.
  const GLint min = levels > 1 ? GL_LINEAR_MIPMAP_LINEAR : mag;
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, levels - 1);
  gl::glGenFramebuffers(1, &framebuffer);
  gl::glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  gl::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  // The new framebuffer and texture stay bound on return, so a caller has to bind its own target
  // afterwards.
  if (gl::glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) Log(kLogError, "Framebuffer incomplete");
}

void ColorTarget::Release() {
  if (framebuffer) gl::glDeleteFramebuffers(1, &framebuffer);
  if (texture) gl::glDeleteTextures(1, &texture);
  *this = ColorTarget{};
}

void ColorTarget::Bind() const {
  gl::glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  gl::glViewport(0, 0, size.x, size.y);
}

void FullscreenTriangle::Create() {
  if (vao_ == 0) gl::glGenVertexArrays(1, &vao_);
}

void FullscreenTriangle::Release() {
  if (vao_) gl::glDeleteVertexArrays(1, &vao_);
  vao_ = 0;
}

void FullscreenTriangle::Draw() const {
  // Core profile OpenGL needs a vertex array bound for a draw, even when the shader reads no
  // attributes.
  gl::glBindVertexArray(vao_);
  gl::glDrawArrays(GL_TRIANGLES, 0, 3);
}

void BindTexture2D(int unit, uint32_t texture) {
  gl::glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
  gl::glBindTexture(GL_TEXTURE_2D, texture);
}

uint32_t CreateLinearTexture(uint32_t internalFormat, uint32_t dataFormat, uint32_t type, glm::ivec2 size) {
  GLuint texture = 0;
  gl::glGenTextures(1, &texture);
  gl::glBindTexture(GL_TEXTURE_2D, texture);
  gl::glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), size.x, size.y, 0, dataFormat, type, nullptr);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  gl::glBindTexture(GL_TEXTURE_2D, 0);
  return texture;
}

void DeleteTexture(uint32_t& texture) {
  if (texture != 0) gl::glDeleteTextures(1, &texture);
  texture = 0;
}

}  // namespace qv
