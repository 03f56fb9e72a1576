/*
 * Creates and frees the scene's offscreen framebuffers at one internal size. Build picks one of
 * two layouts: multisampled renderbuffers with a colour texture to resolve into, or four
 * single-sample colour textures with a depth texture. Both layouts add a separate depth-only
 * framebuffer. Resolve copies the multisampled result into the textures and does nothing in the
 * other layout, so callers can use ResolveColor without knowing which one is active. The GL
 * context must be current for all of this.
 */
#include "render/SceneTargets.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "app/core/Log.h"
#include "render/Gl.h"

namespace qv {
namespace {

// The storage is immutable with a single mip level, so a new size needs a new texture. Clamping
// keeps filtering at the border from picking up the opposite edge.
GLuint Texture2D(GLenum format, glm::ivec2 size, GLenum filter) {
  GLuint texture = 0;
  gl::glGenTextures(1, &texture);
  gl::glBindTexture(GL_TEXTURE_2D, texture);
  gl::glTexStorage2D(GL_TEXTURE_2D, 1, format, size.x, size.y);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  return texture;
}

GLuint Color(GLenum format, glm::ivec2 size, GLenum filter = GL_LINEAR) { return Texture2D(format, size, filter); }
GLuint Depth(glm::ivec2 size) { return Texture2D(GL_DEPTH_COMPONENT32F, size, GL_NEAREST); }

// Checks the framebuffer bound at the moment. A failure is only logged and the build goes on.
void CheckComplete(const char* message) {
  if (gl::glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) Log(kLogError, "%s", message);
}

// A framebuffer over up to four colour textures and an optional depth texture; left bound.
GLuint Framebuffer(std::initializer_list<GLuint> colors, GLuint depth,
                   const char* incomplete = "Framebuffer incomplete") {
  GLuint fbo = 0;
  gl::glGenFramebuffers(1, &fbo);
  gl::glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  // Room for four attachments; callers must not pass more colours than that.
  GLenum buffers[4];
  GLsizei count = 0;
  for (GLuint color : colors) {
    gl::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + count, GL_TEXTURE_2D, color, 0);
    buffers[count] = GL_COLOR_ATTACHMENT0 + count;
    ++count;
  }
  if (depth) gl::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depth, 0);
  // A new framebuffer writes only to colour attachment 0 by default, so the others have to be
  // listed. The setting is stored in the framebuffer itself.
  gl::glDrawBuffers(count, buffers);
  CheckComplete(incomplete);
  return fbo;
}

}  // namespace

void SceneTargets::Build(glm::ivec2 internal, bool msaa, int msaaSamples) {
  // Must come first: Destroy resets the whole object, which would wipe the size and flags set
  // below.
  Destroy();
  size_ = internal;
  msaa_ = msaa;
  built_ = true;

  if (msaa) {
    // A sample count of 0 or less becomes 1.
    const GLsizei samples = std::max(1, msaaSamples);
    gl::glGenRenderbuffers(1, &msaaColor_);
    gl::glBindRenderbuffer(GL_RENDERBUFFER, msaaColor_);
    gl::glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA16F, internal.x, internal.y);
    gl::glGenRenderbuffers(1, &msaaDepth_);
    gl::glBindRenderbuffer(GL_RENDERBUFFER, msaaDepth_);
    gl::glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH_COMPONENT32F, internal.x, internal.y);
    gl::glGenFramebuffers(1, &msaaFbo_);
    gl::glBindFramebuffer(GL_FRAMEBUFFER, msaaFbo_);
    gl::glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, msaaColor_);
    gl::glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, msaaDepth_);
    CheckComplete("MSAA framebuffer incomplete");
    // Shaders cannot sample renderbuffers, so the colour goes through this texture before later
    // passes read it.
    resolveColor_ = Color(GL_RGBA16F, internal);
    resolveFbo_ = Framebuffer({resolveColor_}, 0);
  } else {
    sceneColor_[0] = Color(GL_RGBA16F, internal);
    // Only the first colour texture filters linearly; the other three return exact stored texels.
    for (int i = 1; i < 4; ++i) sceneColor_[i] = Color(GL_RGBA16F, internal, GL_NEAREST);
    sceneDepth_ = Depth(internal);
    sceneFbo_ = Framebuffer({sceneColor_[0], sceneColor_[1], sceneColor_[2], sceneColor_[3]}, sceneDepth_,
                            "Scene framebuffer incomplete");
  }
  // Has the same format as the multisampled depth buffer, which a depth blit between the two
  // requires.
  screenDepth_ = Depth(internal);
  depthFbo_ = Framebuffer({}, screenDepth_);
  // There is no colour attachment, so both colour drawing and reading are turned off for this
  // framebuffer.
  gl::glDrawBuffer(GL_NONE);
  gl::glReadBuffer(GL_NONE);
  gl::glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// With multisampling each call blits again, so the texture holds the colour as of the latest call.
// Otherwise the scene texture is returned directly.
uint32_t SceneTargets::ResolveColor() {
  if (!msaa_) return sceneColor_[0];
  Resolve(false);
  return resolveColor_;
}

void SceneTargets::Resolve(bool depthToo) {
  if (!msaa_) return;
  gl::glBindFramebuffer(GL_READ_FRAMEBUFFER, msaaFbo_);
  gl::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, resolveFbo_);
  // Source and target rectangles are the same size, as a multisample resolve needs; the samples of
  // each pixel become one value.
  gl::glBlitFramebuffer(0, 0, size_.x, size_.y, 0, 0, size_.x, size_.y, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  if (depthToo) {
    gl::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, depthFbo_);
    // The multisampled framebuffer is still bound for reading. Depth blits accept only nearest
    // filtering.
    gl::glBlitFramebuffer(0, 0, size_.x, size_.y, 0, 0, size_.x, size_.y, GL_DEPTH_BUFFER_BIT, GL_NEAREST);
  }
  // Unbinds both the read and the draw framebuffer.
  gl::glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Frees whatever the active layout created, then returns the object to its default state so no
// deleted name is kept.
void SceneTargets::Destroy() {
  if (!built_) return;
  std::vector<GLuint> fbos = {msaaFbo_, resolveFbo_, sceneFbo_, depthFbo_};
  std::vector<GLuint> textures = {resolveColor_,  sceneColor_[0], sceneColor_[1], sceneColor_[2],
                                  sceneColor_[3], sceneDepth_,    screenDepth_};
  // The layout not in use left its names at 0; removing them leaves just the objects that exist.
  std::erase(fbos, 0u);
  std::erase(textures, 0u);
  if (!fbos.empty()) gl::glDeleteFramebuffers(static_cast<GLsizei>(fbos.size()), fbos.data());
  if (!textures.empty()) gl::glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
  const GLuint renderbuffers[2] = {msaaColor_, msaaDepth_};
  // Build creates both renderbuffers together, so testing the colour one covers the pair.
  if (msaaColor_) gl::glDeleteRenderbuffers(2, renderbuffers);
  *this = SceneTargets{};
}

}  // namespace qv
