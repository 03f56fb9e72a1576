// Size-dependent render targets: built for the output size O and the internal size I on the
// first frame, rebuilt when either size or the anti-aliasing mode changes. Completeness is
// checked per framebuffer; an incomplete one is logged and the frame is drawn anyway.
#include <algorithm>
#include <cmath>

#include "app/Log.h"
#include "render/Gl.h"
#include "render/Renderer.h"

namespace qv {
namespace {

// The storage is immutable, so a texture can never change its size or level count; a resize has to
// make a new one. The new name stays bound to GL_TEXTURE_2D and belongs to the caller.
GLuint Texture2D(GLenum format, glm::ivec2 size, int levels, GLenum minFilter, GLenum magFilter) {
  GLuint texture = 0;
  gl::glGenTextures(1, &texture);
  gl::glBindTexture(GL_TEXTURE_2D, texture);
  gl::glTexStorage2D(GL_TEXTURE_2D, levels, format, size.x, size.y);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(minFilter));
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(magFilter));
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // The parameter is an index while levels is a count: 7 levels end at index 6, a single level at
  // 0.
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, levels - 1);
  return texture;
}

GLuint Color(GLenum format, glm::ivec2 size, GLenum filter = GL_LINEAR) { return Texture2D(format, size, 1, filter, filter); }
GLuint Depth(glm::ivec2 size) { return Texture2D(GL_DEPTH_COMPONENT32F, size, 1, GL_NEAREST, GL_NEAREST); }

// Checks whichever framebuffer is bound at the moment, so call it before binding another. A
// failure is only logged and building goes on.
void CheckComplete(const char* message) {
  if (gl::glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) Log(kLogError, "%s", message);
}

// A framebuffer over up to four colour textures and an optional depth texture; left bound.
GLuint Framebuffer(std::initializer_list<GLuint> colors, GLuint depth, const char* incomplete = "Framebuffer incomplete") {
  GLuint fbo = 0;
  gl::glGenFramebuffers(1, &fbo);
  gl::glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  GLenum buffers[4];
  GLsizei count = 0;
  for (GLuint color : colors) {
    // The position in the list decides the attachment: the third texture lands on
    // GL_COLOR_ATTACHMENT0 + 2. The count isn't checked against the four slots of buffers, so
    // callers must keep to that limit.
    gl::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + count, GL_TEXTURE_2D, color, 0);
    buffers[count] = GL_COLOR_ATTACHMENT0 + count;
    ++count;
  }
  // A depth of 0 means the framebuffer gets no depth attachment.
  if (depth) gl::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depth, 0);
  if (count > 0) {
    gl::glDrawBuffers(count, buffers);
  } else {
    // With an empty colour list, as for depthFbo, there is no colour to draw to or read from. Both
    // selections are stored in the framebuffer object, so setting them once here is enough.
    gl::glDrawBuffer(GL_NONE);
    gl::glReadBuffer(GL_NONE);
  }
  CheckComplete(incomplete);
  return fbo;
}

// Rounds down but never below one texel, since storage can't have a zero side: 1921x1 becomes
// 960x1.
glm::ivec2 Half(glm::ivec2 size) { return glm::max(size / 2, glm::ivec2(1)); }

}  // namespace

