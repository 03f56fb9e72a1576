#pragma once
// Compares a picture with its stored reference in tests/render/golden: at most 2 levels of mean
// difference per channel and no pixel beyond 24. With QV_UPDATE_GOLDEN=1 the picture is written
// as the new reference instead (look at it before committing it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

#include <glm/vec2.hpp>

namespace qv::test {

/// `picture` holds RGB bytes with rows bottom-up, as OpenGL reads them. Returns false when it wrote
/// the reference instead of comparing.
inline bool ExpectLikeReference(const std::string& name, const std::vector<unsigned char>& picture, glm::ivec2 size) {
  const std::filesystem::path golden =
      std::filesystem::path(QV_TEST_SOURCE_DIR) / "tests/render/golden" / (name + ".png");
  if (std::getenv("QV_UPDATE_GOLDEN")) {
    stbi_flip_vertically_on_write(1);
    EXPECT_NE(stbi_write_png(golden.c_str(), size.x, size.y, 3, picture.data(), size.x * 3), 0) << golden;
    stbi_flip_vertically_on_write(0);
    return false;
  }
  int w = 0, h = 0, channels = 0;
  unsigned char* stored = stbi_load(golden.c_str(), &w, &h, &channels, 3);
  if (!stored) {
    ADD_FAILURE() << "no reference " << golden;
    return true;
  }
  EXPECT_EQ(glm::ivec2(w, h), size) << golden;
  if (glm::ivec2(w, h) == size) {
    double sum[3] = {0, 0, 0};
    int worst = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          // The file is top-down, the picture bottom-up.
          const int d = std::abs(int(stored[(static_cast<size_t>(h - 1 - y) * w + x) * 3 + c]) -
                                 int(picture[(static_cast<size_t>(y) * w + x) * 3 + c]));
          sum[c] += d;
          worst = std::max(worst, d);
        }
      }
    }
    for (int c = 0; c < 3; ++c) EXPECT_LE(sum[c] / (w * h), 2.0) << name << " channel " << c;
    EXPECT_LE(worst, 24) << name;
  }
  stbi_image_free(stored);
  return true;
}

}  // namespace qv::test
