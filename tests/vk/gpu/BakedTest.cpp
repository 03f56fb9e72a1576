// The level's baked light and grading table on the Vulkan renderer, under validation: what the
// lightmap and probe images hold (halves clamped at 60000, alpha 1, the nine-tile probe layout,
// free distances of version-1 files), loading once per path and again after a level start, files
// and sizes that cannot be used (one warning, placeholders, the level keeps drawing), and pictures:
// probes lighting a floor, a grading strip that swaps red and blue.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "scene/WorldSettings.h"
#include "tests/render/gpu/PictureSettings.h"
#include "tests/support/BakedFiles.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ProbeFile.h"
#include "tests/support/TempDir.h"
#include "tests/vk/gpu/VkTestSupport.h"
#include "vk/FrameRules.h"

namespace qv {
namespace {

using test::Count;

// Writes small light and grading files to a temporary folder, names them in a scene's settings and
// draws frames, which is when the renderer loads them. The results are checked in three ways:
// Halves copies a loaded image back from the GPU, Centre captures the middle of a drawn picture,
// and captured stderr shows what was logged. SetUp starts a plain level before each test. The
// helpers work on the shared context and renderer, so a test that needs files loaded afresh calls
// StartLevel itself.
class Baked : public test::VulkanRendererTest {
 protected:
  void SetUp() override {
    VulkanRendererTest::SetUp();
    StartPlainLevel();
  }

  /// A floor seen from above, filling the view.
  static void Floor(Scene& scene) { Box(scene, "Floor", {0, -0.1f, 0}, Mesh::MakeBox(glm::vec3(20, 0.1f, 20), 1)); }
  static Camera FromAbove() {
    Camera camera;
    camera.position = {0, 5, 0};
    camera.yaw = -90.0f;
    // At exactly -90 the view direction would be parallel to the vertical axis.
    camera.pitch = -89.9f;
    return camera;
  }

  /// The RGB bytes at the centre of the next frame's picture.
  static glm::vec3 Centre(Scene& scene, const Camera& camera = {}) {
    scene.UpdateWorldTransforms();
    EXPECT_TRUE(ctx_->BeginFrame());
    renderer_->Render(scene, camera, 1.0f / 60.0f);
    std::vector<uint8_t> pixels;
    int width = 0, height = 0;
    // The callback fills locals by reference, so it is set before EndFrame and the pixels are read
    // only after EndFrame returns.
    ctx_->SetCapture([&](std::vector<uint8_t> p, int w, int h) {
      pixels = std::move(p);
      width = w;
      height = h;
    });
    ctx_->EndFrame();
    // Rows are tightly packed at three bytes a pixel: in a 320 x 200 picture the centre is (100 *
    // 320 + 160) * 3 = 96480.
    const size_t i = (static_cast<size_t>(height / 2) * width + width / 2) * 3;
    // Without a capture the size stays 0 x 0 and the index 0, so this returns -1, which no colour
    // byte can be.
    if (i + 2 >= pixels.size()) return glm::vec3(-1.0f);
    return {pixels[i], pixels[i + 1], pixels[i + 2]};
  }

  /// Every texel of a one-mip RGBA16F image (2D or 3D), rows of x first, then rows, then slices.
  static std::vector<uint16_t> Halves(const vk::Image& image) {
    vk::Context& ctx = *ctx_;
    // Frames already submitted may still sample the image, and the copy below changes its layout.
    vkDeviceWaitIdle(ctx.device);
    // Four halves per texel, two bytes each: an 8 x 4 lightmap gives 128 halves and a 256-byte
    // buffer. Starting from size_t keeps the product out of 32-bit arithmetic.
    const size_t count = size_t{image.width} * image.height * image.depth * 4;
    vk::Buffer out = ctx.CreateBuffer(count * 2, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    const VkImageAspectFlags color = VK_IMAGE_ASPECT_COLOR_BIT;
    ctx.SubmitNow([&](VkCommandBuffer cmd) {
      // The old layout named here has to be the image's real one, so this works only on images
      // that are ready for sampling, as loaded ones are between frames.
      vk::ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                       VK_ACCESS_2_TRANSFER_READ_BIT, color, 0, 1, 0, 1);
      // Row length and image height stay 0, which Vulkan takes as tightly packed, so the halves
      // can be indexed without padding.
      VkBufferImageCopy region{};
      region.imageSubresource = {color, 0, 0, 1};
      region.imageExtent = {image.width, image.height, image.depth};
      vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out.buffer, 1, &region);
      // Puts the image back into the layout that later frames sample it in.
      vk::ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_NONE, color, 0, 1, 0, 1);
    });
    // Host memory that is not coherent shows the GPU's writes only after this call. It must come
    // after the copy has finished and before the bytes are read.
    vmaInvalidateAllocation(ctx.allocator, out.allocation, 0, VK_WHOLE_SIZE);
    std::vector<uint16_t> halves(count);
    // The mapped pointer dies with the buffer, so the halves are copied out before it is
    // destroyed.
    std::memcpy(halves.data(), out.mapped, count * 2);
    ctx.DestroyBuffer(out);
    return halves;
  }