// Any difference in size or mode rebuilds the whole set, including the targets that depend on only
// one of the sizes.
void Renderer::EnsureTargets(glm::ivec2 output, glm::ivec2 internal) {
  if (internal == internalSize_ && output == outputSize_ && settings.aa == targetsAa_) return;
  // Has to run before the new sizes are stored: it takes a zero internal size as nothing built,
  // and it sets both sizes to zero itself.
  DestroyTargets();
  internalSize_ = internal;
  outputSize_ = output;
  targetsAa_ = settings.aa;
  // The new history textures hold undefined contents, so the next frame must not blend with them.
  historyValid_ = false;
  Targets& t = targets_;

  // Multisampled colour and depth live in renderbuffers, which shaders can't sample, so this mode
  // adds a plain colour texture of the same size to resolve into. The targets of the branch not
  // taken keep the name 0.
  if (settings.aa == 1) {
    const GLsizei samples = std::max(1, settings.msaa_samples);
    gl::glGenRenderbuffers(1, &t.msaaColor);
    gl::glBindRenderbuffer(GL_RENDERBUFFER, t.msaaColor);
    gl::glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA16F, internal.x, internal.y);
    gl::glGenRenderbuffers(1, &t.msaaDepth);
    gl::glBindRenderbuffer(GL_RENDERBUFFER, t.msaaDepth);
    gl::glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH_COMPONENT32F, internal.x, internal.y);
    gl::glGenFramebuffers(1, &t.msaaFbo);
    gl::glBindFramebuffer(GL_FRAMEBUFFER, t.msaaFbo);
    gl::glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, t.msaaColor);
    gl::glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, t.msaaDepth);
    CheckComplete("MSAA framebuffer incomplete");
    t.resolveColor = Color(GL_RGBA16F, internal);
    t.resolveFbo = Framebuffer({t.resolveColor}, 0);
  } else {
    t.sceneColor[0] = Color(GL_RGBA16F, internal);
    // Attachments 1 to 3 are read without filtering, so neighbouring texels are never mixed; only
    // attachment 0 is filtered linearly.
    for (int i = 1; i < 4; ++i) t.sceneColor[i] = Color(GL_RGBA16F, internal, GL_NEAREST);
    t.sceneDepth = Depth(internal);
    t.sceneFbo = Framebuffer({t.sceneColor[0], t.sceneColor[1], t.sceneColor[2], t.sceneColor[3]}, t.sceneDepth,
                             "Scene framebuffer incomplete");
    for (int i = 0; i < 2; ++i) {
      t.halfColor[i] = Color(GL_RGBA16F, Half(internal));
      t.halfFbo[i] = Framebuffer({t.halfColor[i]}, 0);
    }
    t.internalColor = Color(GL_RGBA16F, internal);
    t.internalFbo = Framebuffer({t.internalColor}, 0);
    // The history has the output size, while the colour targets above follow the internal size.
    for (int i = 0; i < 2; ++i) {
      t.historyColor[i] = Color(GL_RGBA16F, output);
      t.historyFbo[i] = Framebuffer({t.historyColor[i]}, 0);
    }
  }

  t.depthTexture = Depth(internal);
  t.depthFbo = Framebuffer({}, t.depthTexture);
  t.fogColor = Color(GL_RGBA16F, Half(internal));
  t.fogFbo = Framebuffer({t.fogColor}, 0);
  t.mirrorColor = Color(GL_RGBA16F, Half(internal));
  t.mirrorDepth = Depth(Half(internal));
  t.mirrorFbo = Framebuffer({t.mirrorColor}, t.mirrorDepth);
  // A full mip chain has floor(log2(longer side)) + 1 levels, capped here at 7. For 1920x1080 that
  // is 10 + 1 = 11, so 7 are made and the last is 30x16; for 32x20 it is 5 + 1 = 6.
  const int levels = std::min(7, static_cast<int>(std::floor(std::log2(std::max(internal.x, internal.y)))) + 1);
  t.transmissionColor = Texture2D(GL_RGBA16F, internal, levels, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR);
  t.transmissionFbo = Framebuffer({t.transmissionColor}, 0);
  t.halfOutputColor = Color(GL_RGBA16F, Half(output));
  t.halfOutputFbo = Framebuffer({t.halfOutputColor}, 0);
  for (int i = 0; i < 2; ++i) {
    t.postColor[i] = Color(GL_RGBA16F, output);
    t.postFbo[i] = Framebuffer({t.postColor[i]}, 0);
  }
  t.aoColor = Color(GL_R8, Half(internal));
  t.aoFbo = Framebuffer({t.aoColor}, 0);
  t.aoBlurColor = Color(GL_R8, Half(internal));
  t.aoBlurFbo = Framebuffer({t.aoBlurColor}, 0);

  // Bloom chain from half the output, halving while both sides are at least 8, at most 6 levels.
  for (glm::ivec2 size = Half(output); size.x >= 8 && size.y >= 8 && t.bloomColor.size() < 6; size = Half(size)) {
    // The three vectors grow together, so one index names the same level in each. An output of
    // 1920x1080 gives 960x540 down to 30x16 and stops at six; 100x40 gives 50x20 and 25x10, then
    // 12x5 is too small. An output with a side under 16 gets no level.
    t.bloomColor.push_back(Color(GL_R11F_G11F_B10F, size));
    t.bloomFbo.push_back(Framebuffer({t.bloomColor.back()}, 0));
    t.bloomSize.push_back(size);
  }
  // Each Framebuffer call leaves its object bound, so the default one is restored at the end.
  gl::glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// A zero internal size marks that nothing is built, which makes a second call do nothing.
void Renderer::DestroyTargets() {
  if (internalSize_ == glm::ivec2(0)) return;
  Targets& t = targets_;
  std::vector<GLuint> fbos = {t.msaaFbo, t.resolveFbo, t.sceneFbo, t.halfFbo[0], t.halfFbo[1], t.internalFbo,
                              t.historyFbo[0], t.historyFbo[1], t.depthFbo, t.fogFbo, t.mirrorFbo,
                              t.transmissionFbo, t.halfOutputFbo, t.postFbo[0], t.postFbo[1], t.aoFbo, t.aoBlurFbo};
  fbos.insert(fbos.end(), t.bloomFbo.begin(), t.bloomFbo.end());
  std::vector<GLuint> textures = {t.resolveColor, t.sceneColor[0], t.sceneColor[1], t.sceneColor[2], t.sceneColor[3],
                                  t.sceneDepth, t.halfColor[0], t.halfColor[1], t.internalColor, t.historyColor[0],
                                  t.historyColor[1], t.depthTexture, t.fogColor, t.mirrorColor, t.mirrorDepth,
                                  t.transmissionColor, t.halfOutputColor, t.postColor[0], t.postColor[1], t.aoColor,
                                  t.aoBlurColor};
  textures.insert(textures.end(), t.bloomColor.begin(), t.bloomColor.end());
  // Targets of the mode that wasn't built still have the name 0; dropping them leaves just the
  // names that were generated.
  std::erase(fbos, 0u);
  std::erase(textures, 0u);
  if (!fbos.empty()) gl::glDeleteFramebuffers(static_cast<GLsizei>(fbos.size()), fbos.data());
  if (!textures.empty()) gl::glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
  const GLuint renderbuffers[2] = {t.msaaColor, t.msaaDepth};
  // Both renderbuffers are made together, so the colour name tells for the pair.
  if (t.msaaColor) gl::glDeleteRenderbuffers(2, renderbuffers);
  // Clears the deleted names and also empties the bloom vectors, so the next build appends from
  // level 0.
  targets_ = Targets{};
  internalSize_ = glm::ivec2(0);
  outputSize_ = glm::ivec2(0);
}

}  // namespace qv
