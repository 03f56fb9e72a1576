/*
 * Turns image, probe and colour-table files into OpenGL textures and binds the first two for
 * shaders. Each loader lets Changed filter out repeated paths, deletes the old texture, decodes
 * the file in memory and uploads the result. Deletion comes before decoding, so a failed load
 * leaves the name 0, which the binding methods pass on as an absent input. Init belongs before the
 * first load, so that sizes are checked against the driver's limits and not the defaults.
 */
#include "render/BakedLighting.h"

#include <string_view>
#include <vector>

#include "app/core/Log.h"
#include "render/core/BakedFiles.h"
#include "render/core/ColorGradingTable.h"
#include "render/Gl.h"
#include "render/Shader.h"

namespace qv {
namespace {

// Whether the path differs from the remembered one; remembers it.
bool Changed(std::string& remembered, const std::string& path) {
  if (remembered == path) return false;
  // Remembered before the caller tries the file, so a failing one is not read again on the next
  // call.
  remembered = path;
  return true;
}

void DeleteTexture(uint32_t& name) {
  if (name != 0) gl::glDeleteTextures(1, &name);
  // Zeroed through the reference, so the member never keeps the name of a deleted texture.
  name = 0;
}

void SetLinearClamped(GLenum target) {
  gl::glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl::glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl::glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl::glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  if (target == GL_TEXTURE_3D) gl::glTexParameteri(target, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
}

uint32_t MakeVolume(GLint internalFormat, int width, int height, int depth, GLenum type, const void* texels) {
  uint32_t name = 0;
  gl::glGenTextures(1, &name);
  gl::glBindTexture(GL_TEXTURE_3D, name);
  // The rows are packed without padding. With an alignment of 8, a row of three RGBA8 texels (12
  // bytes) would be read as 16.
  gl::glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl::glTexImage3D(GL_TEXTURE_3D, 0, internalFormat, width, height, depth, 0, GL_RGBA, type, texels);
  SetLinearClamped(GL_TEXTURE_3D);
  gl::glBindTexture(GL_TEXTURE_3D, 0);
  return name;
}

}  // namespace

void BakedLighting::Init() {
  GLint size = 0;
  gl::glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
  // A query that yields nothing leaves the default limit in place.
  if (size > 0) maxTextureSize_ = size;
  size = 0;
  gl::glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &size);
  if (size > 0) max3DTextureSize_ = size;
}

void BakedLighting::LoadLightmap(const std::string& path) {
  if (!Changed(lightmapPath_, path)) return;
  DeleteTexture(lightmap_);
  if (path.empty()) return;
  std::vector<float> rgb;
  int width = 0, height = 0;
  if (!ReadLightmapImage(path, rgb, width, height) || width > maxTextureSize_ || height > maxTextureSize_) {
    Log(kLogWarn, "Could not load lightmap %s", path.c_str());
    return;
  }
  gl::glGenTextures(1, &lightmap_);
  gl::glBindTexture(GL_TEXTURE_2D, lightmap_);
  gl::glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB16F, width, height, 0, GL_RGB, GL_FLOAT, rgb.data());
  SetLinearClamped(GL_TEXTURE_2D);
  gl::glBindTexture(GL_TEXTURE_2D, 0);
  Log(kLogInfo, "Baked lighting: %s (%dx%d)", path.c_str(), width, height);
}

void BakedLighting::LoadLightProbes(const std::string& path) {
  if (!Changed(probePath_, path)) return;
  probes_.Clear();
  DeleteTexture(probeVolume_);
  // The order matters: the size check needs a loaded grid, and leaving here keeps that grid in
  // `probes_` without a texture.
  if (path.empty() || !probes_.Load(path) || !ProbeVolumeFits(probes_, path, max3DTextureSize_)) return;
  const std::vector<float> texels = PackProbeVolume(probes_);
  // Nine texels per probe lie along x: 228 probes there need a width of 2052, already beyond the
  // default limit of 2048.
  probeVolume_ = MakeVolume(GL_RGBA32F, 9 * probes_.nx, probes_.ny, probes_.nz, GL_FLOAT, texels.data());
  Log(kLogInfo, "Light probes: %s (%dx%dx%d, %.2f m)", path.c_str(), probes_.nx, probes_.ny, probes_.nz,
      static_cast<double>(probes_.spacing));
}

void BakedLighting::LoadColorLut(const std::string& path) {
  if (!Changed(colorLutPath_, path)) return;
  DeleteTexture(colorLut_);
  colorLutSide_ = 0;
  if (path.empty()) return;
  std::vector<uint8_t> strip;
  int width = 0, height = 0;
  ReadColorStrip(path, strip, width, height);
  // The qualifier picks the free function; the member of the same name takes no arguments and
  // would hide it.
  const int side = qv::ColorLutSide(width, height);
  if (side == 0) {
    const int expected = ColorLutExpectedSide(height);
    // The strip's width is the side squared: a side of 16 is reported as 256x16.
    Log(kLogWarn, "Colour grading LUT %s must be a %dx%d strip", path.c_str(), expected * expected, expected);
    return;
  }
  const std::vector<uint8_t> volume = ColorLutVolume(strip.data(), side);
  colorLut_ = MakeVolume(GL_RGBA8, side, side, side, GL_UNSIGNED_BYTE, volume.data());
  colorLutSide_ = side;
}

// The mark differs from an empty path too, so a next level without a file still drops the old
// texture.
void BakedLighting::Forget() { lightmapPath_ = probePath_ = colorLutPath_ = kForgotten; }

// Needs the GL context still current, as it deletes textures. With the paths empty again, a later
// load of an empty path returns at once.
void BakedLighting::Shutdown() {
  DeleteTexture(lightmap_);
  DeleteTexture(probeVolume_);
  DeleteTexture(colorLut_);
  colorLutSide_ = 0;
  probes_.Clear();
  lightmapPath_.clear();
  probePath_.clear();
  colorLutPath_.clear();
}

void BakedLighting::BindLightmap(Shader& shader) const {
  shader.Set("uHasLightmap", lightmap_ != 0 ? 1 : 0);
  gl::glActiveTexture(GL_TEXTURE10);
  // Without a lightmap this binds 0, which clears whatever texture the unit held before.
  gl::glBindTexture(GL_TEXTURE_2D, lightmap_);
  gl::glActiveTexture(GL_TEXTURE0);
}

void BakedLighting::SetProbeUniforms(Shader& shader, bool enabled) const {
  // The grid values below are set even when the volume was refused or is disabled; this flag tells
  // the shader whether to use them.
  shader.Set("uHasProbes", probeVolume_ != 0 && enabled ? 1 : 0);
  shader.Set("uProbeOrigin", probes_.origin);
  shader.Set("uProbeSpacing", probes_.spacing);
  shader.Set("uProbeDims", glm::vec3(probes_.nx, probes_.ny, probes_.nz));
  gl::glActiveTexture(GL_TEXTURE11);
  gl::glBindTexture(GL_TEXTURE_3D, probeVolume_);
  // Unit 0 is made active again, so later binds that select no unit do not replace the probe
  // volume.
  gl::glActiveTexture(GL_TEXTURE0);
}

}  // namespace qv