  // One object per test, since gtest builds a new fixture each time. It lasts through the whole
  // test, as files are read again after a level start.
  test::TempDir dir;
};

TEST_F(Baked, ImagesHoldClampedHalvesAlphaOneAndTheNineTileProbeLayout) {
  // A lightmap PNG whose pixels are transparent, a Radiance one far brighter than halves hold.
  const std::string png = test::WritePng(dir, "lm.png", 8, 4, [](int, int) {
                            return std::array<uint8_t, 4>{255, 0, 0, 0};
                          }).string();
  // The largest finite half is 65504, so 100000 would become infinity without a clamp.
  const std::string hdr = test::WriteHdr(dir, "hot.hdr", 2, 2, {100000.0f, 0.0f, 0.0f}).string();
  // A 2 x 3 x 4 grid: probe (1, 2, 3) holds 1 + f / 2 in float f and its own free distances.
  test::ProbeFile file;
  file.nx = 2, file.ny = 3, file.nz = 4;
  file.origin = {-1.0f, 0.5f, 2.0f};
  file.spacing = 0.5f;
  // Probes run x first, then y, then z: (z * ny + y) * nx + x = 23, the last of the 24. A mix-up
  // of axes in the upload would put its values elsewhere.
  const size_t probe = (3 * 3 + 2) * 2 + 1;
  file.coefficients.assign(24 * 27, 0.0f);
  // The values run from 1 to 14 in steps of a half, which halves hold exactly, so the test can
  // compare with EXPECT_EQ.
  for (int f = 0; f < 27; ++f) file.coefficients[probe * 27 + f] = 1.0f + 0.5f * f;
  for (int side = 0; side < 6; ++side) file.SetDistance(probe, side, 1.0f + side);
  const std::string probes = dir.Write("grid.qvlp", file.Bytes()).string();
  // Only the version differs from the grid written above, distances included, so a different
  // result can come only from how the version is read.
  file.version = 1;
  const std::string old = dir.Write("old.qvlp", file.Bytes()).string();

  Scene scene;
  scene.settings.lightmap = png;
  scene.settings.lightProbes = probes;
  Frame(scene);
  const vk::Image& lightmap = renderer_->LightmapImage();
  ASSERT_NE(lightmap.image, VK_NULL_HANDLE);
  EXPECT_EQ(lightmap.format, VK_FORMAT_R16G16B16A16_SFLOAT);
  EXPECT_EQ(glm::uvec2(lightmap.width, lightmap.height), glm::uvec2(8, 4));
  // Index 3 is the alpha of the first texel, and 0x3C00 is 1.0 as a half. The file's alpha is 0.
  EXPECT_EQ(Halves(lightmap)[3], 0x3C00) << "alpha is 1 whatever the file holds";

  const vk::Image& volume = renderer_->ProbeImage();
  ASSERT_NE(volume.image, VK_NULL_HANDLE);
  // Nine tiles side by side along x, each 2 probes wide, give 18. Height and depth are the grid's
  // own.
  EXPECT_EQ(glm::uvec3(volume.width, volume.height, volume.depth), glm::uvec3(18, 3, 4));
  // The spacing travels in w. In the dimensions below, w is 1 while probes are loaded and the
  // whole vector is 0 without them.
  EXPECT_EQ(renderer_->ProbeOrigin(), glm::vec4(-1.0f, 0.5f, 2.0f, 0.5f));
  EXPECT_EQ(renderer_->ProbeDims(), glm::vec4(2, 3, 4, 1));
  std::vector<uint16_t> texels = Halves(volume);
  // Tile k of probe (1, 2, 3) is texel (1 + 2k, 2, 3).
  auto tile = [&](int k, int c) { return vk::HalfToFloat(texels[(((3 * 3 + 2) * 18) + 1 + 2 * k) * 4 + c]); };
  // Seven tiles have 28 channels for 27 floats, so the last channel of tile 6 is left over and
  // must be 0.
  for (int f = 0; f < 28; ++f) EXPECT_EQ(tile(f / 4, f % 4), f < 27 ? 1.0f + 0.5f * f : 0.0f) << "float " << f;
  // The six distances fill tile 7 and the first two channels of tile 8, whose other two stay 0.
  for (int side = 0; side < 6; ++side) EXPECT_EQ(tile(7 + side / 4, side % 4), 1.0f + side) << "side " << side;
  EXPECT_EQ(tile(8, 2), 0.0f);
  EXPECT_EQ(tile(8, 3), 0.0f);
  EXPECT_EQ(vk::HalfToFloat(texels[0]), 0.0f) << "probe (0, 0, 0) is dark";

  scene.settings.lightmap = hdr;
  scene.settings.lightProbes = old;
  Frame(scene);
  const std::vector<uint16_t> hot = Halves(renderer_->LightmapImage());
  // 60000 is 32768 * (1 + 851 / 1024): exponent field 30 and mantissa 0x353 make 0x7B53.
  EXPECT_EQ(hot[0], 0x7B53) << "100000 is stored as 60000";
  EXPECT_EQ(hot[3], 0x3C00);
  // The tile lambda captures texels by reference, so it now reads the new volume.
  texels = Halves(renderer_->ProbeImage());
  for (int side = 0; side < 6; ++side) EXPECT_EQ(tile(7 + side / 4, side % 4), 10000.0f) << "version 1: no walls";
}

