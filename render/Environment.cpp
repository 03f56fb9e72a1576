/*
 * Keeps a sky map and its spherical harmonics in step with the world settings. Update condenses
 * its inputs into a key and, when that changes, takes the sky from an image file, a GPU-rendered
 * atmosphere or a procedural gradient, which also stands in for a file that fails to load. With GL
 * objects enabled, each source fills the same texture and sets its highest mip level. Without
 * them, file and gradient still give harmonics, while the atmosphere gives zeros. Compile must
 * link the atmosphere program before a physical sky is rendered.
 */
#include "render/Environment.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <vector>

#include <stb_image.h>

#include <glm/common.hpp>
#include <glm/exponential.hpp>
#include <glm/geometric.hpp>

#include "app/core/Log.h"
#include "render/Gl.h"
#include "render/GlObjects.h"
#include "render/Shader.h"
#include "render/frame/ShadingMath.h"
#include "scene/WorldSettings.h"

namespace qv {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// The colour depends on height alone, so each row is computed once and repeated across. Rows run
// from the top down: were h 4, row 0 would lie at 0.375 pi, with y about 0.92, and row 3 at about
// -0.92.
std::vector<float> ProceduralImage(const WorldSettings& world) {
  const int w = Environment::kProceduralWidth;
  const int h = Environment::kProceduralHeight;
  std::vector<float> image(static_cast<size_t>(w) * h * 3);
  for (int row = 0; row < h; ++row) {
    const float y = std::sin((1.0f - (row + 0.5f) / h - 0.5f) * kPi);
    const glm::vec3 color = Environment::ProceduralColor(world, {0.0f, y, 0.0f});
    for (int c = 0; c < w; ++c) {
      float* texel = &image[(static_cast<size_t>(row) * w + c) * 3];
      texel[0] = color.r;
      texel[1] = color.g;
      texel[2] = color.b;
    }
  }
  return image;
}

// Acts on the texture bound at the time. Longitude wraps round, so S repeats; T is clamped so that
// the top and bottom rows don't blend into each other.
void SetMapSampling() {
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

}  // namespace

Environment::Environment() : atmosphere_(std::make_unique<Shader>()) {}

Environment::~Environment() = default;

bool Environment::Compile() { return atmosphere_->Link("fullscreen.vert", "atmosphere.frag"); }

// Returns true when the sky was rebuilt, false when the one at hand still fits.
bool Environment::Update(const WorldSettings& world, glm::vec3 toSun, glm::vec3 sunIlluminance) {
  const int64_t fileTime = world.skyTexture.empty() ? 0 : FileTime(world.skyTexture);
  std::string key = Key(world, toSun, sunIlluminance, fileTime);
  // Without GL objects `texture_` stays 0, so `built_` tells whether there is a result to keep.
  const bool haveMap = GlObjectsEnabled() ? texture_ != 0 : built_;
  if (haveMap && key == key_) return false;
  // Stored before anything is built: a file that fails to load falls back once and is not read
  // again until the key changes.
  key_ = std::move(key);
  built_ = true;
  if (world.skyTexture.empty() && world.physicalSky) {
    if (GlObjectsEnabled()) {
      RenderAtmosphere(world, toSun, sunIlluminance);
    } else {
      sh_.fill(0.0f);
    }
    // Set only after RenderAtmosphere, which reads both flags as the previous sky left them to
    // decide whether its texture can be reused.
    fromFile_ = false;
    physical_ = true;
    return true;
  }
  physical_ = false;
  if (!world.skyTexture.empty()) {
    if (LoadFile(world.skyTexture)) return true;
    Log(kLogWarn, "Could not load sky texture %s - using procedural sky", world.skyTexture.c_str());
  }
  BuildProcedural(world);
  return true;
}

// On failure the texture and harmonics are left untouched for Update's fallback to fill.
bool Environment::LoadFile(const std::string& path) {
  int width = 0, height = 0, channels = 0;
  // The last argument asks for three floats per texel whatever the file holds; `channels` receives
  // the file's own count.
  float* pixels = stbi_loadf(path.c_str(), &width, &height, &channels, 3);
  if (!pixels) return false;
  if (width > maxTextureSize_ || height > maxTextureSize_) {
    // The driver would refuse it and leave an empty map.
    stbi_image_free(pixels);
    return false;
  }
  // The harmonics count broken texels as black; the map gets them black too, or the sky pass would
  // draw NaN that blur and bloom spread.
  const size_t count = static_cast<size_t>(width) * height * 3;
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(pixels[i])) pixels[i] = 0.0f;
  }
  if (GlObjectsEnabled()) UploadHdri(pixels, width, height);
  ProjectSH(pixels, width, height, sh_.data());
  stbi_image_free(pixels);
  fromFile_ = true;
  Log(kLogInfo, "Sky HDRI %s (%dx%d)", path.c_str(), width, height);
  return true;
}

