#include "render/passes/ShadowPass.h"

#include <algorithm>
#include <cmath>

#include "render/Gl.h"
#include "render/SceneDraw.h"
#include "render/Shader.h"
#include "render/frame/SunCascades.h"

namespace qv {
namespace {

// A depth texture read both ways: through its own comparison state (shadow samplers) and,
// with the raw sampler bound on another unit, as plain depth (soft-shadow blocker search).
GLuint DepthMap(int width, int height) {
  GLuint texture = 0;
  gl::glGenTextures(1, &texture);
  gl::glBindTexture(GL_TEXTURE_2D, texture);
  gl::glTexStorage2D(GL_TEXTURE_2D, 1, GL_DEPTH_COMPONENT32F, width, height);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // With comparison on and linear filtering, a shadow sampler returns a blend of comparison
  // results, not of depths.
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
  return texture;
}

GLuint DepthMap(int size) { return DepthMap(size, size); }

GLuint DepthFramebuffer(GLuint texture) {
  GLuint fbo = 0;
  gl::glGenFramebuffers(1, &fbo);
  gl::glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  gl::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, texture, 0);
  // There is no colour attachment, so the draw and read buffers are set to none. The new
  // framebuffer stays bound on return, which Init relies on for its clear.
  gl::glDrawBuffer(GL_NONE);
  gl::glReadBuffer(GL_NONE);
  return fbo;
}

// Clears the bound framebuffer to the far plane. It obeys the scissor and the depth mask, so the
// mask must be on and the scissor set to whatever may be lost.
void ClearDepth() {
  const float one = 1.0f;
  gl::glClearBufferfv(GL_DEPTH, 0, &one);
}

// Zeroes both names, so a second call does nothing and callers can test the texture name to see
// whether a map exists.
void DeleteMap(uint32_t& texture, uint32_t& fbo) {
  if (texture) gl::glDeleteTextures(1, &texture);
  if (fbo) gl::glDeleteFramebuffers(1, &fbo);
  texture = fbo = 0;
}

SceneDrawStyle DepthOnly() {
  SceneDrawStyle style;
  style.withMaterials = false;
  // Both faces are drawn, so open or single-sided geometry casts a shadow from either side.
  style.cullBackFaces = false;
  return style;
}

}  // namespace

ShadowPass::ShadowPass() : depth_(std::make_unique<Shader>()) {}
ShadowPass::~ShadowPass() = default;

