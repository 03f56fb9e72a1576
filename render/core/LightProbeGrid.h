#pragma once
// Baked indirect light on a regular 3D grid of probes, read from a level's "QVLP" file. Each probe
// holds nine RGB spherical-harmonics coefficients of irradiance / pi (render/frame/ShadingMath.h)
// and six free distances: how far it sees along -x, +x, -y, +y, -z, +z before a wall.
//
// Probe (x, y, z) is number (z * ny + y) * nx + x and stands at origin + spacing * (x, y, z), in
// engine coordinates (Y up).
//
// File, little-endian, no padding:
//   0   "QVLP"
//   4   version, uint32: 1 or 2
//   8   nx, ny, nz: int32, each at least 1
//   20  origin: 3 float32
//   32  spacing: float32, above 0
//   36  per probe 27 float32: coefficient 0 red, green, blue, ... coefficient 8
//   36 + 108 N   version 2 only: per probe 6 float32, the free distances
// Version 1 has no distances: every one is kNoWall. Bytes after the last field are ignored.
//
// Load runs on the main thread; Sample only reads and may run on any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <glm/vec3.hpp>

namespace qv {

/// Nine RGB spherical-harmonics coefficients (basis order 1, y, z, x, xy, yz, 3z^2 - 1, xz,
/// x^2 - y^2), irradiance / pi.
using ShCoefficients = std::array<glm::vec3, 9>;

/// The irradiance / pi the coefficients give in a unit direction, each channel at least 0.
glm::vec3 EvaluateSH(const ShCoefficients& coefficients, glm::vec3 direction);

struct LightProbeGrid {
  /// The free distance of a probe that no wall limits (every distance of a version 1 file).
  static constexpr float kNoWall = 10000.0f;
  /// Metres over which a probe fades out beyond its free distance.
  static constexpr float kWallFade = 0.2f;
  /// Bytes of the header, of one probe's coefficients and of one probe's distances in a file.
  static constexpr size_t kHeaderBytes = 36;
  static constexpr size_t kCoefficientBytes = 108;
  static constexpr size_t kDistanceBytes = 24;

  /// Probe counts per axis; 0 in the empty grid.
  int nx = 0, ny = 0, nz = 0;
  /// World position of probe (0, 0, 0), metres.
  glm::vec3 origin{0.0f};
  /// Metres between neighbouring probes.
  float spacing = 1.0f;
  /// Nine per probe, in probe order.
  std::vector<glm::vec3> coefficients;
  /// Six per probe (-x, +x, -y, +y, -z, +z), metres.
  std::vector<float> distances;

  bool Empty() const { return coefficients.empty(); }
  /// nx * ny * nz.
  size_t ProbeCount() const { return coefficients.size() / 9; }

  /// Replaces the grid with the file's contents. On any failure the grid is empty, false is
  /// returned and one warning logged: "Could not read light probes %s" (no file, short header,
  /// bad magic, version, count or spacing, or a non-finite number) or "Light probes %s are
  /// truncated" (the probe data is shorter than the header says). The file's length is checked
  /// against the counts before anything is allocated, so a short file cannot ask for a huge grid.
  bool Load(const std::filesystem::path& path);
  /// Back to the empty grid.
  void Clear();

  /// The irradiance coefficients at a point: trilinear over the eight surrounding probes (the
  /// point is clamped into the grid, never extrapolated), each probe's weight faded out over
  /// kWallFade beyond its free distance towards the point; plain trilinear when every probe is
  /// hidden. Zeros for the empty grid or a non-finite point.
  ShCoefficients Sample(glm::vec3 point) const;
};

/// The probe volume both renderers upload: RGBA floats, 9 * nx wide, ny high, nz deep, rows of x
/// first. Probe (x, y, z) owns texels (x + k * nx, y, z), k = 0..8: texels 0..6 its 27 coefficient
/// floats in order (the 28th float is 0), texel 7 the distances -x, +x, -y, +y, texel 8 -z, +z,
/// 0, 0. Empty for the empty grid.
std::vector<float> PackProbeVolume(const LightProbeGrid& grid);

}  // namespace qv
