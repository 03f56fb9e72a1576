/*
 * Reduces the HDR image to a single average through the mipmaps of a small target, then adapts the
 * exposure towards it. The two 1 x 1 textures take turns as source and destination; current_ names
 * the one written last. adaptedFrames_ counts the frames since a reset and decides whether the
 * adapt program is told to start over. With auto exposure off, Execute returns before any GL call
 * and leaves the textures as they were.
 */
#include "render/passes/ExposurePass.h"

#include <algorithm>

#include "render/Gl.h"
#include "render/Shader.h"
#include "scene/WorldSettings.h"

namespace qv {
namespace {

constexpr int kLuminanceSize = 64;
// Tied to kLuminanceSize: 64 halves six times to reach 1, which makes seven levels and puts the 1
// x 1 average at level 6.
constexpr int kLuminanceLevels = 7;  // 64 .. 1

}  // namespace

ExposurePass::ExposurePass() : luminance_(std::make_unique<Shader>()), adapt_(std::make_unique<Shader>()) {}
ExposurePass::~ExposurePass() = default;

bool ExposurePass::Init() {
  if (!luminance_->Link("fullscreen.vert", "luminance.frag") || !adapt_->Link("fullscreen.vert", "adapt.frag")) {
    return false;
  }
  triangle_.Create();
  luminanceTarget_.Build(GL_R16F, glm::ivec2(kLuminanceSize), false, kLuminanceLevels);
  gl::glBindTexture(GL_TEXTURE_2D, luminanceTarget_.texture);
  // With a minifying filter that has no mipmaps, sampling would stay at level 0 and miss the
  // average in the last level.
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
  // Red 1 is a neutral multiplier until the first adaptation; green 0 is an empty reference.
  const float start[4] = {1.0f, 0.0f, 0.0f, 0.0f};
  for (ColorTarget& target : exposure_) {
    target.Build(GL_RG32F, glm::ivec2(1), false);
    gl::glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
    gl::glClearBufferfv(GL_COLOR, 0, start);
  }
  gl::glBindFramebuffer(GL_FRAMEBUFFER, 0);
  current_ = 0;
  adaptedFrames_ = 0;
  return true;
}

void ExposurePass::Shutdown() {
  luminanceTarget_.Release();
  for (ColorTarget& target : exposure_) target.Release();
  triangle_.Release();
  luminance_ = std::make_unique<Shader>();
  adapt_ = std::make_unique<Shader>();
}

void ExposurePass::Execute(uint32_t hdr, const WorldSettings& world, float dt) {
  active_ = world.autoExposure;
  if (!active_) {
    adaptedFrames_ = 0;
    return;
  }
  gl::glDisable(GL_DEPTH_TEST);
  gl::glDisable(GL_CULL_FACE);
  gl::glDisable(GL_BLEND);
  luminanceTarget_.Bind();
  Shader& luminance = *luminance_;
  luminance.Use();
  // One texel of the target covers 1/64 of the image in each direction.
  luminance.Set("uCell", glm::vec2(1.0f / kLuminanceSize));
  BindTexture2D(0, hdr);
  triangle_.Draw();
  gl::glBindTexture(GL_TEXTURE_2D, luminanceTarget_.texture);
  // Has to run after the luminance draw and before the adapt draw, or the last level would hold an
  // older average.
  gl::glGenerateMipmap(GL_TEXTURE_2D);

  const int next = 1 - current_;
  exposure_[next].Bind();
  Shader& adapt = *adapt_;
  adapt.Use();
  adapt.Set("uTopLevel", static_cast<float>(kLuminanceLevels - 1));
  // NaN fails both comparisons of std::clamp's bounds and would pass through.
  adapt.Set("uDt", dt > 0.0f ? std::min(dt, 0.1f) : 0.0f);
  adapt.Set("uBias", world.exposureBias);
  // Negative and NaN ranges become 0.
  adapt.Set("uRange", world.exposureRange > 0.0f ? world.exposureRange : 0.0f);
  // The counter is read before it is incremented, so counts 0 to 7 reset and the ninth frame is
  // the first to ease.
  adapt.Set("uReset", adaptedFrames_ < kResetFrames ? 1 : 0);
  BindTexture2D(0, luminanceTarget_.texture);
  BindTexture2D(1, exposure_[current_].texture);
  triangle_.Draw();
  gl::glActiveTexture(GL_TEXTURE0);
  ++adaptedFrames_;
  current_ = next;
}

float ExposurePass::ReadExposure() const {
  // The texture may still hold an exposure from when adaptation was on, so the neutral multiplier
  // is returned instead.
  if (!active_) return 1.0f;
  float texel[2] = {1.0f, 0.0f};
  gl::glBindTexture(GL_TEXTURE_2D, exposure_[current_].texture);
  gl::glGetTexImage(GL_TEXTURE_2D, 0, GL_RG, GL_FLOAT, texel);
  return texel[0];
}

}  // namespace qv