bool ShadowPass::Init() {
  if (!depth_->Link("shadow.vert", "shadow.frag")) return false;
  // The sun map and the atlas are made by the first frame that draws into them (64 MB and more
  // that a level without shadows never touches); until then the lit passes sample a single texel
  // at the far plane, which reads as unshadowed wherever a full-size cleared map would.
  unshadowedTexture_ = DepthMap(1);
  unshadowedFramebuffer_ = DepthFramebuffer(unshadowedTexture_);
  gl::glDepthMask(GL_TRUE);
  ClearDepth();
  // A sampler object overrides the texture's own filtering and comparison on its unit, which lets
  // one texture be read both ways at once.
  gl::glGenSamplers(1, &rawSampler_);
  gl::glSamplerParameteri(rawSampler_, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl::glSamplerParameteri(rawSampler_, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl::glSamplerParameteri(rawSampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl::glSamplerParameteri(rawSampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  gl::glSamplerParameteri(rawSampler_, GL_TEXTURE_COMPARE_MODE, GL_NONE);
  gl::glGenQueries(3, queries_.data());
  pending_.fill(false);
  gl::glGenBuffers(1, &matrixBuffer_);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, matrixBuffer_);
  gl::glBufferData(GL_SHADER_STORAGE_BUFFER, ShadowAtlas::kTiles * sizeof(glm::mat4), nullptr, GL_STREAM_DRAW);
  gl::glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return true;
}

void ShadowPass::Shutdown() {
  DeleteMap(sunTexture_, sunFramebuffer_);
  DeleteMap(atlasTexture_, atlasFramebuffer_);
  atlasRows_ = 0;
  DeleteMap(unshadowedTexture_, unshadowedFramebuffer_);
  if (rawSampler_) gl::glDeleteSamplers(1, &rawSampler_);
  if (matrixBuffer_) gl::glDeleteBuffers(1, &matrixBuffer_);
  if (queries_[0]) gl::glDeleteQueries(3, queries_.data());
  rawSampler_ = matrixBuffer_ = 0;
  queries_.fill(0);
  pending_.fill(false);
  sunResolution_ = 0;
  sunDrawn_ = false;
  depth_ = std::make_unique<Shader>();
}

void ShadowPass::EnsureSunTexture(int resolution) {
  if (resolution == sunResolution_ && sunTexture_) return;
  // The new texture holds nothing yet. HoldsSunCascades therefore reports false until Execute has
  // drawn, and all four cascades must be redrawn after a change of resolution.
  sunDrawn_ = false;
  DeleteMap(sunTexture_, sunFramebuffer_);
  sunResolution_ = resolution;
  // Two cascades fit along each side: a resolution of 2048 makes a 4096-square texture.
  sunTexture_ = DepthMap(2 * resolution);
  sunFramebuffer_ = DepthFramebuffer(sunTexture_);
}

void ShadowPass::EnsureAtlasRows(int rows) {
  // The atlas only grows here; a frame needing fewer rows keeps the larger texture.
  if (atlasTexture_ && rows <= atlasRows_) return;
  // Only the rows up to the highest tile in use are made, rounded up to a power of two so that
  // the lit pass's texture coordinates scale exactly (the driver may clear a texture whole when
  // it makes it: unused rows of a full 4096-square atlas would cost up to 56 MB).
  int height = 1;
  while (height < rows) height *= 2;
  // Three rows become four and five become eight; the cap is the full square atlas.
  height = std::min(height, ShadowAtlas::kTilesPerRow);
  const GLuint texture = DepthMap(ShadowAtlas::kAtlasSize, height * ShadowAtlas::kTileSize);
  const GLuint framebuffer = DepthFramebuffer(texture);
  if (atlasTexture_) {
    // The tiles drawn so far stay valid for the atlas's cache.
    gl::glCopyImageSubData(atlasTexture_, GL_TEXTURE_2D, 0, 0, 0, 0, texture, GL_TEXTURE_2D, 0, 0, 0, 0,
                           ShadowAtlas::kAtlasSize, atlasRows_ * ShadowAtlas::kTileSize, 1);
    // The old map goes only after its rows have been copied, and before its members are
    // overwritten with the new names.
    DeleteMap(atlasTexture_, atlasFramebuffer_);
  }
  atlasTexture_ = texture;
  atlasFramebuffer_ = framebuffer;
  atlasRows_ = height;
}

void ShadowPass::Execute(const ShadowPassInputs& in, ShadowAtlas& atlas) {
  gl::glEnable(GL_DEPTH_TEST);
  gl::glDepthFunc(GL_LEQUAL);
  gl::glDepthMask(GL_TRUE);
  gl::glDisable(GL_BLEND);

  // A ring of three queries: frame 7 uses slot 1, last filled by frame 4. By then the result is
  // normally ready, so asking for it should not stall. The slot must be read before it is begun
  // again, or its old time is lost.
  const int q = static_cast<int>(in.frameCounter % 3);
  if (pending_[q]) {
    uint64_t nanoseconds = 0;
    gl::glGetQueryObjectui64v(queries_[q], GL_QUERY_RESULT, &nanoseconds);
    lastMs_ = static_cast<float>(static_cast<double>(nanoseconds) / 1e6);
    pending_[q] = false;
  }
  gl::glBeginQuery(GL_TIME_ELAPSED, queries_[q]);

  if (!in.jobs.empty() || (!atlasTexture_ && in.tilesInUse > 0)) {
    int rows = 1;
    // The highest tile decides the height: tile 19 lies in row 2 (19 / 8), so three rows are
    // needed and EnsureAtlasRows makes four.
    for (const ShadowJob& job : in.jobs) rows = std::max(rows, job.tile.tile / ShadowAtlas::kTilesPerRow + 1);
    EnsureAtlasRows(rows);
  }

  const SceneDrawStyle style = DepthOnly();
  Shader& depth = *depth_;
  // Without cascades the lit passes read the unshadowed texel; a map kept from shadows turned off
  // would only hold memory.
  if (in.hasSun && in.drawCascades) {
    EnsureSunTexture(in.resolution);
  } else {
    DeleteMap(sunTexture_, sunFramebuffer_);
    sunResolution_ = 0;
  }
  // Also read by BindForLighting, which falls back to the unshadowed texel when this is false.
  sunDrawn_ = in.hasSun && in.drawCascades;
  if (sunDrawn_) {
    gl::glBindFramebuffer(GL_FRAMEBUFFER, sunFramebuffer_);
    gl::glDisable(GL_CULL_FACE);
    gl::glEnable(GL_POLYGON_OFFSET_FILL);
    // Pushes stored depth away from the light, by an amount that grows with the slope, so that a
    // lit surface does not shadow itself.
    gl::glPolygonOffset(1.5f, 2.0f);
    depth.Use();
    // A zero normal with w = 1 gives any point the distance 1, so this plane cuts nothing away.
    depth.Set("uClipPlane", glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
    for (int i = 0; i < 4; ++i) {
      if (!in.redrawCascades[i]) continue;
      // Bit 0 of the index picks the column and bit 1 the row: at 2048, cascade 2 starts at (0,
      // 2048) and cascade 3 at (2048, 2048).
      const int x = (i & 1) * in.resolution, y = (i >> 1) * in.resolution;
      gl::glViewport(x, y, in.resolution, in.resolution);
      gl::glScissor(x, y, in.resolution, in.resolution);
      // The viewport does not limit a clear. Without the scissor, this would wipe the cascades
      // that are being kept.
      gl::glEnable(GL_SCISSOR_TEST);
      ClearDepth();
      gl::glDisable(GL_SCISSOR_TEST);
      depth.Set("uLightViewProj", in.cascades.viewProj[i]);
      SceneDrawStyle cascadeStyle = style;
      cascadeStyle.vgSet = 1 + i;
      in.draw.Draw(depth, in.cascadeLists[i], cascadeStyle, in.scene, in.stats);
    }
    gl::glDisable(GL_POLYGON_OFFSET_FILL);
  }

  if (!in.jobs.empty()) {
    gl::glBindFramebuffer(GL_FRAMEBUFFER, atlasFramebuffer_);
    gl::glDisable(GL_CULL_FACE);
    gl::glEnable(GL_POLYGON_OFFSET_FILL);
    gl::glPolygonOffset(2.0f, 4.0f);
    gl::glEnable(GL_DEPTH_TEST);
    gl::glDepthMask(GL_TRUE);
    // The cascade branch may have been skipped, so the program is bound here as well.
    depth.Use();
    const int size = ShadowAtlas::kTileSize;
    for (const ShadowJob& job : in.jobs) {
      // Tile 19 is column 3, row 2, so its corner is at (1536, 1024).
      const int x = (job.tile.tile % ShadowAtlas::kTilesPerRow) * size;
      const int y = (job.tile.tile / ShadowAtlas::kTilesPerRow) * size;
      gl::glViewport(x, y, size, size);
      gl::glScissor(x, y, size, size);
      gl::glEnable(GL_SCISSOR_TEST);
      ClearDepth();
      gl::glDisable(GL_SCISSOR_TEST);
      depth.Set("uLightViewProj", job.tile.viewProj);
      depth.Set("uClipPlane", job.tile.clipPlane);
      // Clipping is on just for this tile's draw, as its plane belongs to this tile alone.
      gl::glEnable(GL_CLIP_DISTANCE0);
      SceneDrawStyle tileStyle = style;
      tileStyle.vgSet = 5;
      in.draw.Draw(depth, job.list, tileStyle, in.scene, in.stats);
      gl::glDisable(GL_CLIP_DISTANCE0);
      // Recorded after the draw with the hash and dynamic flag of its job, so the atlas's record
      // matches what the tile now holds.
      atlas.StoreDrawn(job.tile, job.staticHash, job.dynamic);
      ++in.stats.shadow_redraws;
    }
    gl::glDisable(GL_POLYGON_OFFSET_FILL);
  }

  gl::glEndQuery(GL_TIME_ELAPSED);
  pending_[q] = true;
  // This is the time read at the top of Execute, so it lags by three frames and stays 0 for the
  // first three.
  in.stats.shadow_ms = lastMs_;

  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, matrixBuffer_);
  // Uploaded even when no tile was redrawn. Respecifying the whole buffer lets the driver hand out
  // new storage while earlier draws still read the old.
  gl::glBufferData(GL_SHADER_STORAGE_BUFFER, ShadowAtlas::kTiles * sizeof(glm::mat4), in.tileMatrices.data(),
                   GL_STREAM_DRAW);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kMatrixBinding, matrixBuffer_);
  in.stats.shadow_faces = in.tilesInUse;
}

void ShadowPass::BindForLighting(Shader& shader, const ShadowLighting& lighting) const {
  const CascadeSet& c = lighting.cascades;
  // Passes the first element's address, so the four matrices must lie contiguously; glm's
  // column-major layout needs no transpose.
  gl::glUniformMatrix4fv(shader.Location("uCascadeMatrix"), 4, GL_FALSE, &c.viewProj[0][0][0]);
  shader.Set("uCascadeSplits", c.splits);
  shader.Set("uCascadeTexel", c.texelSizes);
  shader.Set("uCascadeDepth", c.depthRanges);
  // The size of a texel relative to one cascade, not to the whole 2 x 2 map; the lower bound of 1
  // avoids dividing by zero.
  shader.Set("uShadowTexel", 1.0f / static_cast<float>(std::max(lighting.resolution, 1)));
  // The angle is clamped to 0 to 30 degrees and then halved, so the tangent never exceeds about
  // 0.268.
  shader.Set("uSunTanHalf", std::tan(std::min(std::max(lighting.sunAngle, 0.0f), 0.5235988f) * 0.5f));
  shader.Set("uFastShadows", lighting.fastShadows ? 1 : 0);
  shader.Set("uLocalShadowTexel", 1.0f / static_cast<float>(ShadowAtlas::kAtlasSize));
  shader.Set("uLocalShadowPerRow", ShadowAtlas::kTilesPerRow);
  // Stretches the vertical coordinate of a full eight-row atlas to the real height: with two rows
  // the factor is 4. The division is exact because the row count is a power of two.
  shader.Set("uLocalShadowRowScale", atlasTexture_ ? float(ShadowAtlas::kTilesPerRow / atlasRows_) : 1.0f);
  const uint32_t sun = sunDrawn_ ? sunTexture_ : unshadowedTexture_;
  const uint32_t local = atlasTexture_ ? atlasTexture_ : unshadowedTexture_;
  const std::pair<int, uint32_t> maps[] = {
      {kSunUnit, sun}, {kSunRawUnit, sun}, {kAtlasUnit, local}, {kAtlasRawUnit, local}};
  for (const auto& [unit, texture] : maps) {
    gl::glActiveTexture(GL_TEXTURE0 + unit);
    gl::glBindTexture(GL_TEXTURE_2D, texture);
  }
  gl::glBindSampler(kSunRawUnit, rawSampler_);
  gl::glBindSampler(kAtlasRawUnit, rawSampler_);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kMatrixBinding, matrixBuffer_);
}

// Sampler bindings stay with the unit, not the texture, so anything bound later to these units
// would otherwise be read with nearest filtering and no comparison.
void ShadowPass::UnbindRawSamplers() {
  gl::glBindSampler(kSunRawUnit, 0);
  gl::glBindSampler(kAtlasRawUnit, 0);
}

}  // namespace qv
