// The HDR scene colour to display colours in the output framebuffer: the level's exposure,
// saturation, contrast, filmic or clipped tone mapping, vignette and gamma (tonemap.frag).
// Auto exposure, bloom and the colour-grading table are not part of this renderer yet: their
// inputs are neutral (white exposure texture, black bloom, no table).
//
// Inputs: a colour texture at the internal size, WorldSettings. Output: settings.output_framebuffer.
#include "render/Gl.h"
#include "render/Renderer.h"
#include "render/Shader.h"
#include "render/Texture.h"
#include "scene/Scene.h"

namespace qv {

void Renderer::PostProcess(GLuint colorTexture, glm::ivec2 outputSize, const Scene& scene, float /*dt*/,
                           float sharpen) {
  const WorldSettings& world = scene.settings;
  gl::glBindFramebuffer(GL_FRAMEBUFFER, settings.output_framebuffer);
  gl::glViewport(0, 0, outputSize.x, outputSize.y);
  gl::glDisable(GL_DEPTH_TEST);
  gl::glDisable(GL_CULL_FACE);
  gl::glDisable(GL_BLEND);
  Shader& tonemap = *programs_[kTonemap];
  tonemap.Use();
  tonemap.Set("uExposure", world.exposure);
  tonemap.Set("uBloomStrength", 0.0f);
  tonemap.Set("uSharpen", sharpen);
  tonemap.Set("uTexel", 1.0f / glm::vec2(outputSize));
  tonemap.Set("uWhiteBalance", glm::vec3(1.0f));
  tonemap.Set("uSaturation", world.saturation);
  tonemap.Set("uContrast", world.contrast);
  tonemap.Set("uVignette", world.vignette);
  tonemap.Set("uFilmic", world.filmicToneMapping ? 1 : 0);
  tonemap.Set("uUseLut", 0);
  gl::glActiveTexture(GL_TEXTURE0);
  gl::glBindTexture(GL_TEXTURE_2D, colorTexture);
  black_->Bind(1);
  whiteLinear_->Bind(2);
  gl::glBindVertexArray(emptyVao_);
  gl::glDrawArrays(GL_TRIANGLES, 0, 3);
  gl::glActiveTexture(GL_TEXTURE0);
  timer_.Mark("tonemap");
}

}  // namespace qv
