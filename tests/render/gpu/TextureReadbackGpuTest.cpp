// Textures as GL objects, and the three-deep GPU read-back.
#include <gtest/gtest.h>

#include <cstring>

#include "render/GlUpload.h"
#include "render/GpuReadback.h"
#include "render/core/Texture.h"
#include "tests/render/gpu/GpuTestWindow.h"

namespace qv {
namespace {

// Checks textures and the read-back buffers by asking OpenGL for the state they leave behind. This
// helper reads from whatever is bound to GL_TEXTURE_2D on the active unit, so the texture tests
// call BindTexture before using it. The read-back test plays both sides of GpuReadback: it writes
// results as a compute pass would, has them copied and fenced, waits, and reads the mapped memory.
GLint TexParameter(GLenum name) {
  GLint value = 0;
  test::TestFunction<PFNGLGETTEXPARAMETERIVPROC>("glGetTexParameteriv")(GL_TEXTURE_2D, name, &value);
  return value;
}

TEST(TextureGpu, PixelsUploadWithAFullMipChainAndTrilinearSampling) {
  const auto grid = Texture::MakeGrid({0.5f, 0.5f, 0.5f}, {1, 1, 1});
  ASSERT_NE(grid->GlName(), 0u);
  EXPECT_TRUE(grid->Pixels().empty()) << "GL textures keep no CPU copy";
  BindTexture(*grid, 3);
  GLint internalFormat = 0, smallest = 0;
  gl::glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internalFormat);
  // 256 halved eight times is 1, so a width of 1 at level 8 shows that the chain goes down to the
  // last level.
  gl::glGetTexLevelParameteriv(GL_TEXTURE_2D, 8, GL_TEXTURE_WIDTH, &smallest);
  EXPECT_EQ(internalFormat, GL_SRGB8_ALPHA8);
  EXPECT_EQ(smallest, 1) << "mip level 8 of a 256-pixel image";
  EXPECT_EQ(TexParameter(GL_TEXTURE_MIN_FILTER), GL_LINEAR_MIPMAP_LINEAR);
  EXPECT_EQ(TexParameter(GL_TEXTURE_WRAP_S), GL_REPEAT);

  std::vector<uint8_t> level0(256 * 256 * 4);
  gl::glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, level0.data());
  // Pixel (10, 10) starts at byte (10 * 256 + 10) * 4 = 10280. 0.5 * 255 is 127.5, and 127 shows
  // that it is cut off, not rounded up.
  EXPECT_EQ(level0[(10 * 256 + 10) * 4], 127);
  EXPECT_EQ(level0[0], 255);
  GLint active = 0;
  gl::glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  EXPECT_EQ(active, GL_TEXTURE0 + 3);
}

TEST(TextureGpu, MipChainsSampleWithoutMipFilteringOnlyWhenTheyHaveOneLevel) {
  // BPTC blocks are 16 bytes per 4 x 4 pixels; their contents do not matter here.
  const TextureMipLevel level8{8, 8, std::vector<uint8_t>(64, 0x41)};
  // 8 x 8 pixels are four blocks, so 64 bytes; 4 x 4 pixels are one block, so 16.
  const TextureMipLevel level4{4, 4, std::vector<uint8_t>(16, 0x41)};
  struct Case {
    std::vector<TextureMipLevel> levels;
    bool srgb;
    GLint minFilter, maxLevel;
    GLenum format;
  };
  const Case cases[] = {
      {{level8}, true, GL_LINEAR, 0, GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM},
      {{level8, level4}, false, GL_LINEAR_MIPMAP_LINEAR, 1, GL_COMPRESSED_RGBA_BPTC_UNORM},
  };
  for (const Case& c : cases) {
    const auto texture = Texture::FromMipChain(c.levels, c.srgb);
    ASSERT_NE(texture, nullptr);
    BindTexture(*texture, 0);
    EXPECT_EQ(TexParameter(GL_TEXTURE_MIN_FILTER), c.minFilter);
    // The index of the last level supplied, so one less than their number. Without this limit a
    // chain that stops at 4 x 4 would be incomplete under mip filtering and sample as black.
    EXPECT_EQ(TexParameter(GL_TEXTURE_MAX_LEVEL), c.maxLevel);
    GLint format = 0;
    gl::glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    EXPECT_EQ(format, static_cast<GLint>(c.format));
    EXPECT_TRUE(texture->MipLevels().empty());
  }
}

