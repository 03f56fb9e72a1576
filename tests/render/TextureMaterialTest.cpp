// Textures made without GL objects (their bytes on the CPU) and material ownership.
#include <gtest/gtest.h>

#include "render/core/Material.h"
#include "render/core/Texture.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/TexturedLevel.h"

namespace qv {
namespace {

using test::EncodePng;

// No GL object is made, so the bytes read back are the ones the factory computed.
TEST(Texture, SolidColoursRoundToBytes) {
  struct Case {
    glm::vec4 color;
    std::vector<uint8_t> bytes;
  };
  // Channels are limited to 0..1, scaled by 255 and rounded: 0.5 gives 127.5 and so 128, 0.25
  // gives 63.75 and so 64, while -1 and 2 end at 0 and 255.
  const Case cases[] = {
      {{0.5f, 0.5f, 0.5f, 1.0f}, {128, 128, 128, 255}},
      {{-1.0f, 2.0f, 0.25f, 0.0f}, {0, 255, 64, 0}},
  };
  for (const Case& c : cases) {
    const auto texture = Texture::MakeSolid(c.color, false);
    EXPECT_EQ(texture->Pixels(), c.bytes);
    EXPECT_EQ(texture->GlName(), 0u);
    EXPECT_EQ(texture->Width(), 1);
    EXPECT_FALSE(texture->Srgb());
  }
}

// Probes single pixels on both sides of each line, so a shifted border, a changed blend or a
// switch from truncating to rounding shows up as a wrong byte.
TEST(Texture, GridHasBorderLinesFaintCellLinesAndTruncatedCells) {
  const auto grid = Texture::MakeGrid({0.5f, 0.5f, 0.5f}, {1.0f, 0.0f, 0.2f});
  ASSERT_EQ(grid->Width(), 256);
  ASSERT_EQ(grid->Pixels().size(), 256u * 256u * 4u);
  EXPECT_TRUE(grid->Srgb());
  // Rows follow one another at 4 bytes a pixel, so pixel(2, 100) starts at byte (2 x 256 + 100) x
  // 4 = 2448. The size assertion above must hold before this indexes the array.
  auto pixel = [&](int row, int column) {
    const uint8_t* p = &grid->Pixels()[(static_cast<size_t>(row) * 256 + column) * 4];
    return std::vector<uint8_t>(p, p + 4);
  };
  // The same 0.5 becomes 128 in MakeSolid, which rounds; the two factories differ on
  // purpose-independent arithmetic, so sharing one conversion would break one of the tests.
  EXPECT_EQ(pixel(10, 10), (std::vector<uint8_t>{127, 127, 127, 255}));  // 0.5 x 255 truncated
  EXPECT_EQ(pixel(2, 100), (std::vector<uint8_t>{255, 0, 51, 255}));     // border line
  EXPECT_EQ(pixel(100, 0), (std::vector<uint8_t>{255, 0, 51, 255}));
  // 0.45 x line + 0.55 x cell: red 0.725, green 0.275, blue 0.365.
  EXPECT_EQ(pixel(64, 100), (std::vector<uint8_t>{184, 70, 93, 255}));
  // Column 192 is a multiple of 64, like row 64 above. Red 0.725 x 255 is 184.875, so the expected
  // 184 shows that blended lines are truncated too.
  EXPECT_EQ(pixel(100, 192), (std::vector<uint8_t>{184, 70, 93, 255}));
  // Row 2 above is still border and this pixel is already cell, so the border ends between 2 and
  // 3.
  EXPECT_EQ(pixel(3, 3), (std::vector<uint8_t>{127, 127, 127, 255}));
}

TEST(Texture, DecodesImagesAndWarnsOnceForBytesThatAreNot) {
  // The third pixel is blue with alpha 0 and has to come back as blue: colours are not multiplied
  // by alpha. Unequal sides, 3 x 2, reveal a swapped width and height.
  const std::vector<uint8_t> rgba = {255, 0,  0,  255, 0, 255, 0, 128, 0, 0, 255, 0,
                                     10,  20, 30, 40,  1, 2,   3, 4,   5, 6, 7,   8};
  const std::vector<uint8_t> png = EncodePng(rgba, 3, 2);
  const auto texture = Texture::FromMemory(png.data(), png.size(), true);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->Width(), 3);
  EXPECT_EQ(texture->Height(), 2);
  EXPECT_EQ(texture->Pixels(), rgba);

