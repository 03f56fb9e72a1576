#include "render/passes/TonemapPass.h"

#include "render/Gl.h"
#include "render/GlUpload.h"
#include "render/Shader.h"
#include "render/core/Texture.h"
#include "render/frame/ColorBalance.h"
#include "scene/WorldSettings.h"

namespace qv {

TonemapPass::TonemapPass() : tonemap_(std::make_unique<Shader>()) {}
TonemapPass::~TonemapPass() = default;

bool TonemapPass::Init() {
  if (!tonemap_->Link("fullscreen.vert", "tonemap.frag")) return false;
  // Black adds nothing as bloom, and white multiplies by 1 as exposure.
  black_ = Texture::MakeSolid({0.0f, 0.0f, 0.0f, 1.0f}, false);
  white_ = Texture::MakeSolid({1.0f, 1.0f, 1.0f, 1.0f}, false);
  // A core profile draw needs a vertex array bound even when it reads no attributes.
  gl::glGenVertexArrays(1, &emptyVao_);
  return true;
}

void TonemapPass::Shutdown() {
  if (emptyVao_) gl::glDeleteVertexArrays(1, &emptyVao_);
  emptyVao_ = 0;
  black_.reset();
  white_.reset();
  tonemap_ = std::make_unique<Shader>();
}

void TonemapPass::Execute(const TonemapPassInputs& in, const TonemapPassTargets& out) {
  const WorldSettings& world = in.world;
  gl::glBindFramebuffer(GL_FRAMEBUFFER, out.framebuffer);
  gl::glViewport(0, 0, out.size.x, out.size.y);
  gl::glDisable(GL_DEPTH_TEST);
  gl::glDisable(GL_CULL_FACE);
  gl::glDisable(GL_BLEND);
  Shader& tonemap = *tonemap_;
  tonemap.Use();
  tonemap.Set("uExposure", world.exposure);
  // A world bloom of 0.5 gives a strength of 0.03.
  tonemap.Set("uBloomStrength", in.bloom != 0 ? world.bloom * 0.06f : 0.0f);
  tonemap.Set("uSharpen", in.sharpen);
  tonemap.Set("uTexel", 1.0f / glm::vec2(out.size));
  tonemap.Set("uWhiteBalance", WhiteBalance(world.temperature, world.tint));
  tonemap.Set("uSaturation", world.saturation);
  tonemap.Set("uContrast", world.contrast);
  tonemap.Set("uVignette", world.vignette);
  tonemap.Set("uFilmic", world.filmicToneMapping ? 1 : 0);
  // A table needs at least two entries a side to interpolate between, so a smaller one counts as
  // no grading.
  const bool lut = in.colorLut != 0 && in.colorLutSide >= 2;
  tonemap.Set("uUseLut", lut ? 1 : 0);
  tonemap.Set("uLutSize", static_cast<float>(lut ? in.colorLutSide : 16));
  gl::glActiveTexture(GL_TEXTURE3);
  gl::glBindTexture(GL_TEXTURE_3D, lut ? in.colorLut : 0);
  gl::glActiveTexture(GL_TEXTURE0);
  gl::glBindTexture(GL_TEXTURE_2D, in.color);
  if (in.bloom != 0) {
    gl::glActiveTexture(GL_TEXTURE1);
    gl::glBindTexture(GL_TEXTURE_2D, in.bloom);
  } else {
    BindTexture(*black_, 1);
  }
  if (in.exposure != 0) {
    gl::glActiveTexture(GL_TEXTURE2);
    gl::glBindTexture(GL_TEXTURE_2D, in.exposure);
  } else {
    BindTexture(*white_, 2);
  }
  gl::glBindVertexArray(emptyVao_);
  gl::glDrawArrays(GL_TRIANGLES, 0, 3);
  gl::glActiveTexture(GL_TEXTURE0);
}

}  // namespace qv
