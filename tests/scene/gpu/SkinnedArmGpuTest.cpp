// A skinned arm whose clip plays by itself, run as a player would: two screenshots at two times
// show it in two poses.
#include <gtest/gtest.h>

#include <stb_image.h>

#include <filesystem>

#include "tests/support/RunProgram.h"
#include "tests/support/SkinnedArmLevel.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
  bool Load(const std::filesystem::path& path) {
    int channels = 0;
    unsigned char* data = stbi_load(path.c_str(), &width, &height, &channels, 3);
    if (!data) return false;
    pixels.assign(data, data + static_cast<size_t>(width) * height * 3);
    stbi_image_free(data);
    return true;
  }
  /// Share of the arm's orange among the pixels from x0 to x1 and y0 to y1 (fractions of the
  /// size, y down). Orange by hue, not brightness: the arm's side in view is lit by the sky alone
  /// and comes out a dark brown-orange, while the sky and the grey floor have as much blue as red.
  double Orange(double x0, double x1, double y0, double y1) const {
    size_t orange = 0, all = 0;
    for (int y = static_cast<int>(y0 * height); y < static_cast<int>(y1 * height); ++y) {
      for (int x = static_cast<int>(x0 * width); x < static_cast<int>(x1 * width); ++x) {
        const unsigned char* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
        orange += p[0] > p[1] && p[1] > p[2] && p[0] > p[2] + 30;
        ++all;
      }
    }
    return all ? static_cast<double>(orange) / all : 0.0;
  }
};

TEST(SkinnedArmProgram, TheAutoplayedClipBendsTheArmBetweenTwoFrames) {
  test::TempDir dir;
  const std::string level =
      test::SkinnedArmLevel().Write(dir / "arm.gltf", test::GltfWriter::Form::GltfWithBin).string();
  // Sharp edges: no anti-aliasing or bloom blending the thin arm into the sky.
  dir.Write("Quorvane/Quorvane/settings.json",
            R"({"graphics": {"aa": "off", "bloom": false, "ssao": false, "ssr": false, "motion_blur": false}})");
  Image early, bent;
  for (auto [frames, image] : {std::pair{"3", &early}, std::pair{"60", &bent}}) {
    const std::string shot = std::string("arm-") + frames + ".png";
    auto r = test::RunGame(dir.Path().string(), {level, "--screenshot", shot, "--frames", frames, "--size", "160",
                                                 "120", "--camera", "0", "1.2", "5", "-90", "0"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(": 2 meshes, 1 lights, 1 animations, 0 scripts"), std::string::npos) << r.output;
    ASSERT_TRUE(image->Load(dir / shot));
  }
  // The upper arm: straight above the elbow at first, lying over to the left (-x) once bent.
  const double above[4] = {0.46, 0.53, 0.38, 0.48};
  const double left[4] = {0.38, 0.46, 0.49, 0.57};
  const double earlyAbove = early.Orange(above[0], above[1], above[2], above[3]);
  const double bentAbove = bent.Orange(above[0], above[1], above[2], above[3]);
  const double earlyLeft = early.Orange(left[0], left[1], left[2], left[3]);
  const double bentLeft = bent.Orange(left[0], left[1], left[2], left[3]);
  EXPECT_GT(earlyAbove, 0.06);
  EXPECT_LT(bentAbove, 0.02);
  EXPECT_LT(earlyLeft, 0.02);
  EXPECT_GT(bentLeft, 0.06);
}

}  // namespace
}  // namespace qv
