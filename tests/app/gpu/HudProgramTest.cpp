// The HUD and the pause menu in a real run on the built-in level, read back from screenshots.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <filesystem>
#include <string>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

std::string Script(const char* name) {
  return (std::filesystem::path(QV_TEST_SOURCE_DIR) / "tests" / "app" / "gpu" / "scripts" / name).string();
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The pixel at the screen's centre of a PNG.
Rgb CentrePixel(const std::filesystem::path& path) {
  int w = 0, h = 0, channels = 0;
  unsigned char* pixels = stbi_load(path.c_str(), &w, &h, &channels, 3);
  Rgb rgb;
  if (!pixels) return rgb;
  const unsigned char* p = pixels + (static_cast<std::size_t>(h / 2) * w + w / 2) * 3;
  rgb = {p[0], p[1], p[2]};
  stbi_image_free(pixels);
  return rgb;
}

TEST(HudProgram, TheCrosshairTurnsYellowOnACrateAndThePauseMenuIsDrawnInItsFirstFrame) {
  test::TempDir data;
  const auto r = test::RunGame(data.Path().string(), {"--script", Script("hud.lua"), "--timeout", "90"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  ASSERT_TRUE(std::filesystem::exists(data / "hud.png")) << r.output;
  ASSERT_TRUE(std::filesystem::exists(data / "paused.png")) << r.output;
  EXPECT_EQ(r.output.find("Script "), std::string::npos) << r.output;

  // The crosshair, (255, 220, 120) at alpha 230, sits on the crate at the centre.
  const Rgb hud = CentrePixel(data / "hud.png");
  EXPECT_GT(hud.r, 200) << hud.r << " " << hud.g << " " << hud.b;
  EXPECT_GT(hud.g, 170) << hud.r << " " << hud.g << " " << hud.b;
  EXPECT_LT(hud.b, hud.g - 40) << hud.r << " " << hud.g << " " << hud.b;
  // Paused: no crosshair, the menu window covers the centre.
  const Rgb paused = CentrePixel(data / "paused.png");
  EXPECT_FALSE(paused.r > 200 && paused.g > 170 && paused.b < paused.g - 40)
      << paused.r << " " << paused.g << " " << paused.b;
}

}  // namespace
}  // namespace qv
