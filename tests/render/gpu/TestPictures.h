#pragma once
// Keeps the pictures GPU tests look at: with QV_TEST_PICTURES=folder every picture passed here is
// written there as "<test name>_<n>.png" for a person to look at; without it nothing is written.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <glm/vec2.hpp>

namespace qv::test {

/// `picture` holds RGB bytes with rows bottom-up, as OpenGL reads them (top-down, as a Vulkan
/// capture gives them, with `bottomUp` false); `counter` numbers the pictures of one test.
inline void KeepPicture(const std::vector<unsigned char>& picture, glm::ivec2 size, int& counter,
                        bool bottomUp = true) {
  const char* folder = std::getenv("QV_TEST_PICTURES");
  if (!folder) return;
  const std::string name = std::string(folder) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                           "_" + std::to_string(counter++) + ".png";
  stbi_flip_vertically_on_write(bottomUp ? 1 : 0);
  stbi_write_png(name.c_str(), size.x, size.y, 3, picture.data(), size.x * 3);
  stbi_flip_vertically_on_write(0);
}

}  // namespace qv::test
