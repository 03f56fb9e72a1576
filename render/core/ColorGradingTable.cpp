#include "render/core/ColorGradingTable.h"

#include <algorithm>
#include <cstring>

namespace qv {

int ColorLutSide(int width, int height) {
  if (height < kMinColorLutSide || height > kMaxColorLutSide) return 0;
  return static_cast<int64_t>(width) == static_cast<int64_t>(height) * height ? height : 0;
}

int ColorLutExpectedSide(int height) {
  return height <= 0 ? 0 : std::clamp(height, kMinColorLutSide, kMaxColorLutSide);
}

std::vector<uint8_t> ColorLutVolume(const uint8_t* strip, int side) {
  const size_t n = static_cast<size_t>(side);
  std::vector<uint8_t> volume(n * n * n * 4);
  for (size_t b = 0; b < n; ++b) {
    for (size_t g = 0; g < n; ++g) {
      // One tile row is the red run of texels (0..N-1, g, b), contiguous in both layouts.
      const uint8_t* from = strip + (g * n * n + b * n) * 4;
      std::memcpy(&volume[((b * n + g) * n) * 4], from, n * 4);
    }
  }
  return volume;
}

}  // namespace qv
