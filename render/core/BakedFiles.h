#pragma once
// The level's baked inputs as both renderers read them from disk: the lightmap as linear float
// RGB, the grading strip as 8-bit RGBA, and the test whether a probe grid's volume fits a
// graphics card's 3D images. Files are read with platform::ReadRegularFile (no devices or pipes)
// and decoded with the size-checked image decoders. No GPU calls: any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "render/core/LightProbeGrid.h"

namespace qv {

/// The lightmap image as linear float RGB, rows from the top (Radiance HDR as stored, 8-bit images
/// from sRGB; non-finite values kept). False, nothing logged, when it cannot be read or decoded.
bool ReadLightmapImage(const std::string& path, std::vector<float>& rgb, int& width, int& height);

/// The grading strip as RGBA8, rows from the top. False, nothing logged, when it cannot be read or
/// decoded; width and height are then 0.
bool ReadColorStrip(const std::string& path, std::vector<uint8_t>& rgba, int& width, int& height);

/// Whether the grid's probe volume (9 * nx by ny by nz texels) stays within `maxSide` texels on
/// every axis. Otherwise warns "Light probes %s need a %lldx%dx%d texture, more than this graphics
/// card's %d a side: not used" and returns false.
bool ProbeVolumeFits(const LightProbeGrid& grid, const std::string& path, int64_t maxSide);

}  // namespace qv