TEST_F(Baked, FilesLoadOnceAPathAgainAfterALevelStartAndAnEmptyPathUnbindsThem) {
  const std::string lightmap = test::WriteHdr(dir, "lm.hdr", 8, 4, {0.5f, 0.5f, 0.5f}).string();
  test::ProbeFile file;
  file.nx = 2, file.ny = 3, file.nz = 4;
  file.spacing = 2.5f;
  const std::string probes = dir.Write("probes.qvlp", file.Bytes()).string();
  // The expected lines include the trailing newline, so text added after the size would also fail
  // the count.
  const std::string lightmapLine = "[Quorvane] info  Baked lighting: " + lightmap + " (8x4)\n";
  const std::string probeLine = "[Quorvane] info  Light probes: " + probes + " (2x3x4, 2.50 m)\n";

  test::CaptureStderr err;
  Scene scene;
  Floor(scene);
  scene.settings.lightmap = lightmap;
  scene.settings.lightProbes = probes;
  // Three frames with the same paths must give one log line each for lightmap and probes, not
  // three.
  for (int i = 0; i < 3; ++i) Frame(scene, FromAbove());
  EXPECT_EQ(Count(err.Text(), lightmapLine), 1u) << err.Text();
  EXPECT_EQ(Count(err.Text(), probeLine), 1u);

  // The next level names the same files: loaded and logged again.
  renderer_->StartLevel();
  // The scene still names the files, but the renderer has dropped them until the next frame asks
  // for them.
  EXPECT_TRUE(renderer_->Probes().Empty());
  for (int i = 0; i < 2; ++i) Frame(scene, FromAbove());
  EXPECT_EQ(Count(err.Text(), lightmapLine), 2u);
  EXPECT_EQ(Count(err.Text(), probeLine), 2u);
  EXPECT_EQ(renderer_->Probes().ProbeCount(), 24u);

  // Switched off: images gone, placeholders bound, nothing logged.
  scene.settings.lightmap.clear();
  scene.settings.lightProbes.clear();
  for (int i = 0; i < 2; ++i) Frame(scene, FromAbove());
  EXPECT_EQ(renderer_->LightmapImage().image, VK_NULL_HANDLE);
  EXPECT_EQ(renderer_->ProbeImage().image, VK_NULL_HANDLE);
  EXPECT_EQ(renderer_->ProbeDims(), glm::vec4(0.0f));
  // The counts stay at the two loads from before: unbinding adds no line.
  EXPECT_EQ(Count(err.Text(), "Baked lighting"), 2u);
  EXPECT_EQ(Count(err.Text(), "Light probes"), 2u);
  EXPECT_EQ(Count(err.Text(), "warn"), 0u) << err.Text();
}