TEST(GpuReadbackGpu, ResultsComeBackThroughThreeFencedCopies) {
  GpuReadback readback;
  ASSERT_EQ(readback.Begin(1), 0);
  // 256 is a minimum and not a step: 1 byte gets 256, while the request for 1000 further down gets
  // exactly 1000.
  EXPECT_EQ(readback.copies[0].capacity, 256u);
  EXPECT_EQ(readback.gpuCapacity, 256u);
  EXPECT_EQ(readback.sizeInUse, 1u);

  // Stale bytes from an earlier round; a new round clears the first 4 bytes only.
  const uint8_t stale[8] = {7, 8, 9, 10, 11, 12, 13, 14};
  // Begin leaves the GPU buffer bound to this target, which the direct writes and reads in this
  // test rely on.
  gl::glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, 8, stale);
  ASSERT_EQ(readback.Begin(1), 0) << "a copy is free until Copy fences it";
  uint8_t afterClear[8] = {};
  gl::glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, 8, afterClear);
  EXPECT_EQ(std::vector<uint8_t>(afterClear, afterClear + 8), (std::vector<uint8_t>{0, 0, 0, 0, 11, 12, 13, 14}));

  // What the compute pass writes, then the copy into the mapped buffer.
  const uint8_t result = 42;
  gl::glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, 1, &result);
  // Byte 1 of the GPU buffer is 0 after the clear, so a copy of more than the 1 byte in use would
  // overwrite this 99.
  static_cast<uint8_t*>(readback.copies[0].mapped)[1] = 99;
  const GLsync fence = readback.Copy(0);
  ASSERT_NE(fence, nullptr);
  // Waits up to five seconds, given in nanoseconds. The flush bit sends the fence to the GPU;
  // without it the wait might never see it signal.
  EXPECT_NE(gl::glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 5'000'000'000ull),
            static_cast<GLenum>(GL_TIMEOUT_EXPIRED));
  EXPECT_EQ(static_cast<uint8_t*>(readback.copies[0].mapped)[0], 42);
  EXPECT_EQ(static_cast<uint8_t*>(readback.copies[0].mapped)[1], 99) << "only the size in use is copied";

  // Copy 0 has finished but still holds its fence, so Begin moves on to copy 1.
  ASSERT_EQ(readback.Begin(1000), 1);
  EXPECT_EQ(readback.copies[1].capacity, 1000u);
  EXPECT_EQ(readback.gpuCapacity, 1000u);
  readback.Copy(1);
  ASSERT_EQ(readback.Begin(8), 2);
  readback.Copy(2);
  // Kept for comparison: a Begin that finds no free copy must not reallocate or change the size in
  // use, which stays at the 8 of the last successful call.
  const GpuReadback::ReadbackCopy before = readback.copies[2];
  EXPECT_EQ(readback.Begin(5000), -1) << "all three copies pending";
  EXPECT_EQ(readback.gpuCapacity, 1000u);
  EXPECT_EQ(readback.copies[2].buffer, before.buffer);
  EXPECT_EQ(readback.sizeInUse, 8u);

  // The consumer frees the copy it has read; ClearFences frees the rest.
  gl::glDeleteSync(readback.copies[0].fence);
  // A null fence is what marks a copy as free, so deleting the sync object alone would not be
  // enough.
  readback.copies[0].fence = nullptr;
  EXPECT_EQ(readback.Begin(8), 0);
  readback.ClearFences();
  EXPECT_EQ(readback.copies[2].fence, nullptr);
  readback.Destroy();
  EXPECT_EQ(readback.gpuBuffer, 0u);
  EXPECT_EQ(readback.copies[1].mapped, nullptr);
  EXPECT_EQ(readback.copies[1].capacity, 0u);
  EXPECT_EQ(test::TestFunction<PFNGLGETERRORPROC>("glGetError")(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
}  // namespace qv
