/*
 * Each frame Update dispatches a compute program that fills a small image with one rate per tile,
 * and Apply then makes the rasteriser use that image. The program also counts saved pixels into a
 * buffer, which is copied to a read-back slot and collected by a later Update once its fence has
 * signalled. Init or LinkForTests has to succeed first, because the texel size and the linked
 * program together decide whether Update does anything.
 */
#include "render/passes/ShadingRatePass.h"

#include "render/Gl.h"
#include "render/GpuReadback.h"
#include "render/Shader.h"

namespace qv {

ShadingRatePass::ShadingRatePass() : program_(std::make_unique<Shader>()), saved_(std::make_unique<GpuReadback>()) {}
ShadingRatePass::~ShadingRatePass() = default;

bool ShadingRatePass::Init() {
  // A missing extension is not a failure. The program stays unlinked, so Update returns false and
  // Apply returns early.
  if (!GpuFeatures::variableRateShading) return true;
  GLint width = 0, height = 0;
  gl::glGetIntegerv(GL_SHADING_RATE_IMAGE_TEXEL_WIDTH_NV, &width);
  gl::glGetIntegerv(GL_SHADING_RATE_IMAGE_TEXEL_HEIGHT_NV, &height);
  // A non-square texel becomes 0, which Update rejects because it differs from kTileSize.
  texelSize_ = width == height ? width : 0;
  return program_->LinkCompute("vrs.comp");
}

void ShadingRatePass::ClearFences() { saved_->ClearFences(); }

bool ShadingRatePass::LinkForTests(int texelSize) {
  texelSize_ = texelSize;
  return program_->LinkCompute("vrs.comp");
}

void ShadingRatePass::Shutdown() {
  saved_->Destroy();
  if (image_) gl::glDeleteTextures(1, &image_);
  if (scratch_) gl::glDeleteBuffers(1, &scratch_);
  image_ = 0;
  scratch_ = 0;
  // With the tile count at zero, the next successful Update finds a mismatch and makes the image
  // again.
  tiles_ = glm::ivec2(0);
  texelSize_ = 0;
  savedShare_ = 0.0f;
  program_ = std::make_unique<Shader>();
}

bool ShadingRatePass::Update(glm::ivec2 size, float exposure, float threshold, uint32_t history,
                             uint32_t normalMotion) {
  if (texelSize_ != kTileSize || program_->Program() == 0 || size.x < 1 || size.y < 1) return false;
  // Rounds up so that a partial tile at the edge gets a rate too: 1920 x 1080 gives 120 x 68,
  // since 1095 / 16 is 68.
  const glm::ivec2 tiles((size + (kTileSize - 1)) / kTileSize);
  // Texture storage is immutable, so a new tile count needs a new texture; sizes that round to the
  // same count keep the old one.
  if (tiles != tiles_) {
    if (image_) gl::glDeleteTextures(1, &image_);
    gl::glGenTextures(1, &image_);
    gl::glBindTexture(GL_TEXTURE_2D, image_);
    gl::glTexStorage2D(GL_TEXTURE_2D, 1, GL_R8UI, tiles.x, tiles.y);
    gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    tiles_ = tiles;
  }
  const float tileCount = static_cast<float>(tiles.x) * static_cast<float>(tiles.y);
  for (GpuReadback::ReadbackCopy& copy : saved_->copies) {
    // A zero timeout only polls the fence, so an unfinished copy is left for a later frame instead
    // of stalling this one.
    if (!copy.fence || gl::glClientWaitSync(copy.fence, 0, 0) == GL_TIMEOUT_EXPIRED) continue;
    // 256 is the pixels in a 16 x 16 tile. With 8160 tiles, a count of 522240 gives 0.25.
    savedShare_ = static_cast<float>(*static_cast<const uint32_t*>(copy.mapped)) / 256.0f / tileCount;
    gl::glDeleteSync(copy.fence);
    copy.fence = nullptr;
  }
  const int slot = saved_->Begin(sizeof(uint32_t));
  // Without a read-back slot the counter binding still gets a buffer, made once and kept, and
  // uCount is set to 0.
  if (slot < 0 && scratch_ == 0) {
    gl::glGenBuffers(1, &scratch_);
    gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, scratch_);
    gl::glBufferData(GL_SHADER_STORAGE_BUFFER, 256, nullptr, GL_DYNAMIC_DRAW);
  }
  Shader& program = *program_;
  program.Use();
  program.Set("uSize", glm::vec2(size));
  program.Set("uExposure", exposure);
  program.Set("uThreshold", threshold);
  program.Set("uCount", slot >= 0 ? 1 : 0);
  gl::glActiveTexture(GL_TEXTURE0);
  gl::glBindTexture(GL_TEXTURE_2D, history);
  gl::glActiveTexture(GL_TEXTURE1);
  gl::glBindTexture(GL_TEXTURE_2D, normalMotion);
  gl::glBindImageTexture(0, image_, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R8UI);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kCounterBinding, slot >= 0 ? saved_->gpuBuffer : scratch_);
  gl::glDispatchCompute(static_cast<GLuint>(tiles.x), static_cast<GLuint>(tiles.y), 1);
  gl::glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
  // Unit 1 is still active here, so this clears unit 1 and the next two lines clear unit 0.
  gl::glBindTexture(GL_TEXTURE_2D, 0);
  gl::glActiveTexture(GL_TEXTURE0);
  gl::glBindTexture(GL_TEXTURE_2D, 0);
  gl::glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R8UI);
  if (slot >= 0) saved_->Copy(slot);
  return true;
}

void ShadingRatePass::Apply(bool on) const {
  if (!GpuFeatures::variableRateShading || !gl::glBindShadingRateImageNV || !gl::glShadingRateImagePaletteNV) return;
  if (!on || image_ == 0) {
    gl::glDisable(GL_SHADING_RATE_IMAGE_NV);
    return;
  }
  // The image's texel values index this table: 0 is full rate, 1 halves it vertically, 2
  // horizontally and 3 both ways.
  const GLenum palette[4] = {GL_SHADING_RATE_1_INVOCATION_PER_PIXEL_NV, GL_SHADING_RATE_1_INVOCATION_PER_1X2_PIXELS_NV,
                             GL_SHADING_RATE_1_INVOCATION_PER_2X1_PIXELS_NV,
                             GL_SHADING_RATE_1_INVOCATION_PER_2X2_PIXELS_NV};
  gl::glShadingRateImagePaletteNV(0, 0, 4, palette);
  gl::glBindShadingRateImageNV(image_);
  gl::glEnable(GL_SHADING_RATE_IMAGE_NV);
}

}  // namespace qv
