#pragma once
// Small baked-lighting inputs written for tests of either renderer: a one-colour Radiance HDR
// lightmap and 8-bit RGBA strips (grading tables) from a pixel rule, plus a count of log lines.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include <gtest/gtest.h>
#include <glm/vec3.hpp>

#include "tests/support/TempDir.h"

namespace qv::test {

/// A Radiance HDR image of w x h pixels of one colour.
inline std::filesystem::path WriteHdr(const TempDir& dir, const std::string& name, int w, int h, glm::vec3 color) {
  std::vector<float> rgb;
  for (int i = 0; i < w * h; ++i) rgb.insert(rgb.end(), {color.r, color.g, color.b});
  const auto path = dir / name;
  EXPECT_NE(stbi_write_hdr(path.c_str(), w, h, 3, rgb.data()), 0);
  return path;
}

/// A w x h RGBA PNG whose pixel (column, row) is pixel(column, row).
inline std::filesystem::path WritePng(const TempDir& dir, const std::string& name, int w, int h,
                                      const std::function<std::array<uint8_t, 4>(int, int)>& pixel) {
  std::vector<uint8_t> rgba;
  for (int row = 0; row < h; ++row) {
    for (int column = 0; column < w; ++column) {
      const std::array<uint8_t, 4> p = pixel(column, row);
      rgba.insert(rgba.end(), p.begin(), p.end());
    }
  }
  const auto path = dir / name;
  EXPECT_NE(stbi_write_png(path.c_str(), w, h, 4, rgba.data(), w * 4), 0);
  return path;
}

/// A w x h RGBA PNG whose pixel (column, row) is (column mod 256, row, 200, 255).
inline std::filesystem::path WriteStrip(const TempDir& dir, const std::string& name, int w, int h) {
  return WritePng(dir, name, w, h, [](int column, int row) {
    return std::array<uint8_t, 4>{uint8_t(column), uint8_t(row), 200, 255};
  });
}

/// How often `part` occurs in `text`.
inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace qv::test
