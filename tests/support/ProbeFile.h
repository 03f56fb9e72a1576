#pragma once
// Builds light-probe ("QVLP") files for tests: a grid description turned into the file's bytes,
// which a test may then cut short, extend or corrupt.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace qv::test {

struct ProbeFile {
  uint32_t version = 2;
  int32_t nx = 1, ny = 1, nz = 1;
  glm::vec3 origin{0.0f};
  float spacing = 1.0f;
  /// 27 floats per probe; missing ones are written as 0.
  std::vector<float> coefficients;
  /// 6 floats per probe (version 2 only); missing ones are written as 10000.
  std::vector<float> distances;

  /// The probe count the header claims, 64-bit.
  uint64_t Probes() const { return static_cast<uint64_t>(nx) * ny * nz; }

  std::string Bytes() const {
    std::string out = "QVLP";
    auto put = [&](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
    put(&version, 4);
    put(&nx, 4);
    put(&ny, 4);
    put(&nz, 4);
    put(&origin, 12);
    put(&spacing, 4);
    // Only what a small test grid holds; a header claiming millions of probes gets no body.
    const uint64_t probes = Probes() <= 4096 ? Probes() : 0;
    for (uint64_t i = 0; i < probes * 27; ++i) {
      const float v = i < coefficients.size() ? coefficients[i] : 0.0f;
      put(&v, 4);
    }
    if (version == 2) {
      for (uint64_t i = 0; i < probes * 6; ++i) {
        const float v = i < distances.size() ? distances[i] : 10000.0f;
        put(&v, 4);
      }
    }
    return out;
  }

  /// Sets probe p's coefficient k to an RGB value.
  void SetCoefficient(size_t probe, int k, glm::vec3 rgb) {
    if (coefficients.size() < (probe + 1) * 27) coefficients.resize((probe + 1) * 27, 0.0f);
    std::memcpy(&coefficients[probe * 27 + k * 3], &rgb, 12);
  }
  /// Sets probe p's free distance along one of -x, +x, -y, +y, -z, +z (0..5).
  void SetDistance(size_t probe, int side, float metres) {
    if (distances.size() < (probe + 1) * 6) distances.resize((probe + 1) * 6, 10000.0f);
    distances[probe * 6 + side] = metres;
  }
};

}  // namespace qv::test
