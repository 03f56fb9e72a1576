#pragma once
// Picture comparison for tests that draw the same scene two ways (a feature on and off, two
// renderers) and accept small differences along edges.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qv::test {

/// Share of RGB pixels whose channels differ by more than 24 of 255; pictures of different sizes
/// or empty ones count as wholly different.
inline double DifferentShare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.size() < 3) return 1.0;
  size_t different = 0;
  for (size_t p = 0; p + 2 < a.size(); p += 3) {
    int d = 0;
    for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int{a[p + c]} - int{b[p + c]}));
    if (d > 24) ++different;
  }
  return static_cast<double>(different) / static_cast<double>(a.size() / 3);
}

}  // namespace qv::test