  const std::string junk = "this is not an image";
  test::CaptureStderr err;
  EXPECT_EQ(Texture::FromMemory(reinterpret_cast<const uint8_t*>(junk.data()), junk.size(), true), nullptr);
  const std::string log = err.Text();
  // rfind from position 0 is a prefix test. The reason after the colon is left open here, and the
  // newline count below pins the warning to a single line.
  EXPECT_EQ(log.rfind("[Quorvane] warn  Could not decode image: ", 0), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

  std::vector<uint8_t> pixels;
  int width = 0, height = 0;
  // The first half still starts like a PNG, so recognising the format is not enough: missing image
  // data has to make the decode fail.
  EXPECT_FALSE(DecodeImageRGBA8(png.data(), png.size() / 2, pixels, width, height)) << "a cut-off file";
  EXPECT_FALSE(DecodeImageRGBA8(nullptr, 0, pixels, width, height));
}

TEST(Texture, AnImageLargerThanTheLimitIsRefusedFromItsHeader) {
  // A 1 x 1 PNG whose header claims another size (the decoder does not check the CRC).
  const std::vector<uint8_t> rgba = {1, 2, 3, 4};
  const std::vector<uint8_t> png = EncodePng(rgba, 1, 1);
  // In a PNG the 8-byte signature, the chunk length and the chunk type come first, which puts the
  // width at byte 16 and the height at byte 20, both big-endian. 20000 is 0x4E20, written as 00 00
  // 4E 20. Each call patches its own copy of the small file.
  auto withSize = [&](uint32_t w, uint32_t h) {
    std::vector<uint8_t> bytes = png;
    for (int i = 0; i < 4; ++i) {
      bytes[16 + i] = static_cast<uint8_t>(w >> (24 - 8 * i));
      bytes[20 + i] = static_cast<uint8_t>(h >> (24 - 8 * i));
    }
    return bytes;
  };
  // 16385 x 1 is one past the side limit yet only about 64 KB decoded, so the side check alone
  // must refuse it.
  const auto huge = withSize(20000, 10000), wide = withSize(16385, 1);
  std::vector<uint8_t> pixels;
  int width = 0, height = 0;
  std::string reason;
  EXPECT_FALSE(DecodeImageRGBA8(huge.data(), huge.size(), pixels, width, height, &reason));
  EXPECT_EQ(reason, "image is 20000 x 10000, larger than 16384 on a side");
  EXPECT_TRUE(pixels.empty()) << "nothing allocated for its 800 MB";
  test::CaptureStderr err;
  EXPECT_EQ(Texture::FromMemory(wide.data(), wide.size(), true), nullptr);
  EXPECT_EQ(err.Text(), "[Quorvane] warn  Could not decode image: image is 16385 x 1, larger than 16384 on a side\n");

  // Within the side limit but over 256 MiB decoded (8193 x 8193 x 4 bytes); the warning names
  // the image when the caller knows it.
  const auto big = withSize(8193, 8193);
  // 8192 x 8192 x 4 bytes is exactly 256 MiB; one more pixel on each side goes over by 65540
  // bytes.
  EXPECT_FALSE(DecodeImageRGBA8(big.data(), big.size(), pixels, width, height, &reason));
  EXPECT_EQ(reason, "image is 8193 x 8193, more than 256 MiB decoded");
  test::CaptureStderr named;
  EXPECT_EQ(Texture::FromMemory(big.data(), big.size(), true, "rock.png"), nullptr);
  EXPECT_EQ(named.Text(),
            "[Quorvane] warn  Could not decode image: image is 8193 x 8193, more than 256 MiB decoded (rock.png)\n");

  // The float decoder refuses with the same words; its pixels take 12 bytes, so a size that fits
  // as RGBA8 can be over the limit as float RGB.
  const auto floatOver = withSize(5000, 5000);  // 95 MiB as RGBA8, 286 MiB as float RGB
  // The rows refer to the byte vectors instead of copying them, so those vectors must outlive this
  // array.
  const struct {
    const std::vector<uint8_t>& bytes;
    const char* reason;
  } floatCases[] = {{huge, "image is 20000 x 10000, larger than 16384 on a side"},
                    {big, "image is 8193 x 8193, more than 256 MiB decoded"},
                    {floatOver, "image is 5000 x 5000, more than 256 MiB decoded"}};
  for (const auto& c : floatCases) {
    std::vector<float> rgb;
    // Cleared for each case, so a decoder that leaves the reason unset cannot pass with the text
    // of the call before.
    reason.clear();
    EXPECT_FALSE(DecodeImageRGBFloat(c.bytes.data(), c.bytes.size(), rgb, width, height, &reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_TRUE(rgb.empty());
  }
}

TEST(Texture, MipChainsKeepTheirLevelsOnTheCpu) {
  EXPECT_EQ(Texture::FromMipChain({}, true), nullptr);
  // The byte counts fit 16 bytes per 4 x 4 block: 8 x 4 is two blocks, 32 bytes, and 4 x 2 still
  // takes a whole one, 16 bytes.
  const std::vector<TextureMipLevel> levels = {{8, 4, std::vector<uint8_t>(32, 1)},
                                               {4, 2, std::vector<uint8_t>(16, 2)}};
  const auto texture = Texture::FromMipChain(levels, false);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->Width(), 8);
  EXPECT_EQ(texture->Height(), 4);
  ASSERT_EQ(texture->MipLevels().size(), 2u);
  EXPECT_EQ(texture->MipLevels()[1], levels[1].bytes);
  // A mip chain lives in MipLevels alone, so code that reads Pixels has to expect an empty vector
  // for such a texture.
  EXPECT_TRUE(texture->Pixels().empty());
}

TEST(Material, DefaultsAndOwnershipOfTextures) {
  const Material defaults;
  EXPECT_EQ(defaults.baseColor, glm::vec4(1.0f));
  EXPECT_EQ(defaults.metallic, 0.0f);
  EXPECT_EQ(defaults.roughness, 0.5f);
  EXPECT_EQ(defaults.alphaMode, AlphaMode::Opaque);
  EXPECT_FALSE(defaults.doubleSided);
  EXPECT_EQ(defaults.ior, 1.5f);
  EXPECT_EQ(defaults.baseColorTexture, nullptr);

  // A weak pointer sees whether the texture is still alive without keeping it alive itself.
  std::weak_ptr<Texture> watch;
  Material copy;
  {
    auto first = std::make_shared<Material>();
    first->name = "brick";
    first->roughness = 0.8f;
    first->normalTexture = Texture::MakeSolid({0.5f, 0.5f, 1.0f, 1.0f}, false);
    watch = first->normalTexture;
    // Copying shares the texture pointer. When the block ends, the original material drops its
    // reference and the copy holds the last one.
    copy = *first;
  }
  EXPECT_FALSE(watch.expired()) << "the copy keeps the texture alive";
  EXPECT_EQ(copy.name, "brick");

  Material moved(std::move(copy));
  EXPECT_EQ(moved.normalTexture, watch.lock());
  EXPECT_EQ(moved.roughness, 0.8f);
  EXPECT_TRUE(copy.name.empty());
  // The move hands the reference over instead of adding one, so the source no longer keeps the
  // texture alive.
  EXPECT_EQ(copy.normalTexture, nullptr);
  EXPECT_EQ(copy.roughness, 0.8f) << "scalars are copied";
}

}  // namespace
}  // namespace qv
