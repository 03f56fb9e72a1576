// The program with "--vulkan" as a player runs it: a screenshot of the cleared frame, and a
// machine without a usable driver.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "render/Texture.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

TEST(VulkanProgram, AScreenshotRunShowsTheClearedFrameWithoutValidationMessages) {
  test::TempDir dir;
  const std::string png = (dir.Path() / "vk.png").string();
  test::ProgramResult run = test::RunProgram(
      test::BuiltProgram("quorvane-console"), {"--vulkan", "--size", "320", "180", "--frames", "5", "--screenshot", png},
      {"QV_VK_VALIDATION=1", "APPDATA=" + (dir.Path() / "appdata").string()});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Vulkan validation on (with synchronization checks)"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Saved screenshot " + png), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Vulkan validation:"), std::string::npos) << run.output;

  std::ifstream file(png, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> pixels;
  int width = 0, height = 0;
  ASSERT_TRUE(DecodeImageRGBA8(bytes.data(), bytes.size(), pixels, width, height));
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 180);
  for (size_t at : {size_t{0}, pixels.size() - 4}) {
    EXPECT_EQ(std::vector<uint8_t>(pixels.begin() + at, pixels.begin() + at + 3), (std::vector<uint8_t>{24, 40, 64}));
  }
}

TEST(VulkanProgram, AMissingDriverEndsTheRunWithTheVulkanMessage) {
  test::TempDir dir;
  std::ofstream(dir.Path() / "quit.lua") << "quit()\n";
  test::ProgramResult run = test::RunProgram(
      test::BuiltProgram("quorvane-console"),
      {"--vulkan", "--script", (dir.Path() / "quit.lua").string(), "--timeout", "20"},
      {"VK_ICD_FILENAMES=/nonexistent/icd.json", "APPDATA=" + (dir.Path() / "appdata").string()});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("[Quorvane] error Vulkan: vkCreateInstance failed ("), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("The game couldn't start Vulkan on this PC's graphics card or driver"), std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace qv