void Environment::BuildProcedural(const WorldSettings& world) {
  const std::vector<float> image = ProceduralImage(world);
  if (GlObjectsEnabled()) UploadHdri(image.data(), kProceduralWidth, kProceduralHeight);
  ProjectSH(image.data(), kProceduralWidth, kProceduralHeight, sh_.data());
  fromFile_ = false;
}

void Environment::UploadHdri(const float* rgb, int width, int height) {
  if (texture_ == 0) gl::glGenTextures(1, &texture_);
  gl::glBindTexture(GL_TEXTURE_2D, texture_);
  gl::glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB16F, width, height, 0, GL_RGB, GL_FLOAT, rgb);
  gl::glGenerateMipmap(GL_TEXTURE_2D);
  SetMapSampling();
  // Pixel-store state belongs to the context, so GL's default of 4 is put back for other uploads.
  gl::glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // The last level of the full mip chain: a 2048x1024 image gives log2(2048) = 11.
  maxLod_ = std::floor(std::log2(static_cast<float>(std::max(width, height))));
}

void Environment::RenderAtmosphere(const WorldSettings& world, glm::vec3 toSun, glm::vec3 sunIlluminance) {
  // UploadHdri may have given the same texture another size and format, so storage is made anew
  // unless the last sky was also an atmosphere. RGBA16F is a format GL guarantees to be
  // renderable; RGB16F is not.
  if (texture_ == 0 || fromFile_ || !physical_) {
    if (texture_ == 0) gl::glGenTextures(1, &texture_);
    gl::glBindTexture(GL_TEXTURE_2D, texture_);
    gl::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, kAtmosphereWidth, kAtmosphereHeight, 0, GL_RGBA, GL_FLOAT, nullptr);
    SetMapSampling();
    if (framebuffer_ == 0) gl::glGenFramebuffers(1, &framebuffer_);
    gl::glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    gl::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    if (emptyVao_ == 0) gl::glGenVertexArrays(1, &emptyVao_);
  }
  gl::glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  gl::glViewport(0, 0, kAtmosphereWidth, kAtmosphereHeight);
  // These states and the viewport are not restored, so later passes must set their own.
  gl::glDisable(GL_DEPTH_TEST);
  gl::glDisable(GL_CULL_FACE);
  gl::glDisable(GL_BLEND);
  Shader& program = *atmosphere_;
  program.Use();
  const float length = glm::length(toSun);
  // A zero vector can't be normalized; the sun then stands straight up.
  program.Set("uSunDir", length > 0.0f ? toSun / length : glm::vec3(0.0f, 1.0f, 0.0f));
  program.Set("uSunIllum", sunIlluminance);
  program.Set("uGround", world.ground);
  program.Set("uAir", world.skyAir);
  program.Set("uDust", world.skyDust);
  program.Set("uOzone", world.skyOzone);
  program.Set("uAltitude", world.skyAltitude);
  // The draw uses no vertex attributes, but a core profile still needs a vertex array bound.
  gl::glBindVertexArray(emptyVao_);
  gl::glDrawArrays(GL_TRIANGLES, 0, 3);
  gl::glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl::glBindTexture(GL_TEXTURE_2D, texture_);
  // Only level 0 was rendered; the lower levels, one of which is read back below, have to be made
  // from it.
  gl::glGenerateMipmap(GL_TEXTURE_2D);
  maxLod_ = 9.0f;
  // Each mip level halves the size, so the shift gives the level's dimensions: 512 at level 3
  // would be 64. A small level keeps the projection short, though the readback still waits for the
  // GPU to finish.
  constexpr int w = kAtmosphereWidth >> kAtmosphereShLevel, h = kAtmosphereHeight >> kAtmosphereShLevel;
  std::vector<float> level(static_cast<size_t>(w) * h * 3);
  gl::glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl::glGetTexImage(GL_TEXTURE_2D, kAtmosphereShLevel, GL_RGB, GL_FLOAT, level.data());
  gl::glPixelStorei(GL_PACK_ALIGNMENT, 4);
  ProjectSH(level.data(), w, h, sh_.data());
}

// Clearing the key and flags makes the next Update build from scratch. The linked program and the
// last harmonics are kept.
void Environment::Release() {
  if (texture_ != 0) gl::glDeleteTextures(1, &texture_);
  if (framebuffer_ != 0) gl::glDeleteFramebuffers(1, &framebuffer_);
  if (emptyVao_ != 0) gl::glDeleteVertexArrays(1, &emptyVao_);
  texture_ = framebuffer_ = emptyVao_ = 0;
  built_ = false;
  fromFile_ = physical_ = false;
  key_.clear();
}

}  // namespace qv