TEST_F(Baked, FilesAndSizesThatCannotBeUsedWarnOnceAndTheLevelKeepsDrawing) {
  // A copy, because rows overwrite the context's limits and each must start from the real ones.
  const VkPhysicalDeviceLimits limits = ctx_->properties.limits;
  const uint32_t side3D = limits.maxImageDimension3D;
  ASSERT_LE(side3D / 9, 4096u) << "the probe file writer holds at most 4096 probes";
  auto grid = [&](const std::string& name, int nx, int ny, int nz) {
    test::ProbeFile file;
    file.nx = nx, file.ny = ny, file.nz = nz;
    return dir.Write(name, file.Bytes()).string();
  };
  test::ProbeFile shortFile;
  shortFile.nx = 2, shortFile.ny = 3, shortFile.nz = 4;
  std::string bytes = shortFile.Bytes();
  // Cutting the tail leaves fewer bytes than a 2 x 3 x 4 grid takes.
  bytes.resize(bytes.size() - 100);
  const std::string truncated = dir.Write("short.qvlp", bytes).string();
  const std::string missing = (dir / "missing.png").string();
  const std::string wideMap = test::WriteHdr(dir, "wide.hdr", 16385, 1, glm::vec3(1.0f)).string();
  const std::string map8x4 = test::WriteHdr(dir, "lm.hdr", 8, 4, glm::vec3(1.0f)).string();
  // With a 3D side of 2048, 2048 / 9 is 227: 228 probes need 2052 texels and are refused, while
  // 227 need 2043 and fit.
  const std::string wideGrid = grid("wide.qvlp", static_cast<int>(side3D / 9) + 1, 1, 1);
  const std::string fullGrid = grid("full.qvlp", static_cast<int>(side3D / 9), 1, 1);
  const std::string tall = grid("tall.qvlp", 1, 4, 1);
  const std::string deep = grid("deep.qvlp", 1, 1, 4);
  const std::string bigLut = test::WriteStrip(dir, "big.png", 512, 32).string();

  struct Row {
    const char* what;
    // The lambdas capture the path strings by reference, which holds because the rows never leave
    // this function.
    std::function<void(WorldSettings&)> name;
    uint32_t side2D, side3D;  // the device limits seen (0: the device's own)
    std::string message;      // the one line logged ("" when the file loads)
  };
  const Row rows[] = {
      {"missing lightmap", [&](WorldSettings& w) { w.lightmap = missing; }, 0, 0,
       "warn  Could not load lightmap " + missing},
      {"lightmap wider than 16384", [&](WorldSettings& w) { w.lightmap = wideMap; }, 0, 0,
       "warn  Could not load lightmap " + wideMap},
      {"lightmap past the device's 2D side", [&](WorldSettings& w) { w.lightmap = map8x4; }, 4, 0,
       "warn  Could not load lightmap " + map8x4},
      {"truncated probes", [&](WorldSettings& w) { w.lightProbes = truncated; }, 0, 0,
       "warn  Light probes " + truncated + " are truncated"},
      {"probes past the 3D side along x", [&](WorldSettings& w) { w.lightProbes = wideGrid; }, 0, 0,
       "warn  Light probes " + wideGrid + " need a " + std::to_string((side3D / 9 + 1) * 9) +
           "x1x1 texture, more than this graphics card's " + std::to_string(side3D) + " a side: not used"},
      {"probes past the 3D side along y", [&](WorldSettings& w) { w.lightProbes = tall; }, 0, 3,
       "warn  Light probes " + tall + " need a 9x4x1 texture"},
      {"probes past the 3D side along z", [&](WorldSettings& w) { w.lightProbes = deep; }, 0, 3,
       "warn  Light probes " + deep + " need a 9x1x4 texture"},
      {"probes filling the 3D side", [&](WorldSettings& w) { w.lightProbes = fullGrid; }, 0, 0, ""},
      {"512 x 32 LUT", [&](WorldSettings& w) { w.gradingLut = bigLut; }, 0, 0,
       "warn  Colour grading LUT " + bigLut + " must be a 1024x32 strip"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Drops what the previous row loaded. It runs before the capture starts, so nothing it logs is
    // counted.
    renderer_->StartLevel();
    test::CaptureStderr err;
    Scene scene;
    Floor(scene);
    row.name(scene.settings);
    // Lowered limits stand for a smaller device while the files load, not while frames draw.
    if (row.side2D) ctx_->properties.limits.maxImageDimension2D = row.side2D;
    if (row.side3D) ctx_->properties.limits.maxImageDimension3D = row.side3D;
    // Loading is called directly so that it happens under the lowered limits. The frames below
    // then see the same paths with the real limits and must neither retry nor warn again.
    renderer_->LoadBakedLighting(scene.settings);
    renderer_->LoadColorLut(scene.settings.gradingLut);
    ctx_->properties.limits = limits;
    for (int i = 0; i < 3; ++i) Frame(scene, FromAbove());
    const std::string text = err.Text();
    if (row.message.empty()) {
      EXPECT_EQ(Count(text, "warn"), 0u) << text;
      EXPECT_EQ(renderer_->ProbeDims().w, 1.0f);
      continue;
    }
    // Counts the prefix of every log line, so an extra line of any level fails the row, not just a
    // second warning.
    EXPECT_EQ(Count(text, "[Quorvane] "), 1u) << text;
    EXPECT_EQ(Count(text, row.message), 1u) << text;
    EXPECT_EQ(renderer_->LightmapImage().image, VK_NULL_HANDLE);
    EXPECT_EQ(renderer_->ProbeImage().image, VK_NULL_HANDLE);
    EXPECT_EQ(renderer_->ColorLutImage().image, VK_NULL_HANDLE);
    EXPECT_EQ(renderer_->ProbeDims(), glm::vec4(0.0f)) << "unlit";
  }
}

TEST_F(Baked, ProbesLightTheFloorUnlessTheSettingIsOff) {
  test::ProbeFile file;
  file.nx = 2, file.ny = 2, file.nz = 2;
  // Two probes a side, 10 apart, span -5 to 5 in x and z and -1 to 9 in y, so the floor's centre
  // lies inside the grid.
  file.origin = {-5.0f, -1.0f, -5.0f};
  file.spacing = 10.0f;
  // Coefficient 0 is the constant term and only red is set, so green or blue on the floor would
  // mean mixed-up channels.
  for (size_t p = 0; p < 8; ++p) file.SetCoefficient(p, 0, {2.0f, 0.0f, 0.0f});
  Scene scene;
  Floor(scene);
  test::PlainLook(scene.settings);
  scene.settings.ambient = 0.0f;  // no sky light: what the floor shows comes from the probes
  scene.settings.bloom = 0.0f;
  const glm::vec3 dark = Centre(scene, FromAbove());
  scene.settings.lightProbes = dir.Write("red.qvlp", file.Bytes()).string();
  const glm::vec3 red = Centre(scene, FromAbove());
  renderer_->settings.light_probes = false;
  const glm::vec3 off = Centre(scene, FromAbove());
  EXPECT_LT(dark.r, 10.0f);
  EXPECT_GT(red.r, 100.0f);
  EXPECT_LT(red.g + red.b, 20.0f) << red.r << " " << red.g << " " << red.b;
  EXPECT_LT(off.r, 10.0f);
}

TEST_F(Baked, AStripThatSwapsRedAndBlueSwapsThePicturesColoursWhateverItsSide) {
  Scene scene;
  test::PlainLook(scene.settings);
  scene.settings.bloom = 0.0f;
  // One colour in all directions, so the centre pixel does not depend on where the horizon falls.
  scene.settings.skyZenith = scene.settings.skyHorizon = scene.settings.ground = {0.6f, 0.25f, 0.05f};
  const glm::vec3 plain = Centre(scene);
  // The gap must be far larger than the tolerance of 4 used below, or an unswapped picture could
  // pass.
  EXPECT_GT(plain.r, plain.b + 60.0f) << "an orange sky";
  // The same sides as the OpenGL renderer takes; swapping is linear, so even 2 entries are exact.
  for (const int side : {16, 32, 2}) {
    SCOPED_TRACE(side);
    // Entry (r, g, b) of the table holds (b, g, r): slice b, column r, row g.
    const auto level = [side](int index) { return uint8_t(std::lround(index * 255.0 / (side - 1))); };
    // The side is part of the file name, so each round names a new path. For side 16, column 35
    // and row 4 are slice 2, red 3, green 4, and the pixel holds (34, 68, 51).
    const std::string swap =
        test::WritePng(dir, "swap" + std::to_string(side) + ".png", side * side, side, [&](int column, int row) {
          return std::array<uint8_t, 4>{level(column / side), level(row), level(column % side), 255};
        }).string();
    scene.settings.gradingLut = swap;
    const glm::vec3 graded = Centre(scene);
    ASSERT_NE(renderer_->ColorLutImage().image, VK_NULL_HANDLE);
    EXPECT_EQ(renderer_->ColorLutImage().depth, static_cast<uint32_t>(side));
    EXPECT_NEAR(graded.r, plain.b, 4.0f);
    EXPECT_NEAR(graded.g, plain.g, 4.0f);
    EXPECT_NEAR(graded.b, plain.r, 4.0f);
  }
  scene.settings.gradingLut.clear();
  EXPECT_EQ(Centre(scene), plain) << "an empty path turns grading off";
  EXPECT_EQ(renderer_->ColorLutImage().image, VK_NULL_HANDLE);
}

}  // namespace
}  // namespace qv
