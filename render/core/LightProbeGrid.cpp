/*
 * Reads baked probes from a file, blends their coefficients at a point and flattens them into
 * texels for upload. Load checks everything in local variables and fills the grid last; Sample
 * then mixes up to eight probes, and EvaluateSH turns such a set of coefficients into a colour for
 * one direction. The loader, the sampler and the packer share one numbering with x fastest, nine
 * coefficients and six distances per probe, so the two arrays and the counts must change together.
 * Load and Clear write the grid without a lock and must not overlap a Sample on the same grid.
 */
#include "render/core/LightProbeGrid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include <glm/common.hpp>

#include "app/core/Log.h"
#include "render/frame/ShadingMath.h"

namespace qv {
namespace {

// Copying the bytes avoids misaligned and type-punned reads from the char buffer. There is no
// bounds check: offset + sizeof(T) must lie inside it.
template <typename T>
T ReadAt(const char* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof(T));  // the file is little-endian, as every target is
  return value;
}

bool AllFinite(const float* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

struct AxisCell {
  int i0 = 0, i1 = 0;
  float g = 0.0f;  // the point in probe spacings from the origin, clamped into the grid
  float t = 0.0f;  // weight of i1
};

// Finds the two probes around p on one axis. With origin 0, spacing 1 and count 4, p = 2.5 gives
// i0 = 2, i1 = 3, t = 0.5, while p = 9 clamps to g = 3, where both indices are 3 and t = 0. Needs
// count at least 1, spacing above 0 and a finite p, since a NaN would pass through the clamp into
// the integer cast.
AxisCell Cell(float p, float origin, float spacing, int count) {
  AxisCell c;
  c.g = std::clamp((p - origin) / spacing, 0.0f, static_cast<float>(count - 1));
  c.i0 = std::min(static_cast<int>(c.g), count - 1);
  c.i1 = std::min(c.i0 + 1, count - 1);
  c.t = c.g - static_cast<float>(c.i0);
  return c;
}

}  // namespace

glm::vec3 EvaluateSH(const ShCoefficients& coefficients, glm::vec3 direction) {
  float basis[9];
  ShBasis(direction, basis);
  glm::vec3 sum(0.0f);
  for (int i = 0; i < 9; ++i) sum += coefficients[i] * basis[i];
  // A sum of only nine terms can dip below zero in directions facing away from strong light.
  return glm::max(sum, glm::vec3(0.0f));
}

void LightProbeGrid::Clear() {
  nx = ny = nz = 0;
  origin = glm::vec3(0.0f);
  spacing = 1.0f;
  coefficients.clear();
  // clear() alone keeps the capacity; this asks for the memory back.
  coefficients.shrink_to_fit();
  distances.clear();
  distances.shrink_to_fit();
}

bool LightProbeGrid::Load(const std::filesystem::path& path) {
  // Emptying the grid first is what lets each failure below simply return.
  Clear();
  const std::string name = path.string();
  auto unreadable = [&] {
    Log(kLogWarn, "Could not read light probes %s", name.c_str());
    return false;
  };
  auto truncated = [&] {
    Log(kLogWarn, "Light probes %s are truncated", name.c_str());
    return false;
  };

  // Opened at the end so that tellg gives the file's length; the seek back must come before the
  // header is read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return unreadable();
  const std::streamoff end = in.tellg();
  in.seekg(0);
  if (end < static_cast<std::streamoff>(kHeaderBytes)) return unreadable();
  const uint64_t fileBytes = static_cast<uint64_t>(end);

  char header[kHeaderBytes];
  if (!in.read(header, sizeof(header))) return unreadable();
  const uint32_t version = ReadAt<uint32_t>(header, 4);
  const int counts[3] = {ReadAt<int32_t>(header, 8), ReadAt<int32_t>(header, 12), ReadAt<int32_t>(header, 16)};
  const glm::vec3 fileOrigin(ReadAt<float>(header, 20), ReadAt<float>(header, 24), ReadAt<float>(header, 28));
  const float fileSpacing = ReadAt<float>(header, 32);
  if (std::memcmp(header, "QVLP", 4) != 0 || (version != 1 && version != 2)) return unreadable();
  if (counts[0] < 1 || counts[1] < 1 || counts[2] < 1) return unreadable();
  // Written as a negated comparison so that a NaN spacing fails too. Cell divides by this value.
  if (!(fileSpacing > 0.0f) || !std::isfinite(fileSpacing) || !AllFinite(&fileOrigin.x, 3)) return unreadable();

  // Counted in 64 bits and never above the file's length, so the product cannot overflow and a
  // short file cannot ask for more memory than it holds.
  uint64_t probes = 1;
  for (int count : counts) {
    // With a 1000-byte file and counts 20, 10, 6: 20 passes, 10 passes against 1000 / 20 = 50, and
    // 6 fails against 1000 / 200 = 5.
    if (static_cast<uint64_t>(count) > fileBytes / probes) return truncated();
    probes *= static_cast<uint64_t>(count);
  }
  const uint64_t coefficientEnd = kHeaderBytes + probes * kCoefficientBytes;
  if (fileBytes < coefficientEnd) return truncated();
  // The check above has already ensured fileBytes >= coefficientEnd, so this unsigned subtraction
  // cannot wrap.
  if (version == 2 && fileBytes - coefficientEnd < probes * kDistanceBytes) return truncated();

  std::vector<glm::vec3> readCoefficients(probes * 9);
  if (!in.read(reinterpret_cast<char*>(readCoefficients.data()),
               static_cast<std::streamsize>(probes * kCoefficientBytes)))
    return truncated();
  // Version 1 keeps this fill; version 2 overwrites all of it.
  std::vector<float> readDistances(probes * 6, kNoWall);
  if (version == 2 &&
      !in.read(reinterpret_cast<char*>(readDistances.data()), static_cast<std::streamsize>(probes * kDistanceBytes)))
    return truncated();
  // At least one probe is certain here, so element 0 exists. The vectors are scanned as a flat run
  // of three floats each.
  if (!AllFinite(&readCoefficients[0].x, readCoefficients.size() * 3) ||
      !AllFinite(readDistances.data(), readDistances.size()))
    return unreadable();

  // Nothing can be rejected from here on, so the grid never holds part of a file.
  nx = counts[0];
  ny = counts[1];
  nz = counts[2];
  origin = fileOrigin;
  spacing = fileSpacing;
  coefficients = std::move(readCoefficients);
  distances = std::move(readDistances);
  return true;
}

ShCoefficients LightProbeGrid::Sample(glm::vec3 point) const {
  ShCoefficients sum{};
  if (Empty() || !AllFinite(&point.x, 3)) return sum;
  const AxisCell cells[3] = {Cell(point.x, origin.x, spacing, nx), Cell(point.y, origin.y, spacing, ny),
                             Cell(point.z, origin.z, spacing, nz)};
  // Pass 0 dims probes by their walls; pass 1 runs only if that left almost no weight, and uses
  // the trilinear weights alone.
  for (int pass = 0; pass < 2; ++pass) {
    sum = {};
    float total = 0.0f;
    for (int corner = 0; corner < 8; ++corner) {
      int index[3];
      float weight = 1.0f;
      for (int axis = 0; axis < 3; ++axis) {
        const AxisCell& c = cells[axis];
        // Bits 0, 1 and 2 of corner choose the upper probe on x, y and z. Where i0 equals i1 at
        // the grid's far edge, t is 0, so the probe is not counted twice.
        const bool upper = (corner >> axis) & 1;
        index[axis] = upper ? c.i1 : c.i0;
        weight *= upper ? c.t : 1.0f - c.t;
      }
      const size_t probe = (static_cast<size_t>(index[2]) * ny + index[1]) * nx + index[0];
      if (pass == 0) {
        for (int axis = 0; axis < 3; ++axis) {
          const float d = cells[axis].g - static_cast<float>(index[axis]);  // from the probe to the point
          // Distances come in minus, plus pairs per axis: a point on the probe's positive side
          // reads the odd slot.
          const float room = distances[probe * 6 + 2 * axis + (d > 0.0f ? 1 : 0)];
          // With 1.0 m of room, a point 1.1 m away keeps (1.0 - 1.1) / 0.2 + 1 = 0.5 of the
          // weight, and one 1.2 m away keeps none. The three axes multiply.
          weight *= std::clamp((room - std::abs(d) * spacing) / kWallFade + 1.0f, 0.0f, 1.0f);
        }
      }
      if (!(weight > 0.0f)) continue;
      for (int k = 0; k < 9; ++k) sum[k] += coefficients[probe * 9 + k] * weight;
      total += weight;
    }
    if (total > 1e-6f) {
      // Wall fading removes weight, so dividing by what remains keeps the result from darkening
      // near walls.
      for (glm::vec3& c : sum) c /= total;
      return sum;
    }
  }
  return sum;  // unreachable: plain trilinear weights sum to 1
}

std::vector<float> PackProbeVolume(const LightProbeGrid& grid) {
  std::vector<float> texels;
  if (grid.Empty()) return texels;
  const size_t rowTexels = static_cast<size_t>(grid.nx) * 9;
  texels.assign(rowTexels * grid.ny * grid.nz * 4, 0.0f);
  for (int z = 0; z < grid.nz; ++z) {
    for (int y = 0; y < grid.ny; ++y) {
      for (int x = 0; x < grid.nx; ++x) {
        const size_t probe = (static_cast<size_t>(z) * grid.ny + y) * grid.nx + x;
        const size_t row = (static_cast<size_t>(z) * grid.ny + y) * rowTexels;
        // Each row is nine blocks of nx texels, one block per k. With nx = 4, x = 1 and k = 7 the
        // column is 29.
        auto texel = [&](int k) { return &texels[(row + x + static_cast<size_t>(k) * grid.nx) * 4]; };
        const float* sh = &grid.coefficients[probe * 9].x;
        // Float 13, the green of coefficient 4, lands in texel 3, channel 1.
        for (int f = 0; f < 27; ++f) texel(f / 4)[f % 4] = sh[f];
        const float* free = &grid.distances[probe * 6];
        std::copy(free, free + 4, texel(7));
        std::copy(free + 4, free + 6, texel(8));
      }
    }
  }
  return texels;
}

}  // namespace qv
