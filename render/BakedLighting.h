#pragma once
// The level's three baked inputs as OpenGL textures: the lightmap (irradiance / pi on the meshes'
// second UV set, unit 10 of the lit program), the light probes (LightProbeGrid and its probe
// volume, unit 11) and the colour-grading table (a 3D texture tone mapping looks colours up in).
//
// Each loader compares the path it is given with the one it was last given and does nothing more
// when they are equal, so the frame calls them every frame at the cost of one text comparison;
// a changed path drops the old texture and loads the new file once. A file that fails leaves the
// input absent, with one warning, until the path changes again. Forget (the per-level reset)
// makes every remembered path "?", a text no level uses, so the next level loads its files even
// when they have the same names.
//
// `Renderer` owns one; main thread, GL context current (except the accessors).
#include <cstdint>
#include <string>

#include "render/core/LightProbeGrid.h"

namespace qv {

class Shader;

class BakedLighting {
 public:
  /// The path remembered after a per-level reset.
  static constexpr const char* kForgotten = "?";

  BakedLighting() = default;
  BakedLighting(const BakedLighting&) = delete;
  BakedLighting& operator=(const BakedLighting&) = delete;

  /// Reads the driver's largest 2D and 3D texture sizes; needs a current context.
  void Init();

  /// An image the decoder reads as float RGB, made an RGB16F texture (linear, clamped).
  /// Warns "Could not load lightmap %s" when it cannot be decoded or is larger than the driver's
  /// largest texture; logs "Baked lighting: %s (%dx%d)" when loaded.
  void LoadLightmap(const std::string& path);
  /// A "QVLP" file (LightProbeGrid::Load logs its failures), uploaded as the probe volume
  /// (RGBA32F, 9 * nx by ny by nz, PackProbeVolume); logs "Light probes: %s (%dx%dx%d, %.2f m)".
  /// A grid whose volume is beyond the driver's largest 3D texture stays loaded for the CPU
  /// (scripts) but gets no texture, with one warning.
  void LoadLightProbes(const std::string& path);
  /// An N * N by N strip (ColorGradingTable.h) made an N^3 RGBA8 volume (linear, clamped); warns
  /// "Colour grading LUT %s must be a %dx%d strip" otherwise.
  void LoadColorLut(const std::string& path);

  /// Every remembered path becomes kForgotten; the textures stay until the next load replaces them.
  void Forget();
  /// Deletes every texture and empties the grid; paths become empty, as at construction.
  void Shutdown();

  /// "uHasLightmap" and unit 10 (the lightmap, or none) of a lit program.
  void BindLightmap(Shader& shader) const;
  /// "uHasProbes" (a probe volume exists and `enabled`, the light_probes setting), "uProbeOrigin",
  /// "uProbeSpacing", "uProbeDims" and unit 11 (the volume, or none) of a program that includes
  /// light_probes.glsl.
  void SetProbeUniforms(Shader& shader, bool enabled) const;

  uint32_t Lightmap() const { return lightmap_; }
  uint32_t ProbeVolume() const { return probeVolume_; }
  const LightProbeGrid& Probes() const { return probes_; }
  /// The grading volume and its side N; 0 and 0 without one.
  uint32_t ColorLut() const { return colorLut_; }
  int ColorLutSide() const { return colorLutSide_; }

  /// Lowers the size limits Init read, so tests reach them with small files.
  void SetLimitsForTests(int maxTextureSize, int max3DTextureSize) {
    maxTextureSize_ = maxTextureSize;
    max3DTextureSize_ = max3DTextureSize;
  }

 private:
  std::string lightmapPath_, probePath_, colorLutPath_;
  uint32_t lightmap_ = 0, probeVolume_ = 0, colorLut_ = 0;
  int colorLutSide_ = 0;
  LightProbeGrid probes_;
  int maxTextureSize_ = 8192;
  int max3DTextureSize_ = 2048;
};

}  // namespace qv
